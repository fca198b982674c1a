/*
 * Holds what the upstream links have learned: both sockets, the GUID, the login record and the
 * user server. Link code and packet handlers write through the setters, while readers get shared
 * pointers that stay valid after the lock is released. Records are replaced as a whole, so a
 * reader sees the old one or the new one and not a mixture. The free functions at the end forward
 * to the single process-wide instance.
 */
#include "internal/center/context.h"

#include <mutex>

namespace center {

// Starts with an empty record rather than null, because ApplyCenterReply dereferences the current
// one to copy it.
ClientContext::ClientContext() : loginServer_(std::make_shared<const LoginServer>()) {}

gprotocol::SocketPtr ClientContext::GetCenterSocket() const {
  std::shared_lock lock(mu_);
  return centerSocket_;
}

gprotocol::SocketPtr ClientContext::GetParentSocket() const {
  std::shared_lock lock(mu_);
  return parentSocket_;
}

std::shared_ptr<const LoginServer> ClientContext::GetLoginServer() const {
  std::shared_lock lock(mu_);
  return loginServer_;
}

std::shared_ptr<const CommonServer> ClientContext::GetUserServer() const {
  std::shared_lock lock(mu_);
  return userServer_;
}

gprotocol::UUID ClientContext::GetGuid() const {
  std::shared_lock lock(mu_);
  return guid_;
}

void ClientContext::SetCenterSocket(gprotocol::SocketPtr so) {
  std::unique_lock lock(mu_);
  centerSocket_ = std::move(so);
}

void ClientContext::SetParentSocket(gprotocol::SocketPtr so) {
  std::unique_lock lock(mu_);
  parentSocket_ = std::move(so);
}

void ClientContext::SetGuid(const gprotocol::UUID& guid) {
  std::unique_lock lock(mu_);
  guid_ = guid;
}

// Copies the current record, changes the copy and swaps the pointer, all under one exclusive lock.
// Readers that hold the earlier record keep it unchanged.
void ClientContext::ApplyCenterReply(const CenterReply& r, std::string_view name) {
  std::unique_lock lock(mu_);
  auto ls = std::make_shared<LoginServer>(*loginServer_);
  ls->CenterServerPass = r.CenterServerPass;
  ls->DBServerIP = r.DBServerIP;
  ls->ParentServerIP = r.ParentServerIP;
  ls->Command = r.Command;
  ls->DBServerPass = r.DBServerPass;
  ls->ParentServerPass = r.ParentServerPass;
  ls->IsChild = r.IsChild;
  ls->ID = r.ID;
  ls->LogFilter = r.LogFilter;
  ls->KeepPingTimeOut = r.KeepPingTimeOut;
  ls->MaxClient = r.MaxClient;
  ls->Port = r.Port;
  ls->DBServerPort = r.DBServerPort;
  ls->ParentServerPort = r.ParentServerPort;
  // A reply without log server fields leaves the values copied from the previous record in place
  // instead of overwriting them.
  if (!r.logServerMissing) {
    ls->LogServerIP = r.LogServerIP;
    ls->LogServerPort = r.LogServerPort;
  }
  // registerToParent reads this name back, so both links register under the same one.
  ls->Name = ToUtf16(name);
  loginServer_ = std::move(ls);
}

void ClientContext::SetUserServer(const CommonServer& server) {
  // Built before the lock is taken, which keeps the allocation out of the locked section.
  auto rec = std::make_shared<const CommonServer>(server);
  std::unique_lock lock(mu_);
  userServer_ = std::move(rec);
}

bool ClientContext::ClearUserServer(std::uint32_t id) {
  std::unique_lock lock(mu_);
  // Comparing and clearing share one lock, so a newer server cannot slip in between. If 3002 has
  // replaced 3001, a late leave for 3001 changes nothing.
  if (!userServer_ || userServer_->ID != id) return false;
  userServer_.reset();
  return true;
}

void ClientContext::Reset() {
  std::unique_lock lock(mu_);
  guid_ = {};
  centerSocket_.reset();
  parentSocket_.reset();
  loginServer_ = std::make_shared<const LoginServer>();
  userServer_.reset();
}

ClientContext& Context() {
  // Never destroyed: links and handlers may still read it while the process exits.
  static auto* ctx = new ClientContext();
  return *ctx;
}

gprotocol::SocketPtr GetCenterSocket() { return Context().GetCenterSocket(); }
gprotocol::SocketPtr GetParentSocket() { return Context().GetParentSocket(); }
std::shared_ptr<const LoginServer> GetLoginServer() { return Context().GetLoginServer(); }
std::shared_ptr<const CommonServer> GetUserServer() { return Context().GetUserServer(); }

}  // namespace center
