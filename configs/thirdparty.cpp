// thirdparty.yaml: the channel tables and the hand-over of each section to its callbacks.
#include "configs/thirdparty.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>

#include "configs/internal.h"
#include "configs/yamlread.h"
#include "internal/pkg/log/log.h"
#include "utils/file.h"
#include "utils/trim.h"

namespace configs {
namespace {

// Keeps the channel tables of the process in one shared Tables object and loads them from YAML
// text. Callbacks must be registered first, through AddConfigCallback and AddConfigCallback2.
// InitThirdParty then reads the file, and InitThirdPartyText fills the userfrom numbers and id
// sets before it hands sections to their callbacks, which may therefore look things up in those
// tables. GetUserFrom and IsUserfromId read the same object later. No lock guards it, so loading
// and registering must not run alongside lookups on other threads.
struct Tables {
  std::map<std::string, std::uint16_t, std::less<>> userfromMap;
  std::map<std::string, IdSet, std::less<>> userfromIdMap;
  std::map<std::string, ConfigCallback, std::less<>> configCallbackMap;
  std::map<std::string, ConfigCallback, std::less<>> configCallbackMap2;
};

// Filled at initialisation and start-up, read-only afterwards.
Tables& T() {
  // Built on the first call, so registrations during static initialisation find it ready, and
  // never deleted, so it also outlives the static destructors.
  static Tables* t = new Tables();
  return *t;
}

// The views point into s, whose text must outlive them. Empty input gives one empty piece, and a
// trailing separator adds an empty piece at the end.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

// The kind of a YAML value, named as the generic decoder of the original file format does.
std::string_view KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "map[string]interface {}";
    case YAML::NodeType::Sequence:
      return "[]interface {}";
    case YAML::NodeType::Scalar:
      return "string";
    default:
      return "<nil>";
  }
}

// For 1-5,8 the range 1 to 5 and the single id 8 join the key's set. An item such as 5-1, 1-2-3 or
// an empty one is logged and skipped, and the rest still counts.
void ParseUserfromIds(const std::string& key, std::string_view text) {
  for (std::string_view item : Split(text, ',')) {
    auto parts = Split(item, '-');
    std::uint32_t a = 0, b = 0;
    bool ok = false;
    if (parts.size() == 1) {
      ok = UserfromIdStrToInt(parts[0], a);
      if (ok) AddUserfromId(key, a);
    } else if (parts.size() == 2) {
      ok = UserfromIdStrToInt(parts[0], a) && UserfromIdStrToInt(parts[1], b) && b >= a;
      if (ok) T().userfromIdMap[key].Add(a, b);
    }
    if (!ok) logging::SWarnf("continue userfromid={}", item);
  }
}

std::string IdTableText() {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, set] : T().userfromIdMap) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + set.String();
  }
  return out + "]";
}

// Hands one section to one callback; false when the key is done (the second is skipped).
bool RunCallback(const std::string& key, const YAML::Node& section, const ConfigCallback& cb) {
  YAML::Emitter e;
  // The callback gets text and not a node, so the section is written out as YAML again. The
  // emitter owns that text and must live until the callback is done.
  e << section;
  if (!e.good()) {
    logging::Error("init_third_party error yaml marshal",
                   {{"key", key}, {"error", e.GetLastError()}});
    return false;
  }
  runtime::Status st;
  try {
    st = cb(e.c_str());
  } catch (const std::exception& ex) {
    // An adapter that throws on its section (a YAML conversion, say) has refused it.
    st = runtime::Fail(ex.what());
  }
  if (!st) {
    logging::Error("init_third_party error config",
                   {{"key", key}, {"error", st.error().message()}});
    return false;
  }
  logging::Info("init_third_party one success", {{"key", key}});
  return true;
}

}  // namespace

// Keeps the intervals sorted, with a gap between neighbours. Adding 4-6 to 1-3 and 7-9 gives 1-9,
// as touching ranges merge too. Callers must pass lo <= hi.
void IdSet::Add(std::uint32_t lo, std::uint32_t hi) {
  auto& v = intervals_;
  // First interval that could touch [lo, hi]: its end + 1 >= lo.
  auto it = std::lower_bound(v.begin(), v.end(), lo, [](const auto& iv, std::uint32_t x) {
    return static_cast<std::uint64_t>(iv.second) + 1 < x;
  });
  auto last = it;
  std::uint32_t nlo = lo, nhi = hi;
  // Widened to 64 bits because hi + 1 would wrap to 0 at UINT32_MAX.
  while (last != v.end() &&
         static_cast<std::uint64_t>(last->first) <= static_cast<std::uint64_t>(hi) + 1) {
    nlo = std::min(nlo, last->first);
    nhi = std::max(nhi, last->second);
    ++last;
  }
  // erase returns the place behind the removed run, so inserting there keeps the order, also when
  // nothing was removed.
  it = v.erase(it, last);
  v.insert(it, {nlo, nhi});
}

bool IdSet::Contains(std::uint32_t id) const {
  // Finds the first interval that starts above id; the one before it is the only candidate, which
  // relies on the order kept by Add.
  auto it = std::upper_bound(intervals_.begin(), intervals_.end(), id,
                             [](std::uint32_t x, const auto& iv) { return x < iv.first; });
  if (it == intervals_.begin()) return false;
  --it;
  return id <= it->second;
}

std::string IdSet::String() const {
  std::string out = "[";
  for (std::size_t i = 0; i < intervals_.size(); ++i) {
    if (i) out += ' ';
    const auto& [lo, hi] = intervals_[i];
    out += std::to_string(lo);
    if (hi != lo) out += "-" + std::to_string(hi);
  }
  return out + "]";
}

bool UserfromIdStrToInt(std::string_view idStr, std::uint32_t& id) {
  std::string_view s = utils::TrimSet(idStr, utils::kBlanks);
  // Ten digits suffice for UINT32_MAX and keep stoull from throwing; 4294967296 gets past this
  // test and is refused below. id is left alone on failure.
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  std::uint64_t v = std::stoull(std::string(s));
  if (v > UINT32_MAX) return false;
  id = static_cast<std::uint32_t>(v);
  return true;
}

void AddUserfromId(std::string_view userfrom, std::uint32_t id) {
  auto& m = T().userfromIdMap;
  auto it = m.find(userfrom);
  if (it == m.end()) it = m.emplace(std::string(userfrom), IdSet{}).first;
  it->second.Add(id, id);
}

// A second registration under the same key replaces the first without notice.
void AddConfigCallback(std::string_view userfrom, ConfigCallback cb) {
  T().configCallbackMap.insert_or_assign(std::string(userfrom), std::move(cb));
}

void AddConfigCallback2(std::string_view userfrom, ConfigCallback cb) {
  T().configCallbackMap2.insert_or_assign(std::string(userfrom), std::move(cb));
}

std::vector<std::string> ConfigCallbackKeys() {
  std::vector<std::string> keys;
  for (const auto& [k, cb] : T().configCallbackMap) keys.push_back(k);
  return keys;
}

std::uint16_t GetUserFrom(std::string_view name) {
  const auto& m = T().userfromMap;
  auto it = m.find(name);
  // 0 also answers for an unknown name, so a channel configured as 0 cannot be told from an absent
  // one.
  return it == m.end() ? 0 : it->second;
}

bool IsUserfromId(std::string_view userfrom, std::uint32_t id) {
  const auto& m = T().userfromIdMap;
  auto it = m.find(userfrom);
  return it != m.end() && it->second.Contains(id);
}

runtime::Status InitThirdParty(std::string_view file) {
  std::string path = utils::GetConfPath(file);
  logging::SInfof("filePath={}", path);
  return InitThirdPartyText(utils::ReadTextFile(path), path);
}

runtime::Status InitThirdPartyText(std::string_view yamlText, std::string_view fileName) {
  std::string file(fileName);
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yamlText));
  } catch (const YAML::Exception& e) {
    return runtime::Fail(file + ": " + e.what());
  }
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
    return runtime::Fail(file + ": expected a mapping of channel keys");
  }

  std::vector<std::pair<std::string, YAML::Node>> sections;
  if (root.IsMap()) {
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) return runtime::Fail(file + ": a top-level key is not a text");
      sections.emplace_back(kv.first.Scalar(), kv.second);
    }
  }
  std::string keys;
  for (const auto& [k, v] : sections) keys += (keys.empty() ? "" : " ") + k;
  logging::SInfof("m=[{}]", keys);

  yamlread::Reader r(file);
  try {
    // Filled apart from the shared table, so a bad value leaves that table untouched. Good values
    // then overwrite or add, and older names stay.
    std::map<std::string, std::uint16_t> userfrom;
    r.Map(
        r.Child(root, "userfrom"), "userfrom", userfrom,
        [](const YAML::Node& k, const std::string&) { return k.Scalar(); },
        [&](const YAML::Node& v, const std::string& p, std::uint16_t& out) {
          r.Integer(v, p, out);
        });
    for (auto& [k, v] : userfrom) T().userfromMap.insert_or_assign(k, v);
  } catch (const yamlread::BadValue& e) {
    return runtime::Fail(e.message);
  }

  if (YAML::Node ids = r.Child(root, "userfromid"); ids.IsDefined()) {
    logging::SInfof("userfromIdI type={}", KindName(ids));
    if (ids.IsMap()) {
      for (const auto& kv : ids) {
        // A bare number reads as its decimal text; lists and mappings are skipped.
        if (!kv.first.IsScalar() || !kv.second.IsScalar()) {
          logging::SWarnf("continue userfromid={}",
                          kv.first.IsScalar() ? kv.first.Scalar() : std::string("?"));
          continue;
        }
        ParseUserfromIds(kv.first.Scalar(), kv.second.Scalar());
      }
    }
  }
  logging::SInfof("userfromIdMap={}", IdTableText());
  logging::Info("init_third_party start");

  // Sections go out in file order. A refusal is logged and not returned, so one broken channel
  // does not stop the others and the result is still Ok.
  for (const auto& [key, section] : sections) {
    auto& t = T();
    if (auto it = t.configCallbackMap.find(key); it != t.configCallbackMap.end()) {
      if (!RunCallback(key, section, it->second)) continue;
    }
    if (auto it = t.configCallbackMap2.find(key); it != t.configCallbackMap2.end()) {
      RunCallback(key, section, it->second);
    }
  }
  return runtime::Ok();
}

// Clears the registered callbacks as well, so a test has to add its own again before loading.
void ResetThirdPartyForTest() {
  auto& t = T();
  t.userfromMap.clear();
  t.userfromIdMap.clear();
  t.configCallbackMap.clear();
  t.configCallbackMap2.clear();
}

}  // namespace configs
