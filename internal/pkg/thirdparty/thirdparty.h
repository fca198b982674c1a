// The channel adapter frame: the interface every outside login channel implements, the
// wrapper that guards and times each verification, and the registry keyed by channel key.
//
// The registry is filled at start-up by RegisterAll (internal/thirdparty/register.h) before
// thirdparty.yaml is read and before the event loop runs; afterwards it is read-only and
// read without a lock. The test hooks are atomics.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "gprotocol/uuid.h"
#include "internal/pkg/runtime/error.h"
#include "utils/codec.h"

namespace thirdparty {

// What the adapters read of the client connection or HTTP request: a copy of its
// NodeContext taken when the request's Params is built.
struct NodeInfo {
  gprotocol::UUID GUID;
  std::uint64_t Version = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t ClientType = 0;
  std::string Host;
  std::string DeviceCode;
  std::uint32_t IP = 0;  // IPv4, host order
  bool IsWebsocket = false;
};

// One login request as an adapter sees it. Owned by one request and touched by one task at
// a time; the accessors take no lock.
struct Params {
  NodeInfo NodeContext;
  // The request URI without "https://" or "http://", split at every "/"; element 0 (the host)
  // trimmed of spaces.
  std::vector<std::string> URIParams;
  utils::QueryValues RawParams;
  // The decoded JSON body of the SDK-envelope routes; null elsewhere.
  std::shared_ptr<nlohmann::json> RawParamsMap;
  std::any Ext;

  // First value of a parameter; "" when absent or its list is empty.
  std::string Get(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  // The text under `key` of RawParamsMap, else "".
  std::string GetValue(std::string_view key) const;
  // Walks RawParamsMap along `keys` (every value before the last a JSON object): the object
  // at the last key, else nullptr (also for an empty path).
  const nlohmann::json* GetMap(const std::vector<std::string>& keys) const;
  // The same walk: the text at the last key, else "".
  std::string GetMapStr(const std::vector<std::string>& keys) const;
  // The same walk: the value at the last key when it is held as a machine integer, else 0.
  // Every number of a decoded JSON body is a floating-point number to the platform, so for
  // RawParamsMap this is always 0.
  std::int64_t GetMapInt(const std::vector<std::string>& keys) const;
  const std::any& GetExt() const { return Ext; }
  void SetExt(std::any ext) { Ext = std::move(ext); }
};

// Splits a request URI into URIParams.
std::vector<std::string> SplitURI(std::string_view uri);

struct Result;

// Called once with the user id after the user server accepted the login, and the Result as
// the caller holds it then; errors are the hook's own (logged or ignored there).
using AfterLoginFn =
    std::function<boost::asio::awaitable<void>(std::uint32_t userID, const Result& result)>;

// The verified identity.
struct Result {
  std::int32_t UserID = 0;
  std::string UserName;
  std::string OpenID;
  std::string UnionID;
  std::uint16_t UserFrom = 0;  // 0: the caller's userfrom table decides
  int Sex = 0;                 // 0 and 2 female, -1 absent, other male
  std::string AvatarURL;
  std::string NickName;
  std::string Custom;
  AfterLoginFn AfterLogin;
  // Marks of the "wechat" login for the caller: the code was exchanged in this login, and
  // the channel's access token it gave (a secret: never logged).
  bool CodeVerified = false;
  std::string AccessToken;
};

// Request parameters only the server itself writes; the wrapper removes client-sent ones
// before the adapter runs.
inline constexpr std::string_view kReservedParams[] = {
    "wechat_code_verified", "wechat_access_token", "wechat_login_from", "wechat_login_type",
    "origin_openid",        "original_username",   "original_userfrom"};

// A refused verification: the error (recorded on the breaker, logged by the caller) and the
// complete reply text for the client, empty when the caller's default text is to be sent.
struct Failure {
  runtime::Error err;
  std::string Msg;
};

using VerifyResult = std::expected<Result, Failure>;

// A failure answered with the caller's default text.
inline std::unexpected<Failure> Failed(runtime::Error err) {
  return std::unexpected<Failure>(Failure{std::move(err), {}});
}
inline std::unexpected<Failure> Failed(std::string text) {
  return Failed(runtime::Error(std::move(text)));
}
// A failure answered with `msg`.
inline std::unexpected<Failure> FailWith(runtime::Error err, std::string msg) {
  return std::unexpected<Failure>(Failure{std::move(err), std::move(msg)});
}

// One outside login channel.
class Thirdpartyer {
 public:
  virtual ~Thirdpartyer() = default;
  // The adapter's section of thirdparty.yaml as YAML text. Runs at start-up only.
  virtual runtime::Status Config(const std::string& section) = 0;
  // Proves one login request. Runs concurrently in many request tasks.
  virtual boost::asio::awaitable<VerifyResult> Verify(Params& params) = 0;
};

// Observes one verification: method label, whether it failed, whole milliseconds.
using VerifyObserver = std::function<void(std::string_view method, bool failed, std::int64_t ms)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// What the registry holds: the adapter, its key and the metric method "tp_verify_" + key.
class ThirdPartyWrapper : public Thirdpartyer {
 public:
  ThirdPartyWrapper(std::shared_ptr<Thirdpartyer> adapter, std::string userFrom);

  runtime::Status Config(const std::string& section) override;
  // The adapter's Verify, its duration recorded (truncated to whole milliseconds) under
  // prometheusMethod with the error label. The reserved parameters are removed first, and
  // a success without an account name becomes the failure "empty account name"; every
  // other outcome passes through unchanged.
  boost::asio::awaitable<VerifyResult> Verify(Params& params) override;

  const std::string& userFrom() const { return userFrom_; }
  const std::string& prometheusMethod() const { return prometheusMethod_; }
  const std::shared_ptr<Thirdpartyer>& adapter() const { return adapter_; }

 private:
  std::shared_ptr<Thirdpartyer> adapter_;
  std::string userFrom_;
  std::string prometheusMethod_;
};

// Registers `adapter` under the channel key (case-sensitive) and its Config as the key's
// configuration callback; a second registration of a key replaces the first in both.
// Initialisation only: before any Get runs on another thread.
void Set(std::string_view key, std::shared_ptr<Thirdpartyer> adapter);
// The wrapper of a key, nullptr when none is registered (exact match).
std::shared_ptr<ThirdPartyWrapper> Get(std::string_view key);
// The registered keys, sorted.
std::vector<std::string> Keys();

// Tests: where the wrapper's measurements go (default: the request-duration histogram) and
// which clock it reads; nullptr restores the default. Set while no verification runs.
void SetVerifyObserverForTest(VerifyObserver observer);
void SetClockForTest(SteadyClock clock);
// Tests: empties the registry (not the configuration callbacks), while nothing reads it.
void ResetForTest();

}  // namespace thirdparty
