/*
 * Checks a token and ssoid with a signed GET, where the signed text and its signature travel as
 * headers. Config fills the address, the key text and the application table, and Verify needs them
 * set before it can call. Verify first screens the parameters, then builds the text from the
 * application's key, the token and the time, signs it and sends it unchanged. A reply code of
 * "200" yields the account, and other codes become refusals.
 */
#include "internal/thirdparty/oppo/oppo.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/clock.h"
#include "internal/pkg/thirdparty/digest.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/reply.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"
#include "internal/pkg/thirdparty/urltemplate.h"
#include "utils/codec.h"

namespace thirdparty::oppo {
namespace {

// 0 to 8, added to the second for the nonce.
int NonceOffset() {
  // One generator per thread, seeded on the thread's first call, so concurrent logins need no
  // lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 8)(gen);
}

// "[^a-z0-9A-Z]/" found anywhere. Byte by byte, so a byte that is not UTF-8 counts as the
// other character it stands for (the pattern engine would skip it).
bool SlashAfterOther(std::string_view ssoid) {
  // Starts at 1 because each slash is judged by the byte before it. "a/b" passes, "a-/b" is
  // refused, and a slash in first place has nothing before it and passes.
  for (std::size_t i = 1; i < ssoid.size(); ++i) {
    const char c = ssoid[i - 1];
    // Written as ASCII ranges, so the answer does not depend on the locale, and bytes above 127
    // count as other characters.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ssoid[i] == '/' && !alnum) return true;
  }
  return false;
}

}  // namespace

// Members change only after the whole section has been decoded, so an error keeps the earlier
// settings.
runtime::Status Oppo::Config(const std::string& section) {
  std::string url, pubKey;
  std::map<std::uint32_t, EntityApp> apps;
  auto st = DecodeSection(section, kKey,
                          {{"user_info_url", &url},
                           {"pub_key", &pubKey},
                           AppMap("apps", &apps, [](EntityApp& a) -> SectionFields {
                             return {{"id", &a.ID}, {"key", &a.Key}, {"secret", &a.Secret}};
                           })});
  if (!st) return st;
  UserInfoURL = std::move(url);
  PubKey = std::move(pubKey);
  Apps = std::move(apps);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Oppo::Verify(Params& params) {
  auto token = Require(params, "token", "param(token) is required");
  if (!token) co_return Failed(token.error());
  auto ssoid = Require(params, "ssoid", "param(ssoid) is rquired");
  if (!ssoid) co_return Failed(ssoid.error());
  if (SlashAfterOther(*ssoid)) {
    co_return Failed(fmt::format("param(ssoid) is illegal: {}", *ssoid));
  }
  // A token that lost its plus signs to URL decoding gets them back.
  std::ranges::replace(*token, ' ', '+');
  // Both settings must be present, even though the request below is built without PubKey.
  if (UserInfoURL.empty() || PubKey.empty()) co_return Failed("get oppo config failed");
  const std::uint32_t appID = params.NodeContext.AppID;
  const EntityApp* app = FindApp(Apps, appID);
  if (!app) co_return Failed(fmt::format("get oppo appinfo failed, appid: {}", appID));

  // Escaped after the plus signs were restored. The signed text and the query both take this one
  // value, so they cannot disagree: "a+b" is "a%2Bb" in both.
  const std::string escapedToken = utils::QueryEscape(*token);
  // A single reading of the clock serves both fields. For 1700000000 the timestamp is
  // 1700000000000 and the nonce lies between 1700000000 and 1700000008.
  const std::int64_t now = UnixSeconds();
  const std::string base = fmt::format(
      "oauthConsumerKey={}&oauthToken={}&oauthSignatureMethod=HMAC-SHA1&oauthTimestamp={}&"
      "oauthNonce={}&oauthVersion=1.0&",
      app->Key, escapedToken, now * 1000, now + NonceOffset());
  // The signing key is the secret followed by "&", as in OAuth 1.0 with no token secret. The raw
  // digest is turned into Base64 and then escaped, since Base64 may contain "+", "/" and "=".
  const std::string signature =
      utils::QueryEscape(Base64Std(utils::HashHmacRaw(base, app->Secret + "&")));

  // The token goes escaped once: the query values are not escaped again.
  httpclient::Values query{{"fileId", *ssoid}, {"token", escapedToken}};
  // The param header must hold exactly the text that was signed, including its closing "&".
  httpclient::Values header{{"param", base}, {"oauthsignature", signature}};
  std::string url = UserInfoURL;
  auto body = co_await CallGet(std::move(url), std::move(query), std::move(header));
  if (!body) {
    co_return Failed(fmt::format("get failed, url: {}, error: {}", RedactURL(UserInfoURL),
                                 body.error().message()));
  }

  std::string code, msg, output, userName;
  // resultCode is read as text, so a reply with the number 200 fails here and does not count as
  // accepted.
  if (auto st = DecodeRecord(std::string_view(*body), {{"resultCode", &code},
                                                       {"resultMsg", &msg},
                                                       {"resultoutputJson", &output},
                                                       {"userName", &userName}});
      !st) {
    co_return Failed("unmarshal error: " + st.error().message());
  }
  if (code != "200") {
    // The doubled braces print literal ones. A reply with code 1001 and nothing else gives "{1001
    // }", the three spaces standing between empty fields.
    co_return Refused(code, runtime::Error(fmt::format("verify session error: {{{} {} {} {}}}",
                                                       code, msg, BodyForLog(output), userName)));
  }

  Result r;
  r.UserName = "oppo" + *ssoid;
  r.OpenID = *ssoid;
  r.Sex = 1;
  // An empty name in the reply falls back to the account name, so ssoid "s1" is shown as "opposs1"
  // without its doubled letter: "oppos1".
  r.NickName = NickOr(std::move(userName), r.UserName);
  co_return r;
}

void Register() { Set(kKey, std::make_shared<Oppo>()); }

}  // namespace thirdparty::oppo
