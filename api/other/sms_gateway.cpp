// The legacy SMS gateway: one signed "alibaba.aliqin.fc.sms.num.send" call per code, its
// parameters as a form body, signed with HMAC-SHA256 under the app secret over the sorted
// names and values joined without separators.
#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "api/captcha/captcha.h"
#include "api/other/sms.h"
#include "configs/configs.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/httpclient/url.h"
#include "internal/pkg/thirdparty/digest.h"

namespace api::other {

namespace asio = boost::asio;
using runtime::Fail;

namespace {

constexpr const char* kProduct = "栖木棋牌";
constexpr const char* kTemplate = "SMS_33355189";
constexpr const char* kSign = "岚悦游戏";
// Bytes of the gateway's answer kept in the error text.
constexpr std::size_t kMaxAnswer = 512;

// The gateway's clock: "2006-01-02 15:04:05" in UTC+8.
std::string GatewayTime(std::chrono::system_clock::time_point now) {
  // The eight hours are added before a UTC conversion, so the server's own time zone has no
  // effect: 16:30 UTC becomes 00:30 of the next day.
  const std::time_t t = std::chrono::system_clock::to_time_t(now) + 8 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Only a to f are raised, which is enough for hex digits: "9af0" becomes "9AF0".
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Success only when the operation's answer says so.
bool Succeeded(std::string_view body) {
  // Each level is tested for its type before it is entered, so an error body or broken JSON reads
  // as failure without an exception. The string "true" is not accepted in place of the boolean.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return false;
  auto r = j.find("alibaba_aliqin_fc_sms_num_send_response");
  if (r == j.end() || !r->is_object()) return false;
  auto res = r->find("result");
  if (res == r->end() || !res->is_object()) return false;
  auto ok = res->find("success");
  return ok != res->end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

asio::awaitable<runtime::Status> SendCaptcha(std::string phone, std::string code) {
  configs::EntityAlidayu s;
  // A configured section is taken whole: a field left empty in it is not filled from the defaults
  // below.
  if (const auto& opt = configs::Get().AlidayuOpt) {
    s = *opt;
  } else {
    s.Product = kProduct;
    s.Template = kTemplate;
    s.Sign = kSign;
  }
  // Names the first empty value in this order and stops before any request is made. Product is not
  // tested, so an empty one is sent as it is.
  const char* missing = s.Key.empty()        ? "app key"
                        : s.Secret.empty()   ? "app secret"
                        : phone.empty()      ? "rec_num"
                        : s.Sign.empty()     ? "sms_free_sign_name"
                        : s.Template.empty() ? "sms_template_code"
                                             : nullptr;
  if (missing) co_return Fail(fmt::format("sms gateway: {} is required", missing));

  httpclient::Values form{
      {"method", "alibaba.aliqin.fc.sms.num.send"},
      {"app_key", s.Key},
      {"timestamp", GatewayTime(std::chrono::system_clock::now())},
      {"format", "json"},
      {"v", "2.0"},
      {"sign_method", "hmac-sha256"},
      {"sms_type", "normal"},
      {"rec_num", phone},
      {"sms_free_sign_name", s.Sign},
      {"sms_template_code", s.Template},
      {"sms_param", "{\"code\":\"" + code + "\",\"product\":\"" + s.Product + "\"}"},
  };
  std::string signed_;
  // Names and raw values are joined before form encoding: format=json and v=2.0 contribute
  // "formatjson" and "v2.0". The order is that of the form's iteration.
  for (const auto& [k, v] : form) signed_ += k + v;
  // Added after the loop, so the signature is not part of its own input.
  form["sign"] = Upper(thirdparty::HmacSha256Hex(signed_, s.Secret));

  httpclient::Request req("POST", s.Endpoint.empty() ? kGatewayEndpoint : s.Endpoint);
  req.body = httpclient::EncodeForm(form);
  req.header["Content-Type"] = "application/x-www-form-urlencoded;charset=utf-8";
  // The deadline comes from the captcha module, so a gateway that does not answer cannot hold the
  // request open without end.
  req.ctx = httpclient::Context::WithTimeout(captcha::SendDeadline());
  auto res = co_await httpclient::HTTPRequest(std::move(req));
  if (!res) co_return Fail("sms gateway: " + res.error().message());
  // Status 200 alone is not enough, since the body may still report a refusal.
  if (res->statusCode == 200 && Succeeded(res->body)) co_return runtime::Ok();
  // The gateway's own words become the error; SendCode puts a fixed text before the client, so
  // they are not shown there. With an empty body the status line stands in.
  std::string answer = res->body.substr(0, kMaxAnswer);
  if (answer.empty()) answer = "sms gateway: status " + res->status;
  co_return Fail(std::move(answer));
}

}  // namespace api::other
