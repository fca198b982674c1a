// The process-wide upstream context: the center and parent links, this server's
// identity and the current user server.
//
// One reader-writer lock guards every field; it is never held together with another
// lock (the hall directory's included) and never across a wait. Getters hand out shared
// references: a stored record is replaced, never changed.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "gprotocol/socket.h"
#include "gprotocol/uuid.h"
#include "internal/center/records.h"

namespace center {

class ClientContext {
 public:
  ClientContext();

  gprotocol::SocketPtr GetCenterSocket() const;
  gprotocol::SocketPtr GetParentSocket() const;
  // Never null: an empty record until the center has answered.
  std::shared_ptr<const LoginServer> GetLoginServer() const;
  // Null while no user server is known.
  std::shared_ptr<const CommonServer> GetUserServer() const;
  gprotocol::UUID GetGuid() const;

  void SetCenterSocket(gprotocol::SocketPtr so);
  void SetParentSocket(gprotocol::SocketPtr so);
  // Takes the identity from an accepted center reply; `name` is the registered name.
  void ApplyCenterReply(const CenterReply& reply, std::string_view name);
  void SetGuid(const gprotocol::UUID& guid);

  void SetUserServer(const CommonServer& server);
  // Clears the user server when `id` is the current one's; true when it did.
  bool ClearUserServer(std::uint32_t id);

  // Back to the initial state (tests).
  void Reset();

 private:
  mutable std::shared_mutex mu_;
  gprotocol::UUID guid_;
  gprotocol::SocketPtr centerSocket_;
  gprotocol::SocketPtr parentSocket_;
  std::shared_ptr<const LoginServer> loginServer_;
  std::shared_ptr<const CommonServer> userServer_;
};

// The one context of the process.
ClientContext& Context();

gprotocol::SocketPtr GetCenterSocket();
gprotocol::SocketPtr GetParentSocket();
std::shared_ptr<const LoginServer> GetLoginServer();
std::shared_ptr<const CommonServer> GetUserServer();

}  // namespace center
