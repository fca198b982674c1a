#include "tests/platform/dbserver.h"

#include "gprotocol/bytes.h"
#include "gprotocol/header.h"

namespace platformsim {

DatabaseServer::DatabaseServer(std::shared_ptr<Parent> parent) {
  parent->Handle(kAllocRole, [this](const gprotocol::SocketPtr& so, const gprotocol::Message& m) {
    OnAllocRole(so, m);
  });
}

void DatabaseServer::SetAnswer(RoleAnswer a) {
  std::lock_guard lock(mu_);
  answer_ = std::move(a);
}

void DatabaseServer::SetMode(Mode m, std::chrono::milliseconds delay) { modes_.SetMode(m, delay); }

void DatabaseServer::SetReplyLength(std::size_t n) {
  std::lock_guard lock(mu_);
  replyLength_ = n;
}

void DatabaseServer::SetUnrouted(bool on) {
  std::lock_guard lock(mu_);
  unrouted_ = on;
}

std::size_t DatabaseServer::ReleaseHeld() { return modes_.ReleaseHeld(); }

gprotocol::Message DatabaseServer::ReplyTo(const gprotocol::Message& request) const {
  std::lock_guard lock(mu_);
  gprotocol::Bytes body(78);
  gprotocol::PutU16(body.data(), answer_.result);
  for (std::size_t i = 0; i < answer_.userName.size() && i < 36; ++i) {
    gprotocol::PutU16(&body[2 + 2 * i], static_cast<unsigned char>(answer_.userName[i]));
  }
  gprotocol::PutU32(&body[74], answer_.userID);
  if (replyLength_ > 0) body.resize(replyLength_);
  if (unrouted_) {
    auto m = gprotocol::NewMessage(kAllocRoleReply);
    m.SetBody(std::move(body));
    return m;
  }
  return Peer::NewRouteReply(request, kAllocRoleReply, std::move(body));
}

void DatabaseServer::OnAllocRole(const gprotocol::SocketPtr& so, const gprotocol::Message& msg) {
  modes_.Deliver(so, ReplyTo(msg), [&] {
    std::lock_guard lock(mu_);
    requests_.push_back(msg);
    cv_.notify_all();
  });
}

std::vector<gprotocol::Message> DatabaseServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t DatabaseServer::Count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool DatabaseServer::WaitRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

}  // namespace platformsim
