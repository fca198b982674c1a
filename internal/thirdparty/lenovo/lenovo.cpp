/*
 * Sends the token to the configured auth URL and checks that the answer is well-formed XML, yet
 * refuses the login whatever the answer says. Each way out of Verify is a failure, and its text
 * tells how far the attempt got. Config must have filled the URL template and the application map
 * before.
 */
#include "internal/thirdparty/lenovo/lenovo.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "internal/pkg/thirdparty/call.h"
#include "internal/pkg/thirdparty/section.h"
#include "internal/pkg/thirdparty/text.h"

namespace thirdparty::lenovo {

runtime::Status Lenovo::Config(const std::string& section) {
  std::string url;
  std::map<std::uint32_t, EntityApp> apps;
  auto st = DecodeSection(
      section, kKey, {{"auth_url", &url}, AppMap("apps", &apps, [](EntityApp& a) -> SectionFields {
                        return {{"id", &a.ID}, {"key", &a.Key}, {"secret", &a.Secret}};
                      })});
  if (!st) return st;
  // The template is checked for its two placeholders at start-up, and neither member changes
  // unless this check passes too.
  auto tmpl = UrlTemplate::Parse("auth_url", url, 2);
  if (!tmpl) return std::unexpected(tmpl.error());
  AuthURL = std::move(*tmpl);
  Apps = std::move(apps);
  return runtime::Ok();
}

boost::asio::awaitable<VerifyResult> Lenovo::Verify(Params& params) {
  auto token = Require(params, "token", "param(token) is required");
  if (!token) co_return Failed(token.error());
  const std::uint32_t appID = params.NodeContext.AppID;
  if (!FindApp(Apps, appID)) {
    co_return Failed(fmt::format("get lenovo appinfo failed, appid: {}", appID));
  }
  const std::string appText = std::to_string(appID);
  // Values are given by position, token first, so auth_url must have its placeholders in that
  // order.
  std::string url = AuthURL.Fill({*token, appText});
  httpclient::Values noParams, noHeader;
  auto body = co_await CallGet(std::move(url), std::move(noParams), std::move(noHeader));
  if (!body) {
    // The filled URL contains the token, so the error shows the template's redacted form.
    co_return Failed("get failed, url: " + AuthURL.Redacted() +
                     ", error: " + body.error().message());
  }
  // Well-formedness only; the document type is neither kept nor processed.
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body->data(), body->size(), pugi::parse_minimal);
  // A body without a root element, an empty one included, also counts as a parse error in pugixml.
  if (!parsed) co_return Failed(std::string("unmarshal error: ") + parsed.description());
  co_return Failed("lenovo is not support at present");
}

void Register() { Set(kKey, std::make_shared<Lenovo>()); }

}  // namespace thirdparty::lenovo
