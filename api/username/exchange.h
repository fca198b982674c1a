// The upstream login exchange: the user-name login sent as route message 21771 (or 21781)
// on the parent link, the wait for reply 21742, the password-error lock, and the hall
// answer every successful login gets (hall, addresses, user-event record, login data).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/username/records.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/runtime/error.h"
#include "internal/server/node_context.h"
#include "internal/server/reply_channel.h"

namespace api::username {

// How long an exchange waits for the user server (10 s unless a test shortens it).
std::chrono::steady_clock::duration GetReplyWait();
void SetReplyWait(std::chrono::steady_clock::duration d);

// Sends `body` upstream as route message `msgID` for the context's GUID, addressed to
// (`toServer`, `serverType`), and waits for the reply `replyID`, the context's Done or
// GetReplyWait, whichever comes first. No parent link is a send failure. `account`: the
// account the request asks for, for the late-reply rule ("" for none).
boost::asio::awaitable<server::ReplyResult> RouteExchange(const server::NodeContext& nc,
                                                          std::uint16_t msgID,
                                                          std::uint16_t toServer,
                                                          std::uint16_t serverType,
                                                          gprotocol::Bytes body,
                                                          std::uint16_t replyID,
                                                          std::string account = {});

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
// The same with the default limiter's slot taken by the caller (`slot` not held: the
// exchange's refusal).
boost::asio::awaitable<LoginOutcome> DoLoginByUsername(server::NodeContextPtr nc,
                                                       MsgRouteLoginByUsernameV3 req,
                                                       rate::Slot slot);
boost::asio::awaitable<LoginOutcome> DoLoginByUsernameV4(server::NodeContextPtr nc,
                                                         MsgRouteLoginByUsernameV4 req,
                                                         rate::Slot slot);
// What an exchange gives when the default limiter has no slot free.
LoginOutcome ConcurrentLimited();

// The hall answer of a successful login, in its steps: weight and hash value, hall choice,
// addresses, the Login record and the virtual login data. Other logins take the steps they
// need with their own log and record texts.

// What the hall choice is given besides the user and the proposed hall.
struct HallKey {
  std::int64_t weight = 0;  // the device code's "userweight"; 0 for a WebSocket client
  std::uint32_t hash = 0;   // HallHash
};
boost::asio::awaitable<HallKey> HallWeightAndHash(const server::NodeContext& nc,
                                                  std::uint32_t userID);

// The hash value given to the hall choice: CRC-32 of the 42 device-code bytes for a
// non-WebSocket client whose device code text is not empty, else the user id.
std::uint32_t HallHash(const server::NodeContext& nc, std::uint32_t userID);

struct ChosenHall {
  std::uint32_t hallID = 0;
  std::string ip;
  std::uint16_t port = 0;
};
// The dispatched hall for `hallID` (0: none proposed); fails with "not available hall".
runtime::Result<ChosenHall> ChooseHall(const server::NodeContext& nc, std::uint32_t userID,
                                       std::uint32_t hallID, const HallKey& key);

// The addresses the client is given: for a WebSocket client the mini-game address list
// (never empty), else the hall's IP text alone.
std::vector<std::string> HallAddresses(const server::NodeContext& nc, const ChosenHall& h);

// The Login user-event record; a failure is logged as `failedText` and changes nothing.
boost::asio::awaitable<void> RecordLogin(const server::NodeContext& nc, std::uint32_t userID,
                                         const ChosenHall& h, std::string_view failedText);

// The virtual login data; an error is logged and whatever text it gave is used.
boost::asio::awaitable<std::string> VirtualLoginData(const server::NodeContext& nc,
                                                     std::uint32_t userID);

// All the steps for the user-name login. `userName` only names the account in log lines.
// Fails only when no hall is available.
boost::asio::awaitable<runtime::Result<MsgLoginByUsernameReply>> HallAnswer(
    const server::NodeContext& nc, std::uint32_t userID, std::uint32_t hallID,
    const gprotocol::UUID& replyGUID, std::string userName);

}  // namespace api::username
