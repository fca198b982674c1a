// The account upgrade: before the login, the database server turns the former account into
// the one the channel has just verified.
#include "api/other/login.h"
#include "api/other/lua.h"
#include "configs/thirdparty.h"
#include "internal/const/const.h"
#include "internal/pkg/log/log.h"
#include "internal/server/reply_channel.h"
#include "utils/trim.h"

namespace api::other {

namespace asio = boost::asio;

namespace {

// Channels whose adapter names the former account itself.
bool AdapterNamesFormer(std::uint16_t userFrom) { return userFrom == 35 || userFrom == 36; }

// All refusals of the upgrade show the client the same system text; err alone tells them apart.
Answer Refused(std::string err) {
  return Answer{std::string(kLuaSystem), runtime::Error(std::move(err))};
}
}  // namespace

// The new account always comes from the verified result. The old one depends on the channel: 35
// and 36 bring both its name and its channel in the parameters, while the others bring only a
// name, which is looked for under the channel of the current login.
MsgRouteChangeAccount NewChangeAccount(const thirdparty::Params& params,
                                       const thirdparty::Result& result) {
  MsgRouteChangeAccount r;
  if (AdapterNamesFormer(result.UserFrom)) {
    r.OldUserName = params.Get("original_username");
    // The parameter holds the channel's name, which is turned into its numeric id here.
    r.OldUserFrom = configs::GetUserFrom(params.Get("original_userfrom"));
  } else {
    r.OldUserName = params.Get("coverUserName");
    r.OldUserFrom = result.UserFrom;
  }
  r.UserName = result.UserName;
  r.DeviceCode = params.Get("udid");
  r.UserFrom = result.UserFrom;
  return r;
}

// An empty Answer means that the login may go on, either because no upgrade was asked for or
// because it was accepted. Any other outcome is a refusal.
asio::awaitable<Answer> upgrade(server::NodeContextPtr nc, thirdparty::Params& params,
                                const thirdparty::Result& result) {
  // Spaces around the value are ignored, so " 1 " asks for an upgrade, while an absent value, "0"
  // or "01" does not.
  if (utils::TrimSet(params.Get("accountUpgrade"), " ") != "1") co_return Answer{};
  const auto& guid = nc->GUID;
  const MsgRouteChangeAccount rec = NewChangeAccount(params, result);

  gprotocol::Message msg = NewDatabaseServerMessage(consts::MsgIDRouteChangeAccount, guid);
  msg.SetBody(rec.Encode());
  logging::Info("upgrade request", {{"rid", guid.Int()},
                                    {"guid", guid.String()},
                                    {"username", rec.UserName},
                                    {"userfrom", rec.UserFrom},
                                    {"oldUsername", rec.OldUserName},
                                    {"oldUserfrom", rec.OldUserFrom},
                                    {"deviceCode", rec.DeviceCode}});

  // The reply names the former account as the request wrote it (cut to its field).
  std::string account = rec.OldUserName.substr(0, 128);
  // Applied after the cut to 128 bytes: a name of 130 bytes keeps its first 128, and one with a
  // zero byte ends before it. Without a zero byte, find returns npos and the name stays whole.
  account = account.substr(0, account.find('\0'));
  auto send = SendToParent(std::move(msg));
  server::ReplyResult res =
      co_await server::Exchange(guid, consts::MsgIDRouteChangeAccountReply, GetUpgradeWait(),
                                nc->Done, send, std::move(account));
  // res.message is read only after this switch, because every outcome but Reply returns here.
  switch (res.outcome) {
    case server::ReplyOutcome::Done:
      co_return Refused("canceled by peer");
    case server::ReplyOutcome::Timeout:
      co_return Refused("timeout");
    case server::ReplyOutcome::SendFailed:
      co_return Refused("send to parent: " + res.error.message());
    case server::ReplyOutcome::Reply:
      break;
  }
  auto reply = DecodeMsgRouteChangeAccountReply(res.message->GetBody());
  if (!reply) co_return Refused(reply.error().message());
  logging::Info("upgrade reply", {{"rid", guid.Int()},
                                  {"guid", guid.String()},
                                  {"result", reply->Result},
                                  {"oldUsername", reply->OldUserName},
                                  {"oldUserfrom", reply->OldUserFrom}});
  // Results 0 and 2 both let the login continue. Any other is refused with the number itself as
  // the error, so 1 gives "1".
  if (reply->Result == 0 || reply->Result == 2) co_return Answer{};
  co_return Refused(std::to_string(reply->Result));
}

}  // namespace api::other
