/*
 * Turns an OpenIDData record into sealed text and back: the record becomes JSON, which is
 * encrypted and Base64-encoded, and opening runs the same steps in reverse. The functions that
 * take an application and channel look the key up in a process-wide table and hand over to the
 * WithKey variants, so AddAESKey or Init has to enter the key first. The table sits behind a
 * reader-writer lock, while the current settings and the test clock are atomics.
 */
#include "dizazovi/openid.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>

#include "internal/pkg/runtime/utf8.h"
#include "utils/ascii.h"
#include "utils/json.h"

namespace dizazovi {
namespace {

using ordered_json = nlohmann::ordered_json;

// Keys are shared pointers to const data, so a lookup can hand one out and drop the lock.
// Replacing an entry leaves work in progress with the key it started with.
struct KeyTable {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const AESData>> keys;
};

KeyTable& Keys() {
  static KeyTable* t = new KeyTable();  // lives until exit; used from any task
  return *t;
}

// Holds a null pointer until Init first stores the settings.
std::atomic<std::shared_ptr<const Config>>& CurrentConfig() {
  static auto* c = new std::atomic<std::shared_ptr<const Config>>();
  return *c;
}

std::atomic<MillisClock> clockForTest{nullptr};

// The override is loaded once into c, so a SetClockForTest(nullptr) from another thread cannot
// make it null between the test and the call.
std::int64_t NowMillis() {
  if (auto c = clockForTest.load()) return c();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string GetKey(std::string_view appID, std::string_view channelID) {
  std::string k(appID);
  k += '_';
  k += channelID;
  return k;
}

runtime::Error InvalidOpenID() { return runtime::Error(ErrInvalidOpenID); }

}  // namespace

std::string MarshalOpenIDData(const OpenIDData& d) {
  std::string out = "{";
  // out starts as "{", so a size above 1 means that a member has been written and a comma is due.
  // With only Ext set to "9" the result is {"ext":"9"}.
  auto field = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    if (out.size() > 1) out += ',';
    utils::AppendJSONString(out, key);
    out += ':';
    utils::AppendJSONString(out, v);
  };
  field("traceid", d.TraceID);
  field("appid", d.AppID);
  field("channelid", d.ChannelID);
  field("method", d.Method);
  field("openid", d.OpenID);
  field("ext", d.Ext);
  field("tokenid", d.TokenID);
  // Only zero counts as unset; a negative time is written.
  if (d.Timestamp != 0) {
    if (out.size() > 1) out += ',';
    out += "\"ts\":";
    out += std::to_string(d.Timestamp);
  }
  out += '}';
  return out;
}

runtime::Result<OpenIDData> UnmarshalOpenIDData(std::string_view json) {
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw. The
  // ordered type keeps members in document order, where the default one would sort them by key;
  // that order decides which of two spellings of a key is written last.
  ordered_json doc = ordered_json::parse(json, nullptr, false);
  if (doc.is_discarded()) return runtime::Fail("json: invalid document");
  OpenIDData d;
  // A document that is just null reads as an empty record, not as an error.
  if (doc.is_null()) return d;
  if (!doc.is_object()) return runtime::Fail("json: not an object");
  struct Text {
    std::string_view key;
    std::string* field;
  };
  const Text texts[] = {{"traceid", &d.TraceID}, {"appid", &d.AppID},   {"channelid", &d.ChannelID},
                        {"method", &d.Method},   {"openid", &d.OpenID}, {"ext", &d.Ext},
                        {"tokenid", &d.TokenID}};
  for (const auto& [key, value] : doc.items()) {
    // Skipped ahead of the type checks, so a null is no error and leaves the field at the value it
    // already has.
    if (value.is_null()) continue;
    if (utils::EqualFoldAscii(key, "ts")) {
      // The parser stores non-negative integers as unsigned, and is_number_integer is true for
      // both kinds. So -1 takes this branch, 12 takes the next one after a check against the int64
      // maximum, and 1.5 or 9223372036854775808 ends in the error.
      if (value.is_number_integer() && !value.is_number_unsigned()) {
        d.Timestamp = value.get<std::int64_t>();
      } else if (value.is_number_unsigned() &&
                 value.get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        d.Timestamp = static_cast<std::int64_t>(value.get<std::uint64_t>());
      } else {
        return runtime::Fail("json: ts is not an int64");
      }
      continue;
    }
    for (const auto& t : texts) {
      if (!utils::EqualFoldAscii(key, t.key)) continue;
      // The message gives the table's spelling of the key, not the one found in the document.
      if (!value.is_string()) return runtime::Fail(fmt::format("json: {} is not a string", t.key));
      *t.field = value.get<std::string>();
      break;
    }
  }
  return d;
}

runtime::Status AddAESKey(std::string_view appID, std::string_view channelID,
                          std::string_view key) {
  // The key is built before the lock is taken, so a bad size returns with the table untouched and
  // lookups do not wait for this work.
  auto data = NewAESData(key);
  if (!data) return runtime::Fail(data.error());
  auto& t = Keys();
  std::unique_lock lock(t.mu);
  t.keys[GetKey(appID, channelID)] = std::move(*data);
  return runtime::Ok();
}

std::shared_ptr<const AESData> GetAESKey(std::string_view appID, std::string_view channelID) {
  auto& t = Keys();
  const std::string k = GetKey(appID, channelID);
  std::shared_lock lock(t.mu);
  auto it = t.keys.find(k);
  // The pointer is copied while the shared lock is still held, so the caller's key outlives a
  // later replacement of the entry.
  return it == t.keys.end() ? nullptr : it->second;
}

runtime::Status Init(Config conf) {
  auto kept = std::make_shared<const Config>(std::move(conf));
  // Stored before the keys are checked, so these settings stay current even when a bad key ends
  // the load. The loops read through kept, which holds the settings alive if another Init replaces
  // them meanwhile.
  CurrentConfig().store(kept);
  for (const auto& [appID, channels] : kept->AppKeys) {
    for (const auto& [channelID, key] : channels) {
      if (auto st = AddAESKey(appID, channelID, key); !st) {
        return runtime::Fail(fmt::format("invalid appkey(appid={}, channelid={}): {}", appID,
                                         channelID, st.error().message()));
      }
    }
  }
  return runtime::Ok();
}

runtime::Result<std::string> EncryptOpenIDDataWithKey(const AESData& key, std::string_view traceID,
                                                      std::string_view appID,
                                                      std::string_view channelID,
                                                      std::string_view method,
                                                      std::string_view openID,
                                                      std::string_view ext) {
  // TokenID is not set here, so it stays empty and the JSON has no "tokenid".
  OpenIDData d{.TraceID = std::string(traceID),
               .AppID = std::string(appID),
               .ChannelID = std::string(channelID),
               .Method = std::string(method),
               .OpenID = std::string(openID),
               .Ext = std::string(ext),
               .Timestamp = NowMillis()};
  return AesEncryptBase64String(MarshalOpenIDData(d), key);
}

runtime::Result<std::string> EncryptOpenIDData(std::string_view traceID, std::string_view appID,
                                               std::string_view channelID, std::string_view method,
                                               std::string_view openID, std::string_view ext) {
  auto key = GetAESKey(appID, channelID);
  if (!key) return runtime::Fail(std::string(ErrAppKeyNotExistx));
  return EncryptOpenIDDataWithKey(*key, traceID, appID, channelID, method, openID, ext);
}

runtime::Result<OpenIDData> DecryptOpenIDDataWithKey(const AESData& key,
                                                     std::string_view openIDCipherText) {
  std::string plain = AesDecryptBase64String(openIDCipherText, key);
  // An empty string is how a failed decryption shows. A sealed empty text looks the same and is
  // refused too.
  if (plain.empty()) return runtime::Fail(InvalidOpenID());
  auto d = UnmarshalOpenIDData(plain);
  // The decrypted bytes and the parser's view of them stay here.
  std::fill(plain.begin(), plain.end(), '\0');
  // Tested only after the fill, so that a text the parser refused goes through it as well. The
  // parser's own message is dropped for the common one.
  if (!d) return runtime::Fail(InvalidOpenID());
  return d;
}

runtime::Result<OpenIDData> DecryptOpenIDData(std::string_view appID, std::string_view channelID,
                                              std::string_view openIDCipherText) {
  auto key = GetAESKey(appID, channelID);
  if (!key) return runtime::Fail(std::string(ErrAppKeyNotExistx));
  return DecryptOpenIDDataWithKey(*key, openIDCipherText);
}

runtime::Result<std::string> GenerateVirtualLoginData(std::string_view traceID,
                                                      std::string_view appID,
                                                      std::string_view channelID,
                                                      std::string_view userID) {
  // The user id travels in ext and the open id is empty, so user "100234" gives "ext":"100234" and
  // no "openid" member.
  return EncryptOpenIDData(traceID, appID, channelID, "virtual", "", userID);
}

void SetClockForTest(MillisClock clock) { clockForTest.store(clock); }

}  // namespace dizazovi
