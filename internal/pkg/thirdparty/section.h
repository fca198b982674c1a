// Decoding of an adapter's section of thirdparty.yaml into its configuration record.
//
//   struct EntityApp { std::int32_t AppID = 0; std::string Secret; };
//   struct Conf { std::string VerifyURL; std::map<std::uint32_t, EntityApp> Apps; } c;
//   auto st = DecodeSection(section, "bilibili", {
//       {"verify_url", &c.VerifyURL},
//       AppMap("apps", &c.Apps, [](EntityApp& a) -> SectionFields {
//         return {{"app_id", &a.AppID}, {"secret", &a.Secret}};
//       })});
//
// Keys are exact; unknown keys are ignored; absent keys and nulls leave the field as it was
// (adapters decode into a fresh record, so that is zero); a map that is present starts
// empty. Application maps are keyed by an application id, written 1001 or "1001"; maps
// with channel keys also take "1001-7" (application and channel). Errors name the section,
// the line and the key path, never a value (sections hold secrets).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/pkg/runtime/error.h"

namespace thirdparty {

struct SectionField;
using SectionFields = std::vector<SectionField>;

// Makes the entry of one map key and gives its fields; `channel` is set for "A-C" keys.
using EntryFn =
    std::function<SectionFields(std::uint32_t app, std::optional<std::uint32_t> channel)>;
struct AppMapSpec {
  bool channelKeys = false;
  std::function<void()> clear;
  EntryFn entry;
};

// Makes the entry of one text key and gives its fields.
struct NamedMapSpec {
  std::function<void()> clear;
  std::function<SectionFields(const std::string& name)> entry;
};

struct SectionField {
  using Target =
      std::variant<std::string*, bool*, std::int32_t*, std::int64_t*, std::uint32_t*,
                   std::uint64_t*, double*, std::vector<std::string>*,
                   std::map<std::string, std::string>*, SectionFields, AppMapSpec, NamedMapSpec>;

  SectionField(std::string_view k, std::string* p) : key(k), target(p) {}
  SectionField(std::string_view k, bool* p) : key(k), target(p) {}
  SectionField(std::string_view k, std::int32_t* p) : key(k), target(p) {}
  SectionField(std::string_view k, std::int64_t* p) : key(k), target(p) {}
  SectionField(std::string_view k, std::uint32_t* p) : key(k), target(p) {}
  SectionField(std::string_view k, std::uint64_t* p) : key(k), target(p) {}
  SectionField(std::string_view k, double* p) : key(k), target(p) {}
  SectionField(std::string_view k, std::vector<std::string>* p) : key(k), target(p) {}
  // Any text keys to text values.
  SectionField(std::string_view k, std::map<std::string, std::string>* p) : key(k), target(p) {}
  // A nested mapping read with its own fields.
  SectionField(std::string_view k, SectionFields nested) : key(k), target(std::move(nested)) {}
  SectionField(std::string_view k, AppMapSpec spec) : key(k), target(std::move(spec)) {}
  SectionField(std::string_view k, NamedMapSpec spec) : key(k), target(std::move(spec)) {}

  // "" reads the node itself (the value of a map entry that is a scalar).
  std::string key;
  Target target;
};

// An application map keyed by application id: 1001 or "1001".
template <class T, class Fields>
SectionField AppMap(std::string_view key, std::map<std::uint32_t, T>* out, Fields fields) {
  return SectionField(key, AppMapSpec{false, [out] { out->clear(); },
                                      [out, fields](std::uint32_t app,
                                                    std::optional<std::uint32_t>) {
                                        return SectionFields(fields((*out)[app]));
                                      }});
}
// An application map keyed "1001" or "1001-7" (kept in that canonical form); see FindAppChan.
template <class T, class Fields>
SectionField AppChanMap(std::string_view key, std::map<std::string, T>* out, Fields fields) {
  return SectionField(
      key, AppMapSpec{true, [out] { out->clear(); },
                      [out, fields](std::uint32_t app, std::optional<std::uint32_t> ch) {
                        std::string k = std::to_string(app);
                        if (ch) k += "-" + std::to_string(*ch);
                        return SectionFields(fields((*out)[k]));
                      }});
}

// A map of records keyed by any text (entry names).
template <class T, class Fields>
SectionField NamedMap(std::string_view key, std::map<std::string, T>* out, Fields fields) {
  return SectionField(key, NamedMapSpec{[out] { out->clear(); },
                                        [out, fields](const std::string& name) {
                                          return SectionFields(fields((*out)[name]));
                                        }});
}

// Decodes the YAML text of section `name` (empty or null: nothing changes).
runtime::Status DecodeSection(std::string_view text, std::string_view name,
                              const SectionFields& fields);

// The entry of an application, nullptr when it has none.
template <class T>
const T* FindApp(const std::map<std::uint32_t, T>& apps, std::uint32_t appID) {
  auto it = apps.find(appID);
  return it == apps.end() ? nullptr : &it->second;
}
// The entry "A-C" of application A and channel C, else the entry "A", else nullptr.
template <class T>
const T* FindAppChan(const std::map<std::string, T>& apps, std::uint32_t appID,
                     std::uint32_t channelID) {
  auto it = apps.find(std::to_string(appID) + "-" + std::to_string(channelID));
  if (it == apps.end()) it = apps.find(std::to_string(appID));
  return it == apps.end() ? nullptr : &it->second;
}

}  // namespace thirdparty
