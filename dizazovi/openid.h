// OpenID data of the Tessim SDK: a small JSON record naming a player of an application and
// channel, sealed under that application's key (see aes.h), and the process-wide key table.
//
// The key table is filled at start-up (Init), by the virtual login data's fall-back and by
// the SDK-envelope logins; entries are added or replaced, never removed. It is guarded by one
// reader-writer lock; lookups run beside additions from any task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "dizazovi/aes.h"
#include "internal/pkg/runtime/error.h"

namespace dizazovi {

// Error texts.
inline constexpr std::string_view ErrInvalidOpenID = "invalid openid";
inline constexpr std::string_view ErrInvalidAppID = "invalid appid";
inline constexpr std::string_view ErrAppKeyNotExistx = "appkey not exists";
inline constexpr std::string_view ErrInvalidType = "invalid type";

// SDK settings (YAML and JSON keys equal). Only AppKeys is used by this server.
struct Config {
  std::string APIDomain;  // "api_domain"
  // "appkeys": application id -> channel id -> key (its bytes are the AES key).
  std::map<std::string, std::map<std::string, std::string>> AppKeys;
  std::string CPKey;       // "cpkey"
  std::uint32_t CPID = 0;  // "cpid"
};

struct OpenIDData {
  std::string TraceID;         // "traceid"
  std::string AppID;           // "appid"
  std::string ChannelID;       // "channelid"
  std::string Method;          // "method"
  std::string OpenID;          // "openid"
  std::string Ext;             // "ext"
  std::string TokenID;         // "tokenid"
  std::int64_t Timestamp = 0;  // "ts": milliseconds since the Unix epoch

  friend bool operator==(const OpenIDData&, const OpenIDData&) = default;
};

// The record as JSON: keys in field order, empty and zero values left out, "<", ">", "&",
// U+2028 and U+2029 written as \u escapes, invalid UTF-8 as U+FFFD.
std::string MarshalOpenIDData(const OpenIDData& d);
// Reads a JSON object into a record: keys matched without regard to letter case, other keys
// and nulls ignored, a value of another type is an error.
runtime::Result<OpenIDData> UnmarshalOpenIDData(std::string_view json);

// Keeps `conf` and enters every key of conf.AppKeys (the table is not emptied first). The
// first bad key ends the load with "invalid appkey(appid=A, channelid=C): <cause>"; keys
// entered before it stay.
runtime::Status Init(Config conf);
// Enters (or replaces) the key of an application and channel; a bad key size is an error
// and leaves the table unchanged.
runtime::Status AddAESKey(std::string_view appID, std::string_view channelID, std::string_view key);
// The key of an application and channel, nullptr when there is none.
std::shared_ptr<const AESData> GetAESKey(std::string_view appID, std::string_view channelID);

// Seals a record of the six texts and the current time under the table's key of appID and
// channelID ("appkey not exists" without one).
runtime::Result<std::string> EncryptOpenIDData(std::string_view traceID, std::string_view appID,
                                               std::string_view channelID, std::string_view method,
                                               std::string_view openID, std::string_view ext);
runtime::Result<std::string> EncryptOpenIDDataWithKey(const AESData& key, std::string_view traceID,
                                                      std::string_view appID,
                                                      std::string_view channelID,
                                                      std::string_view method,
                                                      std::string_view openID,
                                                      std::string_view ext);
// Opens sealed text. Every refusal of the text itself (base64, length, padding, JSON) is the
// one error "invalid openid", so a caller learns nothing about which step failed.
runtime::Result<OpenIDData> DecryptOpenIDData(std::string_view appID, std::string_view channelID,
                                              std::string_view openIDCipherText);
runtime::Result<OpenIDData> DecryptOpenIDDataWithKey(const AESData& key,
                                                     std::string_view openIDCipherText);

// The login data of a reply: EncryptOpenIDData(traceID, appID, channelID, "virtual", "", userID).
runtime::Result<std::string> GenerateVirtualLoginData(std::string_view traceID,
                                                      std::string_view appID,
                                                      std::string_view channelID,
                                                      std::string_view userID);

// The clock of the record time stamps (milliseconds since the epoch); tests fix it.
using MillisClock = std::int64_t (*)();
void SetClockForTest(MillisClock clock);  // nullptr: the system clock

}  // namespace dizazovi
