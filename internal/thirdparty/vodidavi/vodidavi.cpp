/*
 * Maps a phone-number login to an account whose user name is the number itself. Verify opens a
 * given openid with aesKey and needs no network for it; without one it trades the access token for
 * a number through sdk_ and seals that number with the same key. Config supplies both the key and
 * the client, so it has to succeed before either branch can work. CloudGetMobileClient signs the
 * request and turns the service's reply into a number or an error text.
 */
#include "internal/thirdparty/vodidavi/vodidavi.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/pkg/cloudsign/cloudsign.h"
#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/record.h"
#include "internal/pkg/thirdparty/sealed.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"

namespace thirdparty::vodidavi {
namespace {

runtime::Result<std::string> BaseURL(std::string_view endpoint) {
  std::string url(endpoint);
  if (!url.starts_with("https://")) {
    if (url.empty() || url.find_first_of(":/?#@ ") != std::string::npos) {
      return runtime::Fail("vodidavi: endpoint must be a host name or an https address");
    }
    url = "https://" + url;
  }
  if (!url.ends_with('/')) url.push_back('/');
  return url;
}

}  // namespace

runtime::Result<std::shared_ptr<CloudGetMobileClient>> CloudGetMobileClient::New(
    CloudSettings settings) {
  auto base = BaseURL(settings.Endpoint);
  if (!base) return std::unexpected(base.error());
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<CloudGetMobileClient>(
      new CloudGetMobileClient(std::move(settings), std::move(*base)));
}

boost::asio::awaitable<runtime::Result<std::string>> CloudGetMobileClient::GetMobile(
    std::string accessToken) {
  const cloudsign::Call call{.Action = "GetMobile",
                             .Version = settings_.APIVersion,
                             .RegionID = settings_.Region,
                             .Params = {{"AccessToken", std::move(accessToken)}}};
  const cloudsign::Credential cred{settings_.AccessKeyID, settings_.AccessKeySecret};
  // The signed text goes on the wire as it is: any other escaping would break the signature.
  const std::string query = cloudsign::SignedQuery("GET", call, cred, cloudsign::NewNonce(),
                                                   std::chrono::system_clock::now());
  httpclient::Request req("GET", baseURL_ + "?" + query);
  auto resp = co_await CallDo(std::move(req));
  if (!resp) co_return runtime::Fail(resp.error());

  std::string code, message, requestID, mobile;
  auto st = DecodeRecord(std::string_view(resp->body),
                         {{"Code", &code},
                          {"Message", &message},
                          {"RequestId", &requestID},
                          {"GetMobileResultDTO", {{"Mobile", &mobile}}}});
  // The service's own code is worth more than the HTTP status, so the status is reported only when
  // no code could be read. A 400 whose body has a Code goes on to the check below, while a 500
  // with plain text ends here.
  if ((!st || code.empty()) && resp->statusCode != 200) {
    co_return runtime::Fail("http: " + resp->status);
  }
  if (!st) co_return runtime::Fail("GetMobileResponse: " + st.error().message());
  if (code != "OK") co_return runtime::Fail(fmt::format("{}: {}, request_id={}", code, message, requestID));
  // May be empty when the reply is OK but has no Mobile; Verify refuses that.
  co_return mobile;
}

runtime::Status VodIdavi::Config(const std::string& section) {
  std::string keyHex;
  CloudSettings s;
  auto st = DecodeSection(section, kKey,
                          {{"aes_key_32B_hex", &keyHex},
                           {"region", &s.Region},
                           {"id", &s.AccessKeyID},
                           {"secret", &s.AccessKeySecret},
                           {"endpoint", &s.Endpoint},
                           {"api_version", &s.APIVersion}});
  if (!st) return st;
  // BaseURL refuses an empty endpoint, so a blank setting falls back to the default first.
  if (s.Endpoint.empty()) s.Endpoint = kDefaultEndpoint;
  if (s.APIVersion.empty()) s.APIVersion = kDefaultAPIVersion;
  auto client = CloudGetMobileClient::New(std::move(s));
  if (!client) return runtime::Fail(client.error());
  // Replaced only once the new client exists: a bad endpoint leaves the earlier client and key as
  // they were.
  sdk_ = std::move(*client);
  // A bad key leaves none, so every sealed text is refused.
  aesKey.clear();
  auto key = SealingKey(keyHex);
  if (!key) return runtime::Fail(key.error());
  aesKey = std::move(*key);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> VodIdavi::Verify(Params& params) {
  std::string openid = params.Get("openid");
  if (!openid.empty()) {
    auto phone = OpenOpenID(openid, aesKey);
    if (!phone) co_return Failed(phone.error());
    Result r;
    r.UserName = std::move(*phone);
    // The openid goes back exactly as sent, so upper-case hexadecimal stays upper-case.
    r.OpenID = std::move(openid);
    co_return r;
  }
  std::string token = params.Get("access_token");
  if (token.empty()) co_return Failed("either openid or access_token neeed to be provided");
  if (!sdk_) co_return Failed("vodidavi: cloud client not configured");
  // This copy keeps the client alive across the co_await even if sdk_ is replaced meanwhile.
  std::shared_ptr<SDK> sdk = sdk_;
  auto phone = co_await sdk->GetMobile(std::move(token));
  if (!phone) co_return Failed(phone.error());
  if (auto st = RequireID(*phone, "mobile"); !st) co_return Failed(st.error());
  // Each sealing gives a different openid for the same number; the user name is what stays the
  // same.
  auto sealed = SealOpenID(*phone, aesKey);
  if (!sealed) co_return Failed(sealed.error());
  Result r;
  r.UserName = std::move(*phone);
  r.OpenID = std::move(*sealed);
  co_return r;
}

void Register() { Set(kKey, std::make_shared<VodIdavi>()); }

}  // namespace thirdparty::vodidavi
