/*
 * Sends one verification code by SMS as a signed HTTP POST. SendCaptcha takes the credentials,
 * sign and template from the configuration and passes a filled request to DoSendCaptcha. That
 * coroutine has CreateClient check the credentials, signs the parameters, awaits the HTTP answer
 * and turns it into a status. Exceptions thrown inside it become a failed status as well. The
 * state kept here between calls is the send deadline, read anew for each request.
 */
#include "api/captcha/captcha.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <nlohmann/json.hpp>

#include "configs/configs.h"
#include "internal/pkg/cloudsign/cloudsign.h"
#include "internal/pkg/httpclient/httpclient.h"

namespace captcha {

namespace asio = boost::asio;
using runtime::Fail;

namespace {

constexpr const char* kTemplate = "SMS_250955484";
constexpr const char* kSign = "石溪青禾";
// Longest answer field copied into an error text.
constexpr std::size_t kMaxField = 256;

// Kept as a nanosecond count in an atomic, so one thread can change it while sends on others read
// it without a lock. It starts at 5 seconds, which is 5000000000.
std::atomic<std::int64_t> deadlineNanos{std::chrono::nanoseconds(std::chrono::seconds(5)).count()};

// A missing key and a value that is not a string both give an empty text, so callers need no check
// of their own.
std::string Field(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return it->get<std::string>().substr(0, kMaxField);
}

}  // namespace

std::chrono::steady_clock::duration SendDeadline() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::nanoseconds(deadlineNanos.load()));
}
void SetSendDeadline(std::chrono::steady_clock::duration d) {
  // Affects sends that start afterwards; a request already under way keeps the timeout it was
  // given.
  deadlineNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

runtime::Result<Client> CreateClient(std::string accessKeyID, std::string accessKeySecret,
                                     std::string endpoint) {
  if (accessKeyID.empty()) return Fail("sms client: access key id is required");
  if (accessKeySecret.empty()) return Fail("sms client: access key secret is required");
  if (endpoint.empty()) endpoint = kDefaultEndpoint;
  return Client{std::move(endpoint), std::move(accessKeyID), std::move(accessKeySecret)};
}

asio::awaitable<runtime::Status> DoSendCaptcha(Captcha req) {
  try {
    // Null when the section is absent. The endpoint is then passed as empty, which CreateClient
    // replaces with the default.
    const auto* opt = configs::Get().AlidayuOpt1 ? &*configs::Get().AlidayuOpt1 : nullptr;
    auto client = CreateClient(req.AccessKeyId, req.AccessKeySecret, opt ? opt->Endpoint : "");
    if (!client) co_return Fail(client.error());

    cloudsign::Call call{.Action = "SendSms",
                         .Version = "2017-05-25",
                         .RegionID = "cn-hangzhou",
                         .Params = {{"PhoneNumbers", req.PhoneNumbers},
                                    {"SignName", req.SignName},
                                    {"TemplateCode", req.TemplateCode},
                                    {"TemplateParam", req.TemplateParam}}};
    const cloudsign::Credential cred{client->accessKeyID, client->accessKeySecret};
    // Sent as a form body, so the parameters never stand in a URL.
    httpclient::Request hr("POST", client->endpoint);
    // Nonce and time are taken per call, so each send has its own signature. The method named here
    // must stay the same as the one of the request above.
    hr.body = cloudsign::SignedQuery("POST", call, cred, cloudsign::NewNonce(),
                                     std::chrono::system_clock::now());
    hr.header["Content-Type"] = "application/x-www-form-urlencoded";
    // The deadline starts counting here, after the signing, so it covers just the HTTP exchange.
    hr.ctx = httpclient::Context::WithTimeout(SendDeadline());
    auto res = co_await httpclient::HTTPRequest(std::move(hr));
    if (!res) co_return Fail("SendSms: " + res.error().message());

    // With exceptions switched off, broken JSON gives a discarded value. That is not an object
    // either, so the next check catches it together with arrays and bare values.
    auto body = nlohmann::json::parse(res->body, nullptr, false);
    if (!body.is_object()) co_return Fail("SendSms: unreadable answer, status " + res->status);
    const std::string code = Field(body, "Code");
    // Both conditions count: status 500 with code "OK" is a failure, and so is status 200 with any
    // other non-empty code.
    if (res->statusCode == 200 && (code.empty() || code == "OK")) co_return runtime::Ok();
    // Doubled braces print as single ones. Status 400 with just the code "X" gives "SendCaptcha
    // resp={StatusCode:400 Body:{BizId: Code:X Message: RequestId:}}".
    co_return Fail(fmt::format(
        "SendCaptcha resp={{StatusCode:{} Body:{{BizId:{} Code:{} Message:{} RequestId:{}}}}}",
        res->statusCode, Field(body, "BizId"), code, Field(body, "Message"),
        Field(body, "RequestId")));
  } catch (const std::exception& e) {
    co_return Fail(e.what());
  }
}

asio::awaitable<runtime::Status> SendCaptcha(std::string phone, std::string code) {
  configs::EntityAlidayu s;
  if (const auto& opt = configs::Get().AlidayuOpt1) {
    // A configured section is taken whole, so an empty template or sign in it is not replaced by
    // the built-in one.
    s = *opt;
  } else {
    s.Template = kTemplate;
    s.Sign = kSign;
  }
  // The values follow the member order of Captcha. The code 1234 becomes the template parameter
  // {"code":"1234"}.
  Captcha req{s.Key, s.Secret, std::move(phone), s.Sign, s.Template,
              "{\"code\":\"" + code + "\"}"};
  co_return co_await DoSendCaptcha(std::move(req));
}

}  // namespace captcha
