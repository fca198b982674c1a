// The outside-channel login: the channel's verification, the optional account upgrade, the
// login exchange with the user server (route 21770, reply 21772) and, when the user server
// knows no such account, the merge gate, the automatic registration and a second login.
//
// Every step answers with a Lua reply text (what the client gets) and an error (only for
// the log). The steps take the request's context explicitly, so the socket request and the
// HTTP routes (whose context never signals Done) run the same code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/other/records.h"
#include "gprotocol/message.h"
#include "internal/pkg/record/record.h"
#include "internal/pkg/runtime/error.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/server/node_context.h"

namespace api::other {

// A step's outcome: the reply text and the error for the log. An empty text without an
// error lets the pipeline go on.
struct Answer {
  std::string text;
  std::optional<runtime::Error> err;
};

// Builds route message 21770 from the verified identity as it is when called (the
// registration may rewrite it between the two logins). Fails without a user server.
using LoginFn = std::function<runtime::Result<gprotocol::Message>()>;

// A verification that passed: the login step and the identity it reads.
struct Verified {
  LoginFn login;
  std::shared_ptr<thirdparty::Result> result;
};
struct VerifyFailed {
  std::string text;
  runtime::Error err;
};
using VerifyOutcome = std::expected<Verified, VerifyFailed>;

// The verification step of the pipeline: tpVerify for the URL-style request; the SDK
// envelope brings its own.
using VerifyFn = std::function<boost::asio::awaitable<VerifyOutcome>(
    server::NodeContextPtr nc, std::string key, thirdparty::Params& params)>;

// A route message `msgID` to the database server for the connection `guid`: this server's
// id as FromServer, ToServer 0 and ServerType 1.
gprotocol::Message NewDatabaseServerMessage(std::uint16_t msgID, const gprotocol::UUID& guid);

// The send step of an exchange: `msg` on the parent link.
std::function<runtime::Status()> SendToParent(gprotocol::Message msg);

// Waits for reply 21772 (5 s) and 20508 (10 s); tests shorten them.
std::chrono::steady_clock::duration GetLoginWait();
void SetLoginWait(std::chrono::steady_clock::duration d);
std::chrono::steady_clock::duration GetUpgradeWait();
void SetUpgradeWait(std::chrono::steady_clock::duration d);

// The channel's adapter proves the player, under the breaker named after the key (not for
// a WeChat second login); settles the channel id and marks "type" with the key.
boost::asio::awaitable<VerifyOutcome> tpVerify(server::NodeContextPtr nc, std::string key,
                                               thirdparty::Params& params);

// The login step of a verified identity: route message 21770 for the context, to the
// current user server ("user server is offline" without one).
runtime::Result<gprotocol::Message> NewLoginByOther(const server::NodeContext& nc,
                                                    std::uint32_t userID,
                                                    const thirdparty::Result& r);

// The reply text of a refused verification: status 7 for "wechat", else status 120.
std::string_view VerifyRefusalText(std::string_view key);
// A WeChat login that brings the openid of an earlier one and no code.
bool IsWechatSecondLogin(std::string_view key, const thirdparty::Params& params);

// What every verification does once the player is proved: settles the channel id (a listed
// "userfromid" of the client, else the one already in `result`, else the key's configured
// one), logs the identity, marks "type" with the key alone, and gives the user id of the
// "userid" parameter (its low 32 bits; 0 when absent or no number). Refusals carry
// `failText`.
std::expected<std::uint32_t, VerifyFailed> SettleVerified(const server::NodeContext& nc,
                                                          const std::string& key,
                                                          thirdparty::Params& params,
                                                          thirdparty::Result& result,
                                                          std::string_view failText,
                                                          bool secondLogin);

// The whole pipeline for channel `key` with the given verification step.
boost::asio::awaitable<Answer> doThirdpartyLogin(server::NodeContextPtr nc, std::string key,
                                                 thirdparty::Params& params, VerifyFn verify);

// One login exchange; `result` is 0 on success, the user server's Result for a refusal, 6
// when no hall is available and 8 for every other failure.
struct LoginAnswer {
  std::uint8_t result = 8;
  std::string text;
  std::optional<runtime::Error> err;
};
boost::asio::awaitable<LoginAnswer> tpLogin(server::NodeContextPtr nc, std::string key,
                                            thirdparty::Params& params, thirdparty::Result& result,
                                            const LoginFn& login, bool isNewUser);

// The account upgrade (route 20507, reply 20508) when "accountUpgrade" asks for it.
boost::asio::awaitable<Answer> upgrade(server::NodeContextPtr nc, thirdparty::Params& params,
                                       const thirdparty::Result& result);

// The account-change record of an upgrade request.
MsgRouteChangeAccount NewChangeAccount(const thirdparty::Params& params,
                                       const thirdparty::Result& result);

// The user-event record's request and identity parts.
record::Params RecordParams(const server::NodeContext& nc, const thirdparty::Params& params);
record::Identity IdentityOf(const thirdparty::Result& r);

// Whether the request's channel merges accounts for this identity.
bool MergeCondition(const server::NodeContext& nc, const thirdparty::Params& params,
                    const thirdparty::Result& result);

// Automatic registration of an unknown account: the WeChat gate and risk query, the
// per-address limit, the channel block and the exchange with the database server. Rewrites
// `result.NickName` with the nickname the account gets.
boost::asio::awaitable<Answer> tpRegister(server::NodeContextPtr nc, thirdparty::Params& params,
                                          thirdparty::Result& result);

// The WeChat risk rank of a player (app path when `app`, else the mini-program path); the
// error kErrTokenInvalid when WeChat calls the token invalid or expired. One attempt lasts
// at most GetRiskWait() (4 s; tests shorten it).
inline constexpr std::string_view kErrTokenInvalid = "token invalid";
boost::asio::awaitable<runtime::Result<int>> getWechatRiskRank(std::uint32_t rid, std::string appID,
                                                               std::string accessToken,
                                                               std::string openID,
                                                               std::string sourceIP, bool app);
std::chrono::steady_clock::duration GetRiskWait();
void SetRiskWait(std::chrono::steady_clock::duration d);

// The profile values of the success text.
struct Profile {
  std::string nickname;
  int sex = 0;
  std::string avatar;
  std::string avatarHD;
};
// The profile update: the channel's nickname and sex by the rules of the request's type,
// sent as route 21756 when they change; gives the values the success text shows.
boost::asio::awaitable<Profile> Update(server::NodeContextPtr nc, thirdparty::Params& params,
                                       thirdparty::Result& result, std::uint32_t userID,
                                       Profile fromReply, std::int32_t avatarID);

}  // namespace api::other
