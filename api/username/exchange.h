// The upstream login exchange: the user-name login sent as route message 21771 (or 21781)
// on the parent link, the wait for reply 21742, the password-error lock, and the hall
// answer every successful login gets (hall, addresses, user-event record, login data).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "api/username/records.h"
#include "internal/pkg/runtime/error.h"
#include "internal/server/node_context.h"

namespace api::username {

// How long an exchange waits for the user server (10 s unless a test shortens it).
std::chrono::steady_clock::duration GetReplyWait();
void SetReplyWait(std::chrono::steady_clock::duration d);

inline constexpr std::int64_t kPwdErrLimit = 6;
inline constexpr std::chrono::seconds kPwdErrTTL{1800};

// The lock key of a user name: "u:<name>:pwderr".
std::string PwdErrKey(std::string_view userName);
// Locked at 6 counted refusals; a missing key, a value that is no integer or a failing
// store read as not locked.
boost::asio::awaitable<bool> isPwdErrLimit(std::string userName);
// Counts one refusal and renews the expiry (its outcome ignored).
boost::asio::awaitable<runtime::Status> incPwdErrTime(std::string userName);

struct LoginOutcome {
  std::optional<MsgLoginByUsernameReply> reply;  // only on success
  std::uint8_t result = 255;
  std::uint32_t userID = 0;  // a locked account's id on result 5
  std::optional<runtime::Error> err;
};

boost::asio::awaitable<LoginOutcome> DoLoginByUsername(server::NodeContextPtr nc,
                                                       MsgRouteLoginByUsernameV3 req);
boost::asio::awaitable<LoginOutcome> DoLoginByUsernameV4(server::NodeContextPtr nc,
                                                         MsgRouteLoginByUsernameV4 req);

// The hall answer of a successful login: hall choice, addresses, the Login record and the
// virtual login data. `userName` only names the account in log lines. Fails only when no
// hall is available.
boost::asio::awaitable<runtime::Result<MsgLoginByUsernameReply>> HallAnswer(
    const server::NodeContext& nc, std::uint32_t userID, std::uint32_t hallID,
    const gprotocol::UUID& replyGUID, std::string userName);

// The hash value given to the hall choice: CRC-32 of the 42 device-code bytes for a
// non-WebSocket client whose device code text is not empty, else the user id.
std::uint32_t HallHash(const server::NodeContext& nc, std::uint32_t userID);

}  // namespace api::username
