// The client's requests: check version, user-name login, heartbeat; and readable texts of
// the replies.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "api/username/client.h"
#include "gprotocol/message.h"
#include "tools/loginclient/conn.h"
#include "tools/loginclient/options.h"

namespace loginclient {

inline constexpr std::uint16_t kMsgCheckVersion1 = 0;
inline constexpr std::uint16_t kMsgCheckVersion2 = 19;
inline constexpr std::uint16_t kMsgCheckVersionReply = 1;
inline constexpr std::uint16_t kMsgLogin = 17;
inline constexpr std::uint16_t kMsgLoginOK = 3;
inline constexpr std::uint16_t kMsgLoginFailed = 4;
inline constexpr std::uint16_t kMsgGuestLogin = 9;
inline constexpr std::uint16_t kMsgAllocRole = 14;
inline constexpr std::uint16_t kMsgAllocRoleReply = 15;
inline constexpr std::uint16_t kMsgWebPost = 22;
inline constexpr std::uint16_t kMsgWebReply = 23;

gprotocol::Message CheckVersionMessage(const LoginParams& p);
// Message 17 body with the credential block enciphered under the connection's GUID.
gprotocol::Bytes LoginBody(const LoginParams& p, const gprotocol::UUID& guid);
// The request the parameters choose (message 17, 9 or 14) for the connection's GUID.
gprotocol::Message RequestMessage(const LoginParams& p, const gprotocol::UUID& guid);
gprotocol::Message HeartbeatMessage();

// A request encoded once and sent many times (the load runs: no packing per request).
struct Prepared {
  explicit Prepared(gprotocol::Message m);
  std::uint16_t id;
  gprotocol::Bytes wire;
};

// Message 1, or why there is none.
boost::asio::awaitable<runtime::Result<api::username::client::CheckVersionReply>> CheckVersion(
    Conn& c, const LoginParams& p, std::chrono::milliseconds limit);
// The same for a prepared CheckVersionMessage.
boost::asio::awaitable<runtime::Result<api::username::client::CheckVersionReply>> CheckVersion(
    Conn& c, const Prepared& req, std::chrono::milliseconds limit);

// Message 3 or message 4; message 15 for a role allocation.
struct LoginOutcome {
  std::optional<api::username::client::LoginReply> ok;
  api::username::client::LoginFailed failed;
  bool guest = false;  // message 3 of a guest: one address, no login data
  std::optional<api::username::client::AllocRoleReply> role;
  bool Succeeded() const { return role ? role->Result == 0 : ok.has_value(); }
};
boost::asio::awaitable<runtime::Result<LoginOutcome>> Login(Conn& c, gprotocol::Bytes body,
                                                            std::chrono::milliseconds limit);
// Sends a RequestMessage and reads its answer.
boost::asio::awaitable<runtime::Result<LoginOutcome>> Request(Conn& c, gprotocol::Message req,
                                                              std::chrono::milliseconds limit);
boost::asio::awaitable<runtime::Result<LoginOutcome>> Request(Conn& c, const Prepared& req,
                                                              std::chrono::milliseconds limit);

// Message 22: the request key, a reserved byte, the URL and its zero byte, the query.
gprotocol::Bytes WebPostBody(std::uint64_t key, std::string_view url, std::string_view query);

// Message 23.
struct WebReply {
  std::uint64_t key = 0;
  std::uint32_t code = 0;
  std::string text;  // the Lua reply text
  // The status of the text ("return {status=N,"); nullopt when it has none.
  std::optional<long> Status() const;
};
boost::asio::awaitable<runtime::Result<WebReply>> WebPost(Conn& c, gprotocol::Bytes body,
                                                          std::chrono::milliseconds limit);
std::string Describe(const WebReply& r);

// One heartbeat answered.
boost::asio::awaitable<runtime::Status> Heartbeat(Conn& c, std::chrono::milliseconds limit);

std::string Describe(const api::username::client::CheckVersionReply& r);
std::string Describe(const LoginOutcome& r);
// A short reason for the load figures: "result 7 (...)".
std::string FailureReason(const api::username::client::LoginFailed& f);
std::string FailureReason(const LoginOutcome& r);

}  // namespace loginclient
