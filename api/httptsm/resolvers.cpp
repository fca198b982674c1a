/*
 * Turns a channel credential into an account name and a channel id, driven by the table kRules.
 * ThirdpartyData finds the rule by credential_type through a map built from that table, and
 * Resolve derives the name by the rule's shape. NameIsCredential reads the same table, so callers
 * know when a name needs masking in the log. MeiTuanConfig stores the key that one shape needs and
 * is hooked up by Register, which belongs to start-up.
 */
#include "api/httptsm/resolvers.h"

#include <array>
#include <nlohmann/json.hpp>

#include "api/httptsm/cp.h"
#include "configs/configs.h"
#include "configs/thirdparty.h"
#include "internal/thirdparty/meituan/meituan.h"
#include "utils/codec.h"

namespace api::httptsm {
namespace {

using runtime::Fail;
using Json = nlohmann::json;
using Resolved = runtime::Result<ResolvedAccount>;

// Written once during start-up, before any listener opens; a secret.
std::string meituanAesKey;

enum class Shape : std::uint8_t {
  Refused,    // always fails, reads nothing
  Prefixed,   // prefix + value
  Hashed,     // prefix + MD5(value)
  WeChat,     // value when it begins with "wx", else "wx" + MD5(value)
  Ysdk,       // "qq"/"wx" + MD5(openid) by login type
  MeiTuan,    // the opened sealed id
  Brand,      // value on a server of the rule's brand id; channel id = brand id
};

// The fields after `shape` have defaults, so a refused type needs only its name and shape.
struct Rule {
  std::string_view type;
  Shape shape;
  std::string_view param = {};
  std::string_view prefix = {};
  std::string_view channel = {};  // userfrom key; for Brand unused
  std::uint16_t brand = 0;
  bool nameIsCredential = false;
};

// Refused types are listed too, which sets them apart from unknown ones in the error text. A new
// row needs the size raised: too small does not compile, while too large adds rows with an empty
// type.
constexpr std::array<Rule, 28> kRules{{
    {"guest", Shape::Refused},
    {"username", Shape::Refused},
    {"phone", Shape::Refused},
    {"email", Shape::Refused},
    {"quickphone", Shape::Refused},
    {"wechat", Shape::WeChat, "openid", "wx", "wechat"},
    {"minigame", Shape::Refused},
    {"mobileqq", Shape::Refused},
    {"ysdk", Shape::Ysdk, "openid"},
    {"kuaishou", Shape::Refused},
    {"apple", Shape::Prefixed, "openid", "", "apple", 0, true},
    {"baidunet", Shape::Prefixed, "uid", "bdn", "baidunet"},
    {"huawei", Shape::Prefixed, "player_id", "hw", "huawei"},
    {"hwjos", Shape::Prefixed, "player_id", "hw", "hwjos"},
    {"huaweih5", Shape::Prefixed, "player_id", "hw", "huaweih5"},
    {"mi", Shape::Prefixed, "uid", "xiaomi-", "xiaomi"},
    {"vivo", Shape::Prefixed, "openid", "vivo", "vivo"},
    {"oppo", Shape::Prefixed, "ssoid", "oppo", "oppo"},
    {"meituan", Shape::MeiTuan, "unionid", "", "meituan"},
    {"douyin", Shape::Prefixed, "sdk_openid", "", "douyin", 0, true},
    {"douyinh5", Shape::Hashed, "openid", "dyh5", "douyinh5"},
    {"facebook", Shape::Prefixed, "id", "fb-", "facebook"},
    {"google", Shape::Refused},
    {"taptap", Shape::Refused},
    {"lusma", Shape::Brand, "username", "", "", 2, true},
    {"quenbar", Shape::Brand, "username", "", "", 1, true},
    {"ostrel", Shape::Brand, "username", "", "", 3, true},
    {"nurk", Shape::Refused},
}};

Resolved Named(std::string name, std::string_view channel) {
  const std::uint16_t id = configs::GetUserFrom(channel);
  // 0 stands for a channel without an id, so no account is ever returned under it.
  if (id == 0) return Fail("no channel id");
  return ResolvedAccount{std::move(name), id};
}

Resolved Resolve(const Rule& r, const Json& params) {
  if (r.shape == Shape::Refused) return Fail("credential type not resolvable");
  const std::string value = GetString(params, r.param);
  // Checked before any shape is applied; otherwise an empty vivo openid would yield the bare
  // prefix "vivo" as an account name.
  if (value.empty()) return Fail("credential parameter missing");
  switch (r.shape) {
    case Shape::Prefixed:
      // For example, baidunet with uid "42" gives "bdn42".
      return Named(std::string(r.prefix) + value, r.channel);
    case Shape::Hashed:
      return Named(std::string(r.prefix) + utils::Md5Sum(value), r.channel);
    case Shape::WeChat:
      if (value.starts_with("wx")) return Named(value, r.channel);
      return Named("wx" + utils::Md5Sum(value), r.channel);
    case Shape::Ysdk: {
      // Prefix and channel change together: login_type "0" gives a "qq" name under channel "qq",
      // any other non-empty text a "wx" name under "ysdk". That is why this rule's row has no
      // channel. A numeric 0 reads as missing, because GetString accepts strings only.
      const std::string loginType = GetString(params, "login_type");
      if (loginType.empty()) return Fail("credential parameter missing");
      const bool qq = loginType == "0";
      return Named((qq ? "qq" : "wx") + utils::Md5Sum(value), qq ? "qq" : "ysdk");
    }
    case Shape::MeiTuan: {
      auto name = thirdparty::meituan::OpenUserName(value, meituanAesKey);
      if (!name) return Fail(name.error());
      return Named(std::move(*name), r.channel);
    }
    case Shape::Brand: {
      // The channel id is the brand id itself, so Named and its lookup are bypassed. The
      // credential counts only on a server running that very brand.
      const configs::EntityBrand* brand = configs::GetBrand();
      if (brand == nullptr || brand->ID != r.brand) return Fail("credential of another brand");
      return ResolvedAccount{value, r.brand};
    }
    // Already returned at the top; the case is here so that the switch names every Shape.
    case Shape::Refused:
      break;
  }
  return Fail("credential type not resolvable");
}

const Rule* FindRule(std::string_view type) {
  for (const Rule& r : kRules)
    if (r.type == type) return &r;
  return nullptr;
}

}  // namespace

// An absent key, a value of another type and an empty string all come back as "", so callers treat
// the three alike as missing.
std::string GetString(const Json& datas, std::string_view key) {
  if (!datas.is_object()) return {};
  auto it = datas.find(key);
  if (it == datas.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

const std::map<std::string, FuncThirdparty, std::less<>>& FuncThirdpartyMap() {
  static const auto map = [] {
    std::map<std::string, FuncThirdparty, std::less<>> m;
    for (const Rule& r : kRules)
      m.emplace(std::string(r.type), [&r](const Json& params) { return Resolve(r, params); });
    return m;
  }();
  return map;
}

Resolved ThirdpartyData(const Json& datas) {
  const std::string type = GetString(datas, "credential_type");
  if (type.empty()) return Fail("credential_type missing");
  const auto& map = FuncThirdpartyMap();
  auto fn = map.find(type);
  if (fn == map.end()) return Fail("credential_type unknown");
  auto params = datas.find("credential_params");
  if (params == datas.end() || !params->is_object()) return Fail("credential_params not an object");
  return fn->second(*params);
}

runtime::Status MeiTuanConfig(const std::string& val) {
  thirdparty::meituan::MeiTuanConfig conf;
  std::string key;
  // The key is parsed into a local first, so a config that fails to parse leaves the stored key as
  // it was.
  if (auto st = thirdparty::meituan::ParseConfig(val, conf, key); !st) return st;
  meituanAesKey = std::move(key);
  return runtime::Ok();
}

// An unknown type gives false, the same as a rule without the flag.
bool NameIsCredential(std::string_view credentialType) {
  const Rule* r = FindRule(credentialType);
  return r != nullptr && r->nameIsCredential;
}

void Register() {
  configs::AddConfigCallback2(thirdparty::meituan::kKey, MeiTuanConfig);
  RegisterRoutes(server::Routes());
}

void ResetMeiTuanKeyForTest() { meituanAesKey.clear(); }

}  // namespace api::httptsm
