/*
 * Logs a player in from a one-time code or from a sealed openid issued by an earlier login.
 * ParseConfig supplies the endpoints, application entries and sealing key, so it must succeed
 * first. With a code, Verify finds the application entry, getAccessToken exchanges the code, and
 * the first user id is sealed as the openid. With an openid, Verify just opens it again. Both
 * routes arrive at the same 16-digit account name.
 */
#include "internal/thirdparty/meituan/meituan.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/sealed.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"

namespace thirdparty::meituan {
namespace {

// Fills from the last byte backwards, taking the low 8 bits each time: 258 (0x0102) becomes six
// zero bytes, then 01 and 02. This order makes the hexadecimal form of the bytes equal to
// UserName.
std::string BigEndian(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

// "mgcIds" and "unionId" as unsigned 64-bit numbers, the rest through the record decoder.
runtime::Result<AccessTokenResponse> DecodeData(const nlohmann::json& data) {
  // The two id fields are first taken as raw JSON so their number type can be checked: a negative,
  // fractional or quoted id is an error and is never converted. A null leaves the list empty or
  // UnionID at 0.
  AccessTokenResponse out;
  nlohmann::json ids, unionID;
  auto st = DecodeRecord(data, {{"mgcIds", &ids},
                                {"unionId", &unionID},
                                {"mgcidsStr", &out.MgcIDsStr},
                                {"accessToken", &out.AccessToken}});
  if (!st) return std::unexpected(st.error());
  if (!ids.is_null()) {
    if (!ids.is_array()) return runtime::Fail("mgcIds: not a list");
    for (const auto& id : ids) {
      if (!id.is_number_unsigned()) return runtime::Fail("mgcIds: not an unsigned 64-bit number");
      out.MgcIDs.push_back(id.get<std::uint64_t>());
    }
  }
  if (!unionID.is_null()) {
    if (!unionID.is_number_unsigned()) return runtime::Fail("unionId: not an unsigned 64-bit number");
    out.UnionID = unionID.get<std::uint64_t>();
  }
  return out;
}

}  // namespace

runtime::Status ParseConfig(const std::string& section, MeiTuanConfig& conf, std::string& aesKey) {
  // A section that fails to decode leaves both outputs untouched. Once it decodes, conf is
  // replaced and the old key cleared before the new one is read, so a bad key returns an error
  // with conf already updated and aesKey empty.
  MeiTuanConfig c;
  auto st = DecodeSection(section, kKey,
                          {AppMap("apps", &c.Apps,
                                  [](AppConfig& a) -> SectionFields {
                                    return {{"app_id", &a.AppID}, {"secret", &a.Secret}};
                                  }),
                           {"jscode2session_url", &c.JScode2sessionURL},
                           {"user_info_url", &c.UserInfoURL},
                           {"aes_key_32B_hex", &c.AESKey32BHex}});
  if (!st) return st;
  conf = std::move(c);
  aesKey.clear();
  auto key = SealingKey(conf.AESKey32BHex);
  if (!key) return runtime::Fail(key.error());
  aesKey = std::move(*key);
  return runtime::Ok();
}

// Zero padding keeps the name at 16 digits: 255 gives 00000000000000ff. OpenUserName must yield
// the same text for the same id, or a returning player would get another account.
std::string UserName(std::uint64_t userID) { return fmt::format("{:016x}", userID); }

// Seals the 8 raw bytes, not the decimal or hexadecimal text.
runtime::Result<std::string> SealUserID(std::uint64_t userID, std::string_view aesKey) {
  return SealOpenID(BigEndian(userID), aesKey);
}

// Reverses SealUserID and writes the plaintext bytes as hexadecimal, which for 8 bytes equals
// UserName of the id.
runtime::Result<std::string> OpenUserName(std::string_view openid, std::string_view aesKey) {
  auto plain = OpenOpenID(openid, aesKey);
  if (!plain) return plain;
  return HexLower(*plain);
}

runtime::Status MeiTuan::Config(const std::string& section) {
  return ParseConfig(section, conf_, aesKey);
}

// Takes both arguments by value, so the coroutine owns them while it is suspended in the call.
boost::asio::awaitable<runtime::Result<AccessTokenResponse>> MeiTuan::getAccessToken(
    AppConfig app, std::string code) {
  // The ordered type keeps the fields in the order written here.
  nlohmann::ordered_json body = {{"appId", app.AppID},
                                 {"appSecret", app.Secret},
                                 {"code", code},
                                 {"grantType", "authorization_code"}};
  httpclient::Request req("POST", conf_.JScode2sessionURL);
  req.header = {{"Content-Type", "application/json"}};
  // The code comes from the client; with the replace handler, invalid UTF-8 in it is substituted,
  // where the default handler would throw.
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto resp = co_await CallDo(std::move(req));
  if (!resp) co_return runtime::Fail(resp.error().Wrap("make http request: "));
  if (resp->statusCode != 200) co_return runtime::Fail("http: " + resp->status);

  std::int64_t envCode = 0;
  std::string msg;
  nlohmann::json data;
  auto st = DecodeRecord(std::string_view(resp->body),
                         {{"code", &envCode}, {"msg", &msg}, {"data", &data}});
  if (!st) co_return runtime::Fail(st.error().Wrap("parse response body: "));
  // Tested before data is decoded, so a refusal reports the endpoint's own message and not a
  // decoding error.
  if (envCode != 0) co_return runtime::Fail("JScode2sessionURL: " + msg);
  auto out = DecodeData(data);
  if (!out) co_return runtime::Fail(out.error().Wrap("parse data field of response body: "));
  co_return std::move(*out);
}

boost::asio::awaitable<VerifyResult> MeiTuan::Verify(Params& params) {
  std::string openid = params.Get("openid");
  if (!openid.empty()) {
    // The account name comes out of the sealed text itself, so this route makes no request. It
    // leaves nickname, avatar and Custom unset.
    auto name = OpenUserName(openid, aesKey);
    if (!name) co_return Failed(name.error());
    Result r;
    r.UserName = std::move(*name);
    r.OpenID = std::move(openid);
    co_return r;
  }
  std::string code = params.Get("code");
  if (code.empty()) co_return Failed("Need either openid or code for meituan login");
  const std::uint32_t appID = params.NodeContext.AppID;
  // Looked up by the application id in the request's context, not by a client parameter.
  const AppConfig* app = FindApp(conf_.Apps, appID);
  // Without the entry the exchange would go out with an empty app id and secret.
  if (!app) co_return Failed(fmt::format("get meituan appinfo failed, appid: {}", appID));
  AppConfig entry = *app;
  auto token = co_await getAccessToken(std::move(entry), std::move(code));
  if (!token) co_return Failed(token.error());
  // An empty list is a valid decoding result, so it must be caught before front() is called.
  if (token->MgcIDs.empty()) co_return Failed("no userids returned from jscode2session_url");
  const std::uint64_t u = token->MgcIDs.front();
  auto sealed = SealUserID(u, aesKey);
  if (!sealed) co_return Failed(sealed.error());
  Result r;
  r.OpenID = std::move(*sealed);
  r.UserName = UserName(u);
  r.NickName = params.Get("nickName");
  r.AvatarURL = params.Get("avatarUrl");
  // The user id in decimal, a semicolon, then the access token: id 255 with token "t" gives
  // "255;t". UserName holds the same id in hexadecimal.
  r.Custom = std::to_string(u) + ";" + token->AccessToken;
  co_return r;
}

void Register() { Set(kKey, std::make_shared<MeiTuan>()); }

}  // namespace thirdparty::meituan
