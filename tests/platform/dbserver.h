// The database-server role of the platform simulator: answers the login server's role
// allocation, route message 20488 on the parent link, with 20489 carrying a scripted result,
// account name and user id, and the account change 20507 with 20508 (the request's former
// name and channel id and a scripted result). The reply's route section is the request's with FromServer and
// ToServer exchanged; the registration 20503 with 20504 by account name (a scripted
// result, user id and channel id), telling a hook of every account it created; and the
// 130-byte 20503 of an account query or bind (channel id, name bytes) with 20504 from a table
// by name. A switch sends role replies without a route section, as frames not marked routed.
//
// Threads: the parent's handlers run on its connection strands; every method is safe from
// any thread, the Wait* methods block the calling (test) thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gprotocol/message.h"
#include "tests/platform/modes.h"
#include "tests/platform/platformsim.h"

namespace platformsim {

inline constexpr std::uint16_t kAllocRole = 20488;
inline constexpr std::uint16_t kAllocRoleReply = 20489;

inline constexpr std::uint16_t kChangeAccount = 20507;
inline constexpr std::uint16_t kChangeAccountReply = 20508;

inline constexpr std::uint16_t kRegister = 20503;
inline constexpr std::uint16_t kRegisterReply = 20504;

// A 20503 request: the record's name and the bytes after the 477-byte record.
struct RegisterRequest {
  gprotocol::MsgBaseRoute route;
  gprotocol::Bytes body;
  std::string name;  // up to the first zero byte
  gprotocol::Bytes trailer;
};

// A 130-byte 20503 (account query or bind): the channel id and the name's bytes.
struct AccountRequest {
  gprotocol::Message msg;
  std::uint16_t userFrom = 0;
  std::string name;  // up to the first zero byte
};

// How a 130-byte 20503 of one name is answered.
struct AccountAnswer {
  bool bind = false;      // a bind's reply is the user id's 4 bytes; a query's a 21772 record
  std::uint8_t result = 0;        // query: the record's result
  std::u16string nickname;        // query, result 0: the record's nickname
  std::uint32_t userID = 0;
  bool silent = false;    // no reply
  std::size_t cutAt = 0;  // > 0: the reply body is cut (or zero-extended) to this size
};

// How a registration 20503 is answered.
struct RegisterAnswer {
  std::uint8_t result = 0;
  std::uint32_t userID = 0;
  std::uint16_t userFrom = 0;
  bool silent = false;    // no reply
  std::size_t cutAt = 0;  // > 0: the reply body is cut (or zero-extended) to this size
};

// A 20507 request as the database server read it.
struct ChangeAccountRequest {
  gprotocol::MsgBaseRoute route;
  gprotocol::Bytes body;
  std::string oldUserName, userName, deviceCode;  // up to the first zero byte
  std::uint16_t oldUserFrom = 0, userFrom = 0;
};

// How 20507 is answered.
struct ChangeAnswer {
  std::uint8_t result = 0;
  bool silent = false;    // no reply
  std::size_t cutAt = 0;  // > 0: the reply body is cut (or zero-extended) to this size
};

struct RoleAnswer {
  std::uint16_t result = 0;
  std::string userName = "guest_role";  // ASCII
  std::uint32_t userID = 0;
};

class DatabaseServer {
 public:
  using Mode = ReplyModes::Mode;

  explicit DatabaseServer(std::shared_ptr<Parent> parent);

  void SetAnswer(RoleAnswer a);
  void SetMode(Mode m, std::chrono::milliseconds delay = {});
  // > 0: reply bodies are cut (or zero-extended) to this many bytes.
  void SetReplyLength(std::size_t n);
  // Replies go without a route section.
  void SetUnrouted(bool on);
  std::size_t ReleaseHeld();

  // Every 20488 received: its route section and body.
  std::vector<gprotocol::Message> Requests() const;
  std::size_t Count() const;
  bool WaitRequests(std::size_t n, std::chrono::milliseconds limit = 10s) const;

  void SetChangeAnswer(ChangeAnswer a);
  std::vector<ChangeAccountRequest> ChangeRequests() const;

  void SetRegisterAnswer(RegisterAnswer a);
  std::vector<RegisterRequest> RegisterRequests() const;
  // Called with the name and user id of every account created (result 0).
  void OnRegistered(std::function<void(const std::string&, std::uint32_t)> hook);

  // The answer to account queries and binds of `name`; "" answers every name not in the
  // table (without it such a query gets result 1).
  void SetAccountAnswer(std::string_view name, AccountAnswer a);
  void ClearAccountAnswers();
  std::vector<AccountRequest> AccountRequests() const;
  std::size_t AccountCount() const;

  // The reply the script gives for a request.
  gprotocol::Message ReplyTo(const gprotocol::Message& request) const;

 private:
  void OnAllocRole(const gprotocol::SocketPtr& so, const gprotocol::Message& msg);
  void OnChangeAccount(const gprotocol::SocketPtr& so, const gprotocol::Message& msg);
  void OnRegister(const gprotocol::SocketPtr& so, const gprotocol::Message& msg);
  void OnAccount(const gprotocol::SocketPtr& so, const gprotocol::Message& msg);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  RoleAnswer answer_;
  std::size_t replyLength_ = 0;
  bool unrouted_ = false;
  ReplyModes modes_;
  std::vector<gprotocol::Message> requests_;
  ChangeAnswer change_;
  std::vector<ChangeAccountRequest> changes_;
  RegisterAnswer register_;
  std::vector<RegisterRequest> registers_;
  std::function<void(const std::string&, std::uint32_t)> onRegistered_;
  std::map<std::string, AccountAnswer, std::less<>> accounts_;
  std::vector<AccountRequest> accountRequests_;
};

}  // namespace platformsim
