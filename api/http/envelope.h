// The SDK envelope of "/tessim/loginbyother" and "/tessim/loginbyusername": a URL-style
// request (`uri`, `value`), the player's login data and OpenID data sealed by the SDK under
// the application's key. Both routes open it the same way: read the body, make the GUID, the
// per-request id and the context, turn `uri` and `value` into the adapters' Params, fetch the
// application key and open the sealed data. Each route keeps its own counter and texts.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/frame.h"
#include "api/http/records.h"
#include "dizazovi/openid.h"
#include "internal/pkg/runtime/error.h"
#include "internal/pkg/thirdparty/thirdparty.h"
#include "internal/server/http_server.h"
#include "utils/json_reader.h"

namespace api::http {

// The player's login data inside the envelope.
struct LoginData {
  std::int32_t UserID = 0;
  std::uint64_t Version = 0;
  std::uint16_t ClientType = 0;
  std::string UserFrom;
  std::string Username;
  std::string Nickname;
  std::string Password;  // secret
  std::string DeviceCode;
  std::string UnionID;
  std::string OpenID;
  std::int64_t Sex = 0;
  std::string Avatar;
  std::string AvatarHD;
  std::string MinFrom;
  std::string City;
  std::uint32_t GameShortName = 0;
  bool IsLusmaPlatform = false;
  std::string MacAddress;
  std::string LoginOpenID;  // sealed data used when the envelope's is empty

  utils::Fields Fields();
};

struct ReqEnvelope : ReqClient {
  std::uint64_t Key = 0;
  std::string Uri;
  std::string Value;  // the query string; carries credentials
  std::string LoginDomain;
  std::string OpenIDData;
  LoginData Login;

  utils::Fields Fields();
};

// One request as the route's work sees it (in Params::Ext).
struct Request {
  std::optional<dizazovi::OpenIDData> OpenIDData;
  std::uint64_t SessionId = 0;
  ReqEnvelope req;
};

// The route's texts and its own choices.
struct EnvelopeRoute {
  std::string_view failure;    // logged with every failure of the opening steps
  std::string_view request;    // the request lines
  std::string_view keyLog;     // the line of the key used
  std::string_view paramsLog;  // the line of the Params
  bool nullFails = false;      // the literal null body is a failure, not an empty envelope
  bool logUri = false;         // the request log shows the cut uri
  bool logParse = false;       // the query is logged (masked) before and after parsing
  std::atomic<std::uint64_t>* counter = nullptr;
};

// The per-request id: counter n (already raised) followed by the Unix seconds, read as one
// number; n itself when that does not fit in 64 bits.
std::uint64_t SessionID(std::uint64_t n, std::int64_t unixSeconds);

// The key of the application information "app.<appid>_<channelid>".
boost::asio::awaitable<runtime::Result<std::string>> AppKey(std::uint32_t appID,
                                                            std::uint32_t channelID);

// `uri` without its scheme, and the Params of the URL-style request.
struct ParsedParams {
  std::string uri;
  thirdparty::Params params;
};
runtime::Result<ParsedParams> parseParams(const server::NodeContext& nc, const ReqEnvelope& req,
                                          std::shared_ptr<nlohmann::json> body);

// The decoded body as it may be logged: passwords and credential parameters masked.
std::string RedactedBody(const nlohmann::json& body);

// One request through the opening steps; the deferred steps are KeyLog, the route's answer
// with Release, and RequestLog, in that order on every path.
class Envelope {
 public:
  Envelope(const EnvelopeRoute& route, const server::HTTPRequest& r, std::uint8_t preset);
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;

  // The opening steps; false when one failed (its error is kept in frame.err).
  boost::asio::awaitable<bool> Open();
  // A fault under way: logged; the route's failure answer follows.
  void Fault();
  void KeyLog() const;
  // The reply slots, the context and, under `label`, the latency.
  void Release(std::string_view label);
  void RequestLog();

  Request& request() { return *request_; }
  thirdparty::Params& params() { return parsed_->params; }
  const std::string& uri() const { return parsed_->uri; }
  std::int64_t Millis() const { return frame.Millis(); }

  Frame frame;

 private:
  bool Fail(runtime::Error e, std::string_view text);

  const EnvelopeRoute& route_;
  const server::HTTPRequest& r_;
  std::uint64_t id_ = 0;
  std::shared_ptr<nlohmann::json> map_;
  std::string redacted_;  // the body as it may be logged
  std::shared_ptr<Request> request_;
  std::optional<ParsedParams> parsed_;
  bool keyArmed_ = false;
  bool decoded_ = false;  // the body read as an envelope
};

}  // namespace api::http
