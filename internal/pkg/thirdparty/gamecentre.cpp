/*
 * Posts a signed form to a game-centre entry, decodes the JSON answer and turns an accepted one
 * into a login Result. PostGameCentre drives the exchange and sorts failures into three kinds: the
 * call, the decoding and a non-zero status. GameCentreResult is a separate step for the caller and
 * does not look at the status itself.
 */
#include "internal/pkg/thirdparty/gamecentre.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/text.h"

namespace thirdparty {

runtime::Result<GameCentreReply> DecodeGameCentreReply(std::string_view body) {
  GameCentreReply r;
  // Read as raw JSON so that ReplyCode decides which forms of a code are accepted and reports the
  // rest.
  nlohmann::json status;
  auto st = DecodeRecord(body, {{"status", &status},
                                {"msg", &r.Msg},
                                {"data",
                                 {{"nick", &r.Data.Nick},
                                  {"head", &r.Data.Head},
                                  {"sex", &r.Data.Sex}}}});
  if (!st) return runtime::Fail("unmarshal error: " + st.error().message());
  // Status 0 accepts the client's player id.
  auto code = ReplyCode(status, "status");
  if (!code) return std::unexpected(std::move(code.error()));
  r.Status = *code;
  return r;
}

std::string GameCentreReplyText(const GameCentreReply& r) {
  // Doubled braces print as single ones: status 0, nick "n", head "h" and sex 1 give "{0 {n h
  // 1}}".
  return fmt::format("{{{} {{{} {} {}}}}}", r.Status, r.Data.Nick, r.Data.Head, r.Data.Sex);
}

std::string_view AllowedEntry(std::string_view name, bool allowTestEndpoints) {
  // The result is a view, either of the caller's own text or of a literal, so `name` must outlive
  // it.
  return name == "debug" && !allowTestEndpoints ? std::string_view("release") : name;
}

boost::asio::awaitable<std::expected<GameCentreReply, Failure>> PostGameCentre(
    std::string url, httpclient::Values form) {
  // The masked copies are made first because `url` is moved into the call, yet the error texts
  // below need it.
  const std::string shownURL = httpclient::RedactURL(url);
  const std::string shownForm = RedactPairs(httpclient::EncodeForm(form), {"token", "sign"});
  std::string text = httpclient::EncodeForm(form);
  httpclient::Values header{{"content-type", "application/x-www-form-urlencoded"}};
  auto body = co_await CallPost(std::move(url), std::move(text), std::move(header));
  if (!body) {
    co_return Failed(fmt::format("post failed, url: {}, params: {}, error: {}", shownURL, shownForm,
                                 body.error().message()));
  }
  auto reply = DecodeGameCentreReply(*body);
  if (!reply) co_return Failed(reply.error());
  if (reply->Status != 0) {
    co_return Refused(reply->Status,
                      runtime::Error(fmt::format("url: {}, data: {}, result: {}", shownURL,
                                                 shownForm, GameCentreReplyText(*reply))));
  }
  co_return std::move(*reply);
}

Result GameCentreResult(const GameCentreReply& r, std::string userName, std::string openID) {
  Result out;
  // Must come before `userName` is moved from, since NickOr may fall back to it.
  out.NickName = NickOr(r.Data.Nick, userName);
  out.UserName = std::move(userName);
  out.OpenID = std::move(openID);
  out.AvatarURL = r.Data.Head;
  out.Sex = r.Data.Sex;
  return out;
}

}  // namespace thirdparty
