/*
 * Logs a player in by opening the sealed openid of the request and checking that it was meant for
 * this application and channel. Config turns the section into the SDK's key table, but Verify
 * takes its key from the application-info records instead. It keeps the resulting cipher in keys_,
 * which Config empties; mu_ guards both uses. Verify goes from the openid to the key, the cipher,
 * the opened data and its ids, and the first step that fails ends in Refuse, which pairs the error
 * with a client message.
 */
#include "internal/thirdparty/tessim/tessim.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <mutex>
#include <optional>

#include "dizazovi/openid.h"
#include "internal/const/const.h"
#include "internal/pkg/thirdparty/stores.h"

namespace thirdparty::tessim {
namespace {

// The section's map. Errors name the place, never a value (the values are keys).
runtime::Result<std::map<std::string, std::map<std::string, std::string>>> ParseSection(
    const std::string& text) {
  std::map<std::string, std::map<std::string, std::string>> out;
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return runtime::Fail(
        fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  // An empty section is valid and gives an empty map, so it clears the cache without being an
  // error.
  if (!root || root.IsNull()) return out;
  if (!root.IsMap()) return runtime::Fail("yaml: tessim must be a map of application ids");
  for (const auto& app : root) {
    const std::string appID = app.first.Scalar();
    // An application without a value is left out entirely, whereas a channel without one is kept
    // with an empty key for the SDK to judge.
    if (app.second.IsNull()) continue;
    if (!app.second.IsMap()) {
      return runtime::Fail(fmt::format("yaml: tessim.{} must be a map of channel ids", appID));
    }
    auto& channels = out[appID];
    for (const auto& ch : app.second) {
      const std::string channelID = ch.first.Scalar();
      if (!ch.second.IsScalar() && !ch.second.IsNull()) {
        return runtime::Fail(fmt::format("yaml: tessim.{}.{} must be a text", appID, channelID));
      }
      channels[channelID] = ch.second.IsNull() ? std::string() : ch.second.Scalar();
    }
  }
  return out;
}

std::unexpected<Failure> Refuse(std::string_view code, runtime::Error err) {
  // The message must be built first, because err is moved away on the next line.
  std::string msg = consts::ClientErrorRet(code, err);
  return FailWith(std::move(err), std::move(msg));
}

}  // namespace

runtime::Status Tessim::Config(const std::string& section) {
  {
    // The cache is emptied before the section is parsed, so this happens even when the section is
    // then rejected.
    std::unique_lock lock(mu_);
    keys_.clear();
  }
  auto appKeys = ParseSection(section);
  if (!appKeys) return runtime::Fail(appKeys.error());
  dizazovi::Config conf;
  conf.AppKeys = std::move(*appKeys);
  return dizazovi::Init(std::move(conf));
}

std::shared_ptr<const dizazovi::AESData> Tessim::Cached(const std::string& key) const {
  std::shared_lock lock(mu_);
  // The caller shares ownership of the cipher, so a Config that clears the map meanwhile does not
  // take it away.
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : it->second;
}

void Tessim::Store(const std::string& key, std::shared_ptr<const dizazovi::AESData> aes) {
  std::unique_lock lock(mu_);
  keys_[key] = std::move(aes);
}

boost::asio::awaitable<VerifyResult> Tessim::Verify(Params& params) {
  const std::string openid = params.Get("openid");
  if (openid.empty()) co_return Refuse("EC_TESSIM_PARAMS", runtime::Error("empty openid"));

  const std::uint32_t appID = params.NodeContext.AppID;
  const std::uint32_t channelID = params.NodeContext.ChannelID;
  const std::string cacheKey = fmt::format("app.{}_{}", appID, channelID);
  auto aes = Cached(cacheKey);
  if (!aes) {
    // The first lookup's error is kept while MySQL is tried. If that gives no record or no key
    // either, the refusal reports the original cause, for example "redis: nil".
    std::optional<runtime::Error> lookupErr;
    std::shared_ptr<AppInfo> info;
    auto found = co_await GetAppInfo(cacheKey);
    if (!found) {
      lookupErr = found.error();
      info = co_await GetAppInfoFromMysql(cacheKey, nullptr, appID, channelID);
      if (!info) co_return Refuse("EC_TESSIM_PARAMS(APP)", *lookupErr);
    } else {
      info = co_await GetAppInfoFromMysql(cacheKey, *found, appID, channelID);
    }
    const std::string appKey = info ? info->AppKey : std::string();
    if (appKey.empty()) {
      co_return Refuse("EC_TESSIM_APPKEY(EMPTY)",
                       lookupErr.value_or(runtime::Error("empty appkey of " + cacheKey)));
    }
    auto made = dizazovi::NewAESData(appKey);
    if (!made) co_return Refuse("EC_TESSIM_PARAMS(KEY)", made.error());
    aes = *made;
    // Reached only with a key the SDK accepted, so an empty or wrongly sized key is looked up anew
    // on the next request.
    Store(cacheKey, aes);
  }

  auto data = dizazovi::DecryptOpenIDDataWithKey(*aes, openid);
  if (!data) {
    co_return Refuse("EC_TESSIM_PARAMS",
                     runtime::Error("illegal openid: " + data.error().message()));
  }
  // Data sealed for another application or channel that shares the key is no proof here;
  // the refusal reads as for any unopenable text.
  if ((!data->AppID.empty() && data->AppID != std::to_string(appID)) ||
      (!data->ChannelID.empty() && data->ChannelID != std::to_string(channelID))) {
    co_return Refuse("EC_TESSIM_PARAMS", runtime::Error("illegal openid: invalid openid"));
  }
  // Login replies carry data sealed with an empty openid under the same key: replayed as
  // an openid it must not log in as the account "".
  if (data->OpenID.empty()) {
    co_return Refuse("EC_TESSIM_PARAMS", runtime::Error("illegal openid: empty openid"));
  }
  Result r;
  // The account name is the opened id, while OpenID keeps the sealed text as it arrived.
  r.UserName = data->OpenID;
  r.OpenID = openid;
  r.AvatarURL = params.Get("avatarurl");
  r.NickName = params.Get("nickname");
  co_return r;
}

void Register() { Set(kKey, std::make_shared<Tessim>()); }

}  // namespace thirdparty::tessim
