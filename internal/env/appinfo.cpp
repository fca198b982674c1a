/*
 * Keeps application records in memory by string key and fills them from a seed text, Redis and
 * MySQL. GetAppInfo answers from the map and reads Redis on a miss; GetAppInfoFromMysql fills in a
 * record that lacks its key or secret, with a time limit per key; two subscriber tasks refresh
 * entries when messages arrive. JSON from the seed and Redis passes through Parse and FromJSON,
 * while MySQL rows go through QueryApps. The lock covers map access only and is released before a
 * coroutine suspends. The free functions at the end forward to one cache, which StartAppInfo
 * seeds, starts and then publishes.
 */
#include "internal/env/appinfo.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

#include "configs/configs.h"
#include "internal/env/env.h"
#include "internal/env/subscriber.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/guard.h"
#include "internal/pkg/runtime/io.h"
#include "utils/ascii.h"
#include "utils/decimal.h"
#include "utils/file.h"
#include "utils/json.h"

namespace env {

namespace asio = boost::asio;
using json = nlohmann::json;
using runtime::Fail;

namespace {

constexpr std::int64_t kMysqlQueryEvery = 10;  // seconds per key
// QueryApps assigns the columns by position, so a change to this list needs the same change in its
// `out` array.
constexpr const char* kAppsQuery =
    "select product_id, app_id, channel_id, platform_id, app_key, wechat_synckey from apps "
    "where app_id = ? and channel_id = ?";

std::string_view TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "string";
  }
}

// Walks the object's members and matches each against the known fields. A value of the wrong type
// fails the whole record; a null leaves its field empty.
runtime::Result<AppInfo> FromJSON(const json& j) {
  if (!j.is_object()) {
    return Fail(
        fmt::format("json: cannot unmarshal {} into Go value of type env.AppInfo", TypeName(j)));
  }
  AppInfo a;
  struct Field {
    const char* key;
    std::string AppInfo::*member;
  };
  static constexpr Field kFields[] = {
      {"product_id", &AppInfo::ProductID}, {"app_id", &AppInfo::AppID},
      {"channel_id", &AppInfo::ChannelID}, {"platform_id", &AppInfo::PlatformID},
      {"app_key", &AppInfo::AppKey},       {"wechat_synckey", &AppInfo::AppSecret},
  };
  for (const auto& [k, v] : j.items()) {
    // An exact key wins over one that differs in letter case only.
    if (utils::EqualFoldAscii(k, "versions")) {
      // The value is dumped back to JSON, so a text keeps its quotes: "1.0" is stored with them,
      // and an object as compact JSON.
      if (k == "versions" || !j.contains("versions")) a.Versions = v.is_null() ? "" : v.dump();
      continue;
    }
    for (const auto& f : kFields) {
      // For {"APP_ID":"1","app_id":"2"} the first member is passed over because the exact key is
      // present too, so AppID becomes "2". A member passed over this way is not checked for its
      // type either.
      if (!utils::EqualFoldAscii(k, f.key) || (k != f.key && j.contains(f.key))) continue;
      if (v.is_null()) break;
      if (!v.is_string()) {
        return Fail(
            fmt::format("json: cannot unmarshal {} into Go struct field AppInfo.{} of type string",
                        TypeName(v), f.key));
      }
      a.*f.member = v.get<std::string>();
      break;
    }
  }
  return a;
}

// A decoded JSON value the way the platform's tools print it ("map[k:v ...]").
// Iterative, so a deeply nested value costs no stack.
std::string GoValue(const json& root) {
  std::string out;
  // One open array or object, with the next child to print. The pointer and the iterator refer
  // into `root`, which is not changed during the walk.
  struct Level {
    const json* node;
    json::const_iterator it;
  };
  std::vector<Level> stack;
  // Prints a scalar at once; for a container it prints only the opening and pushes a level, and
  // the loop below does the children. {"a":"x","b":[true,null]} becomes "map[a:x b:[true <nil>]]".
  auto open = [&](const json& v) {
    switch (v.type()) {
      case json::value_t::null:
        out += "<nil>";
        break;
      case json::value_t::string:
        out += v.get_ref<const std::string&>();
        break;
      case json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float:
        out += fmt::format("{}", v.get<double>());
        break;
      case json::value_t::array:
      case json::value_t::object:  // keys in order
        out += v.is_object() ? "map[" : "[";
        stack.push_back({&v, v.cbegin()});
        break;
      default:
        break;
    }
  };
  open(root);
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.it == top.node->cend()) {
      out += ']';
      stack.pop_back();
      continue;
    }
    // A space goes before every child but the first, for which the iterator still stands at the
    // beginning.
    if (top.it != top.node->cbegin()) out += ' ';
    if (top.node->is_object()) {
      out += top.it.key();
      out += ':';
    }
    const json& child = *top.it;
    // Advanced before the child is opened, because a push may move the stack's elements and leave
    // `top` dangling. `child` stays valid, as it lies in the JSON tree and not on the stack.
    ++top.it;
    open(child);  // may grow the stack: `top` is not used after this
  }
  return out;
}

// `app_id` / `channel_id` of a payload: a JSON number or a decimal text.
runtime::Result<std::int64_t> IdOf(const json& datas, const char* key) {
  // The caller has already made sure that `datas` is an object. A missing key and a value of
  // another type give the same error, with the whole payload printed in it.
  auto it = datas.find(key);
  if (it == datas.end()) return Fail("err: datas=" + GoValue(datas));
  // A fraction is cut off towards zero: 7.9 gives 7.
  if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    auto v = utils::ParseDecimal<std::int64_t>(s);
    if (!v) {
      return Fail(fmt::format(
          "strconv.Atoi: parsing \"{}\": {}", s,
          v.error() == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    }
    return *v;
  }
  return Fail("err: datas=" + GoValue(datas));
}

// Deepest nesting the peers' decoders read; deeper documents are refused before parsing, so
// no store content makes the printing or dumping below recurse without bound.
constexpr int kMaxDepth = 10000;

// Parses `text`; discarded when it is not JSON, or with `deep` set when nested too deeply.
json Parse(std::string_view text, bool& deep) {
  // A discarded result can mean two things, so `deep` tells the caller which; callers test it
  // before is_discarded().
  deep = !utils::JSONNestingAtMost(text, kMaxDepth);
  if (deep) return json(json::value_t::discarded);
  // With exceptions switched off, bad input comes back as a discarded value instead of a throw.
  return json::parse(text, nullptr, false);
}

constexpr const char* kTooDeep = "json: exceeded max depth";

std::shared_ptr<AppInfoCache>& Default() {
  // Not deleted at exit, so tasks still running then do not meet a destroyed pointer.
  static auto* p = new std::shared_ptr<AppInfoCache>();
  return *p;
}

}  // namespace

runtime::Result<AppInfo> DecodeAppInfo(std::string_view text) {
  bool deep = false;
  json j = Parse(text, deep);
  if (deep) return Fail(kTooDeep);
  if (j.is_discarded()) return Fail("invalid character in app info JSON");
  return FromJSON(j);
}

std::string Describe(const AppInfo* a) {
  if (a == nullptr) return "<nil>";
  return fmt::format("&{{ProductID:{} AppID:{} ChannelID:{} PlatformID:{}}}", a->ProductID,
                     a->AppID, a->ChannelID, a->PlatformID);
}

AppInfoCache::AppInfoCache(Deps deps) : deps_(std::move(deps)) {}

std::int64_t AppInfoCache::Now() const {
  // A clock passed in through Deps takes precedence, which lets a caller control the 10-second
  // limit on MySQL queries.
  if (deps_.nowSeconds) return deps_.nowSeconds();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes the lock itself. The mutex is not recursive, so this must not be called with mu_ held.
void AppInfoCache::Store(const std::string& key, AppInfoPtr rec) {
  std::unique_lock lock(mu_);
  appInfos_[key] = std::move(rec);
}

AppInfoPtr AppInfoCache::Cached(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = appInfos_.find(key);
  return it == appInfos_.end() ? nullptr : it->second;
}

std::size_t AppInfoCache::QueryTimesSize() const {
  std::shared_lock lock(mu_);
  return appInfosTime_.size();
}

// Tries the full key, then the part after the last dot: "app_h5.js.7_3" falls back to "7_3". Both
// tries run under one lock and so see the same state of the map.
AppInfoPtr AppInfoCache::Lookup(const std::string& key) const {
  std::shared_lock lock(mu_);
  if (auto it = appInfos_.find(key); it != appInfos_.end()) return it->second;
  auto dot = key.rfind('.');
  std::string tail = dot == std::string::npos ? key : key.substr(dot + 1);
  if (auto it = appInfos_.find(tail); it != appInfos_.end()) return it->second;
  return nullptr;
}

// The key is taken by value because the coroutine needs it again after waiting for Redis. Two
// callers that miss at the same time both read Redis, and the later store stays. A failure is not
// cached, so the next call asks again.
asio::awaitable<runtime::Result<AppInfoPtr>> AppInfoCache::GetAppInfo(std::string key) {
  if (auto found = Lookup(key)) co_return found;
  auto v = co_await deps_.appRedis->Get(key);
  if (!v) co_return Fail(v.error());
  auto rec = DecodeAppInfo(*v);
  if (!rec) co_return Fail(rec.error());
  auto p = std::make_shared<const AppInfo>(std::move(*rec));
  Store(key, p);
  co_return p;
}

asio::awaitable<runtime::Result<AppInfo>> AppInfoCache::QueryApps(std::int64_t appID,
                                                                  std::int64_t channelID) {
  std::vector<SqlValue> args{appID, channelID};
  auto rows = co_await deps_.db->Query(kAppsQuery, std::move(args));
  if (!rows) co_return Fail(rows.error());
  if (rows->rows.empty()) co_return Fail("sql: no rows in result set");
  const auto& r = rows->rows.front();
  // Targets in the column order of kAppsQuery; they point into `a`, which the loop fills in place.
  std::string* out[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  AppInfo a;
  out[0] = &a.ProductID;
  out[1] = &a.AppID;
  out[2] = &a.ChannelID;
  out[3] = &a.PlatformID;
  out[4] = &a.AppKey;
  out[5] = &a.AppSecret;
  // Bounded by both the six targets and the row's own length, so a shorter row leaves the
  // remaining fields empty.
  for (size_t i = 0; i < 6 && i < r.size(); ++i) {
    // NULL in any of the columns rejects the row: with app_key NULL, the error names index 4 and
    // "app_key".
    if (!r[i]) {
      co_return Fail(fmt::format(
          "sql: Scan error on column index {}, name \"{}\": converting NULL to string is "
          "unsupported",
          i, rows->columns[i]));
    }
    *out[i] = *r[i];
  }
  co_return a;
}

// Checks whether a query is needed and permitted, runs it, and then either caches the row as a new
// record or fills one gap in a copy of `in`. Errors are logged here and not returned, so the
// caller goes on with what it had.
asio::awaitable<AppInfoPtr> AppInfoCache::GetAppInfoFromMysql(std::string key, AppInfoPtr in,
                                                              std::uint32_t appID,
                                                              std::uint32_t channelID) {
  // A record with both key and secret is complete and costs no query.
  if (!MysqlOn() || (in && !in->AppKey.empty() && !in->AppSecret.empty())) co_return in;
  {
    // Checking and setting the time under one exclusive lock lets just one of several simultaneous
    // callers for a key go on to the query. The block ends before the query so that the lock is
    // not held while the coroutine is suspended.
    std::unique_lock lock(mu_);
    std::int64_t now = Now();
    auto it = appInfosTime_.find(key);
    // After a query at second 100, a call at 109 gets `in` back and a call at 110 queries again.
    if (it != appInfosTime_.end() && now - it->second < kMysqlQueryEvery) co_return in;
    // Runs when a new key meets a full map. Only times that no longer hold back a query are
    // erased, so the answers stay the same; if all are recent, the map grows past the limit.
    if (it == appInfosTime_.end() && appInfosTime_.size() >= deps_.queryTimesLimit) {
      std::erase_if(appInfosTime_,
                    [now](const auto& e) { return now - e.second >= kMysqlQueryEvery; });
    }
    appInfosTime_[key] = now;  // before the query: a failing one is not repeated either
  }
  logging::SDebugf("GetAppInfoFromMysql key={},AppID={}, ChannelID={}", key, appID, channelID);
  auto row = co_await QueryApps(appID, channelID);
  if (!row) {
    logging::SErrorf("GetAppInfoFromMysql err={}, key={}, appInfoIn={}", row.error().message(), key,
                     Describe(in.get()));
    co_return in;
  }
  logging::SInfof("GetAppInfoFromMysql appInfo={}", Describe(&*row));
  logging::SInfof("GetAppInfoFromMysql key={}, appInfoIn={}", key, Describe(in.get()));
  if (!in) {
    auto p = std::make_shared<const AppInfo>(std::move(*row));
    Store(key, p);
    co_return p;
  }
  // One of the two fields per completion, into a new record that takes the old
  // one's place wherever it is cached.
  auto done = std::make_shared<AppInfo>(*in);
  // With both fields empty this call fills AppKey only; AppSecret follows on a later call with the
  // new record, once the key's 10 seconds have passed.
  if (done->AppKey.empty()) {
    done->AppKey = row->AppKey;
  } else {
    done->AppSecret = row->AppSecret;
  }
  AppInfoPtr fresh = done;
  std::unique_lock lock(mu_);
  for (auto& [k, v] : appInfos_) {
    // Compares pointers, not contents: every key that shares `in` gets the new record, while an
    // entry refreshed during the query holds another pointer and is left alone.
    if (v == in) v = fresh;
  }
  co_return fresh;
}

void AppInfoCache::LoadSeed(std::string_view text) {
  if (text.empty()) return;
  bool deep = false;
  json j = Parse(text, deep);
  // Records are gathered here first and moved into the cache after the whole text has been
  // decoded, so an error in the last one still leaves the cache as it was.
  std::vector<std::pair<std::string, AppInfoPtr>> entries;
  std::string err;
  if (deep) {
    err = kTooDeep;
  } else if (j.is_discarded()) {
    err = "invalid JSON";
  } else if (!j.is_object()) {
    err = fmt::format("json: cannot unmarshal {} into Go value of type map[string]*env.AppInfo",
                      TypeName(j));
  } else {
    for (const auto& [k, v] : j.items()) {
      // A null entry is skipped without an error, and no record is stored for its key.
      if (v.is_null()) continue;
      auto rec = FromJSON(v);
      if (!rec) {
        err = rec.error().message();
        break;
      }
      entries.emplace_back(k, std::make_shared<const AppInfo>(std::move(*rec)));
    }
  }
  if (!err.empty()) {
    logging::SErrorf("load old redis data error: {}", err);
    return;
  }
  std::unique_lock lock(mu_);
  for (auto& [k, v] : entries) appInfos_[k] = std::move(v);
}

// Takes a cache key and reads it from Redis even if it is cached, which is how an announcement
// replaces an old record. On failure the old record stays in place.
asio::awaitable<runtime::Status> AppInfoCache::Fetch(std::string key) {
  auto v = co_await deps_.appRedis->Get(key);
  if (!v) co_return Fail(v.error());
  auto rec = DecodeAppInfo(*v);
  if (!rec) co_return Fail(rec.error());
  Store(key, std::make_shared<const AppInfo>(std::move(*rec)));
  co_return runtime::Ok();
}

// Needs a database handle, which Start ensures by subscribing to this channel only when MySQL is
// on. Unlike GetAppInfoFromMysql, it queries for each valid message, without the time limit per
// key.
asio::awaitable<runtime::Status> AppInfoCache::FetchMysqlData(std::string payload) {
  logging::SDebugf("fetchMysqlData data={}", payload);
  bool deep = false;
  json datas = Parse(payload, deep);
  if (deep) co_return Fail(kTooDeep);
  if (datas.is_discarded()) co_return Fail("invalid JSON payload");
  if (!datas.is_object()) {
    co_return Fail(
        fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                    TypeName(datas)));
  }
  auto appID = IdOf(datas, "app_id");
  if (!appID) co_return Fail(appID.error());
  auto channelID = IdOf(datas, "channel_id");
  if (!channelID) co_return Fail(channelID.error());
  auto row = co_await QueryApps(*appID, *channelID);
  if (!row) {
    logging::SErrorf("GetAppInfoFromMysql2 err={}, AppID={}, ChannelID={}", row.error().message(),
                     *appID, *channelID);
    // The failure has just been logged with its ids; returning Ok keeps the subscriber's handler
    // from logging it a second time.
    co_return runtime::Ok();
  }
  logging::SInfof("GetAppInfoFromMysql appInfo={}", Describe(&*row));
  auto p = std::make_shared<const AppInfo>(std::move(*row));
  std::unique_lock lock(mu_);
  for (const char* form : {"app.{}_{}", "app_h5.js.{}_{}", "app.js.{}_{}"}) {
    // For app 7 and channel 3 this sets "app.7_3", "app_h5.js.7_3" and "app.js.7_3". All three
    // share one record, so a later completion from MySQL has to replace it under each key.
    appInfos_[fmt::format(fmt::runtime(form), *appID, *channelID)] = p;
  }
  co_return runtime::Ok();
}

void AppInfoCache::Start(asio::any_io_executor ex, std::chrono::milliseconds pause) {
  // Requires that the cache is owned by a shared_ptr. The handlers hold it weakly, so a subscriber
  // does not keep the cache alive; each one locks it for the length of a message and does nothing
  // once it is gone.
  std::weak_ptr<AppInfoCache> weak = weak_from_this();
  auto sub = deps_.appRedis->Subscribe({"updateappinfo"});
  // Kept so that Stop can close the subscription.
  subs_.push_back(sub);
  auto onInfo = [weak](redis::Message m) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto st = co_await self->Fetch(std::move(m.payload));
    if (!st) logging::SErrorf("fetch app info error: {}", st.error().message());
  };
  auto onInfoError = [](const std::string& e) {
    logging::SErrorf("subscribe app info error: {}", e);
  };
  runtime::Spawn(ex, RunSubscriber(sub, onInfoError, onInfo, pause), "app info subscriber");
  if (!MysqlOn()) return;
  auto sub2 = deps_.appRedis->Subscribe({"runtime_check_config"});
  subs_.push_back(sub2);
  auto onCheck = [weak](redis::Message m) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto st = co_await self->FetchMysqlData(std::move(m.payload));
    if (!st) logging::SErrorf("fetch2 app info error: {}", st.error().message());
  };
  auto onCheckError = [](const std::string& e) {
    logging::SErrorf("subscribe2 app info error: {}", e);
  };
  runtime::Spawn(ex, RunSubscriber(sub2, onCheckError, onCheck, pause), "app info subscriber 2");
}

// Closes the subscriptions but does not wait for a handler that is still running.
void AppInfoCache::Stop() {
  for (auto& s : subs_) s->Close();
}

void StartAppInfo() {
  AppInfoCache::Deps deps;
  deps.appRedis = GetWechatAppInfoRedisConn();
  deps.db = GetSqlDB();
  deps.brandID = configs::Get().Brand.ID;
  auto cache = std::make_shared<AppInfoCache>(std::move(deps));
  // Seeded before the subscribers start, so an announced record replaces the seed's and not the
  // other way round.
  cache->LoadSeed(utils::ReadConfFile("Redis8Old.json"));
  cache->Start(runtime::Io().executor());
  Default() = std::move(cache);
}

asio::awaitable<runtime::Result<AppInfoPtr>> GetAppInfo(std::string key) {
  // Copying the pointer keeps the cache alive while this coroutine waits.
  auto cache = Default();
  if (!cache) co_return Fail("app info cache is not started");
  co_return co_await cache->GetAppInfo(std::move(key));
}

AppInfoPtr LookupAppInfo(const std::string& key) {
  auto cache = Default();
  return cache ? cache->Lookup(key) : nullptr;
}

asio::awaitable<AppInfoPtr> GetAppInfoFromMysql(std::string key, AppInfoPtr in, std::uint32_t appID,
                                                std::uint32_t channelID) {
  auto cache = Default();
  // Before the cache is started the caller's record comes back unchanged, the same answer as when
  // no query is due.
  if (!cache) co_return in;
  co_return co_await cache->GetAppInfoFromMysql(std::move(key), std::move(in), appID, channelID);
}

}  // namespace env
