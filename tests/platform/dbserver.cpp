/*
 * Plays the database side of role allocation, account change, registration and account lookup,
 * with answers that a test sets beforehand. Handlers registered on the parent record each request
 * under mu_, copy the configured answer, wake waiters on cv_ and reply with fixed-offset binary
 * bodies. Role allocation differs in that its reply goes out through modes_, which also owns the
 * held replies. Lookups share the registration message and are told apart by body size.
 */
#include "tests/platform/dbserver.h"

#include <algorithm>

#include "gprotocol/bytes.h"
#include "gprotocol/header.h"
#include "tests/platform/userserver.h"

namespace platformsim {

namespace {

constexpr std::size_t kAccountRecord = 130;

// Reads a fixed-width field up to its first zero byte, or all n bytes when there is none. The
// caller must make sure that at + n lies within the buffer.
std::string Text(const gprotocol::Bytes& b, std::size_t at, std::size_t n) {
  const auto* p = b.data() + at;
  return std::string(p, std::find(p, p + n, std::uint8_t{0}));
}

}  // namespace

// The handlers capture a bare this, so the object must outlive every message the parent passes to
// them.
DatabaseServer::DatabaseServer(std::shared_ptr<Parent> parent) {
  parent->Handle(kAllocRole, [this](const gprotocol::SocketPtr& so, const gprotocol::Message& m) {
    OnAllocRole(so, m);
  });
  parent->Handle(kChangeAccount, [this](const gprotocol::SocketPtr& so,
                                        const gprotocol::Message& m) { OnChangeAccount(so, m); });
  parent->Handle(kRegister, [this](const gprotocol::SocketPtr& so, const gprotocol::Message& m) {
    OnRegister(so, m);
  });
}

void DatabaseServer::SetRegisterAnswer(RegisterAnswer a) {
  std::lock_guard lock(mu_);
  register_ = a;
}

std::vector<RegisterRequest> DatabaseServer::RegisterRequests() const {
  std::lock_guard lock(mu_);
  return registers_;
}

void DatabaseServer::OnRegistered(std::function<void(const std::string&, std::uint32_t)> hook) {
  std::lock_guard lock(mu_);
  onRegistered_ = std::move(hook);
}

void DatabaseServer::SetAccountAnswer(std::string_view name, AccountAnswer a) {
  std::lock_guard lock(mu_);
  accounts_.insert_or_assign(std::string(name), std::move(a));
}

// Drops the configured answers only; the recorded requests stay, and later lookups get result 1
// until an answer is set again.
void DatabaseServer::ClearAccountAnswers() {
  std::lock_guard lock(mu_);
  accounts_.clear();
}

std::vector<AccountRequest> DatabaseServer::AccountRequests() const {
  std::lock_guard lock(mu_);
  return accountRequests_;
}

std::size_t DatabaseServer::AccountCount() const {
  std::lock_guard lock(mu_);
  return accountRequests_.size();
}

// Reads at fixed offsets without a length check, relying on OnRegister to pass only bodies of
// exactly kAccountRecord bytes: a 16-bit userFrom, then 128 bytes of name.
void DatabaseServer::OnAccount(const gprotocol::SocketPtr& so, const gprotocol::Message& msg) {
  AccountRequest r;
  r.msg = msg;
  const gprotocol::Bytes& body = msg.GetBody();
  r.userFrom = gprotocol::GetU16(body.data());
  r.name = Text(body, 2, kAccountRecord - 2);
  // Name and userFrom are copied out because r is moved into accountRequests_ before the reply is
  // built.
  const std::string name = r.name;
  const std::uint16_t userFrom = r.userFrom;
  AccountAnswer a;
  a.result = 1;  // no such account
  {
    std::lock_guard lock(mu_);
    auto it = accounts_.find(name);
    if (it == accounts_.end()) it = accounts_.find("");
    if (it != accounts_.end()) a = it->second;
    accountRequests_.push_back(std::move(r));
  }
  cv_.notify_all();
  if (a.silent) return;
  gprotocol::Bytes reply;
  // A bind answer carries only the four-byte userID; a.result is not sent in this form.
  if (a.bind) {
    reply.resize(4);
    gprotocol::PutU32(reply.data(), a.userID);
  } else {
    OtherAccount rec;
    rec.result = a.result;
    rec.userID = a.userID;
    rec.tail = OtherTail(a.nickname);
    reply = OtherReplyBody(name, userFrom, rec);
  }
  // Zero leaves the reply whole; any other value forces that exact length, which lets a test send
  // a truncated body.
  if (a.cutAt > 0) reply.resize(a.cutAt);
  (void)so->Send(Peer::NewRouteReply(msg, kRegisterReply, std::move(reply)));
}

void DatabaseServer::OnRegister(const gprotocol::SocketPtr& so, const gprotocol::Message& msg) {
  constexpr std::size_t kRecord = 477;
  if (msg.GetBody().size() == kAccountRecord) return OnAccount(so, msg);
  RegisterRequest r;
  r.route = msg.GetRoute().value_or(gprotocol::MsgBaseRoute{});
  r.body = msg.GetBody();
  // A shorter body is still recorded and answered, but with an empty name and trailer. Bytes past
  // the 477-byte record go to the trailer, so a 480-byte body leaves three.
  if (r.body.size() >= kRecord) {
    r.name = Text(r.body, 98, 128);
    r.trailer.assign(r.body.begin() + kRecord, r.body.end());
  }
  RegisterAnswer a;
  std::function<void(const std::string&, std::uint32_t)> hook;
  {
    std::lock_guard lock(mu_);
    registers_.push_back(r);
    a = register_;
    // The hook is copied under the lock and called after it is released, so it can call back into
    // this class without deadlocking on mu_.
    hook = onRegistered_;
  }
  cv_.notify_all();
  // Runs before the reply is sent, and also for a silent answer, so the hook's effects are in
  // place by the time the client sees success.
  if (a.result == 0 && hook) hook(r.name, a.userID);
  if (a.silent) return;
  // Layout is the name in bytes 0 to 127, zero padded, userID at 128, userFrom at 132 and the
  // result in the last byte, 134.
  gprotocol::Bytes body(135, 0);
  std::copy_n(r.name.begin(), std::min<std::size_t>(r.name.size(), 128), body.begin());
  gprotocol::PutU32(body.data() + 128, a.userID);
  gprotocol::PutU16(body.data() + 132, a.userFrom);
  body[134] = a.result;
  if (a.cutAt > 0) body.resize(a.cutAt);
  (void)so->Send(Peer::NewRouteReply(msg, kRegisterReply, std::move(body)));
}

void DatabaseServer::SetChangeAnswer(ChangeAnswer a) {
  std::lock_guard lock(mu_);
  change_ = a;
}

std::vector<ChangeAccountRequest> DatabaseServer::ChangeRequests() const {
  std::lock_guard lock(mu_);
  return changes_;
}

void DatabaseServer::OnChangeAccount(const gprotocol::SocketPtr& so, const gprotocol::Message& msg) {
  ChangeAccountRequest r;
  r.route = msg.GetRoute().value_or(gprotocol::MsgBaseRoute{});
  r.body = msg.GetBody();
  // 322 is the end of the last field read, the 16-bit userFrom at 320. A shorter body keeps the
  // fields at their defaults but is still recorded and answered.
  if (r.body.size() >= 322) {
    r.oldUserName = Text(r.body, 0, 128);
    r.userName = Text(r.body, 128, 128);
    r.deviceCode = Text(r.body, 272, 42);
    r.oldUserFrom = gprotocol::GetU16(r.body.data() + 318);
    r.userFrom = gprotocol::GetU16(r.body.data() + 320);
  }
  ChangeAnswer a;
  {
    std::lock_guard lock(mu_);
    changes_.push_back(r);
    a = change_;
  }
  cv_.notify_all();
  if (a.silent) return;
  gprotocol::Bytes body(131, 0);
  std::copy_n(r.oldUserName.begin(), std::min<std::size_t>(r.oldUserName.size(), 128),
              body.begin());
  gprotocol::PutU16(body.data() + 128, r.oldUserFrom);
  body[130] = a.result;
  if (a.cutAt > 0) body.resize(a.cutAt);
  (void)so->Send(Peer::NewRouteReply(msg, kChangeAccountReply, std::move(body)));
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

// Builds a 78-byte body: result at 0, 36 two-byte name units from 2, and userID at 74, since 2 + 2
// * 36 = 74. Longer names are cut at 36 units.
gprotocol::Message DatabaseServer::ReplyTo(const gprotocol::Message& request) const {
  std::lock_guard lock(mu_);
  gprotocol::Bytes body(78);
  gprotocol::PutU16(body.data(), answer_.result);
  for (std::size_t i = 0; i < answer_.userName.size() && i < 36; ++i) {
    // Each byte of the name becomes one 16-bit unit, so index 1 lands at offset 4. The unsigned
    // cast keeps bytes above 127 from being sign-extended.
    gprotocol::PutU16(&body[2 + 2 * i], static_cast<unsigned char>(answer_.userName[i]));
  }
  gprotocol::PutU32(&body[74], answer_.userID);
  if (replyLength_ > 0) body.resize(replyLength_);
  // The plain message is built without the request, so nothing from the request's route reaches
  // it.
  if (unrouted_) {
    auto m = gprotocol::NewMessage(kAllocRoleReply);
    m.SetBody(std::move(body));
    return m;
  }
  return Peer::NewRouteReply(request, kAllocRoleReply, std::move(body));
}

void DatabaseServer::OnAllocRole(const gprotocol::SocketPtr& so, const gprotocol::Message& msg) {
  // ReplyTo finishes and releases mu_ before Deliver is entered, so the callback can take the lock
  // again. The reply therefore reflects the settings at arrival, even if it is sent later.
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

// Waits on the whole requests_ list, so requests recorded before the call count towards n.
// Registrations and account changes also wake cv_, but do not raise this count. Returns false if
// the limit passes first.
bool DatabaseServer::WaitRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

}  // namespace platformsim
