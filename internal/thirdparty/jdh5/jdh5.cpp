/*
 * Checks a client's ticket with the configured pin service and derives the account from it. Config
 * stores the vendor's settings, which Verify needs for the address, the headers and the HMAC key.
 * Verify makes one timestamp and one request id, puts them in both the headers and the signed
 * text, and posts the ticket as JSON. A body code of 200 leads to the account; transport, decoding
 * and refusal errors each end the login with their own message.
 */
#include "internal/thirdparty/jdh5/jdh5.h"

#include <fmt/format.h>

#include <ctime>

#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/codec.h"
#include "utils/json.h"
#include "utils/uuid.h"

namespace thirdparty::jdh5 {
namespace {

// The local time as 14 digits: YYYYMMDDhhmmss.
std::string LocalStamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(WallNow());
  std::tm tm{};
  // localtime_r writes into the local struct, so concurrent logins don't share a static buffer.
  localtime_r(&t, &tm);
  // Fourteen digits and the terminating NUL need 15 bytes; strftime returns the length without the
  // NUL, which the string then leaves out.
  char out[16];
  const std::size_t n = std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &tm);
  return std::string(out, n);
}

}  // namespace

runtime::Status JingdongH5::Config(const std::string& section) {
  std::string version, vender, sku, key, url;
  auto st = DecodeSection(section, kKey,
                          {{"version", &version},
                           {"vender_id", &vender},
                           {"sku", &sku},
                           {"key", &key},
                           {"check_pin_url", &url}});
  if (!st) return st;
  Version = std::move(version);
  VenderID = std::move(vender);
  SKU = std::move(sku);
  Key = std::move(key);
  CheckPinURL = std::move(url);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> JingdongH5::Verify(Params& params) {
  auto ticket = Require(params, "ticket", "param(ticket) is required");
  if (!ticket) co_return Failed(ticket.error());

  const std::string timestamp = LocalStamp();
  // The id already starts with the vendor id, so the signed text holds that twice: vendor "V" and
  // UUID "U" sign "V", "VU", the timestamp and the version, in that order.
  const std::string uuid = VenderID + utils::GenerateUUID().Str();
  httpclient::Values header{
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"version", Version},
      {"venderId", VenderID},
      {"timestamp", timestamp},
      {"uuid", uuid},
      {"author", HmacSha256Hex(Concat({VenderID, uuid, timestamp, Version}), Key)}};
  std::string body = "{\"userPin\":";
  // The helper writes the ticket as a JSON string, so quotes or backslashes in it can't break the
  // body.
  utils::AppendJSONString(body, *ticket);
  body += '}';
  // The call consumes its URL, so a copy goes in and the member remains for the error text and
  // later logins.
  std::string url = CheckPinURL;
  auto reply = co_await CallPost(std::move(url), std::move(body), std::move(header));
  if (!reply) {
    // The pin is the player's credential: never shown.
    co_return Failed(fmt::format("post failed, url: {}, userPin: ***, error: {}",
                                 RedactURL(CheckPinURL), reply.error().message()));
  }

  std::int64_t code = 0;
  std::string msg;
  if (auto st = DecodeRecord(std::string_view(*reply), {{"code", &code}, {"msg", &msg}}); !st) {
    co_return Failed(fmt::format("unmarshal failed, rsp: {}, error: {}", BodyForLog(*reply),
                                 st.error().message()));
  }
  // Success is 200 in the body's own code; the initial 0 counts as a refusal.
  if (code != 200) {
    co_return Refused(code,
                      runtime::Error(fmt::format("check pin failed, code: {}, msg: {}", code, msg)));
  }

  Result r;
  // The account is a digest of the ticket, so the same ticket gives the same account and the pin
  // itself doesn't appear in the name.
  r.UserName = "jd" + utils::Md5Sum(*ticket);
  r.OpenID = r.UserName;
  r.AvatarURL = params.Get("icon");
  r.NickName = NickOr(params.Get("nickName"), r.UserName);
  co_return r;
}

void Register() { Set(kKey, std::make_shared<JingdongH5>()); }

}  // namespace thirdparty::jdh5
