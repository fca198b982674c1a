// The installed record and its accessors.
#include <zlib.h>

#include <memory>
#include <unordered_map>

#include "configs/configs.h"
#include "configs/internal.h"
#include "internal/pkg/utils/ip.h"
#include "utils/decimal.h"

namespace configs {
namespace {

// Set once before any reader exists, read without locks afterwards.
EnvOpt& Opt() {
  static EnvOpt* opt = new EnvOpt();  // never destroyed: readers may outlive static teardown
  return *opt;
}
// CRC-32 of each `url_hosts` name -> its group; rebuilt with the record.
std::unordered_map<std::uint32_t, UrlHostGroup>& HostGroups() {
  static auto* groups = new std::unordered_map<std::uint32_t, UrlHostGroup>();
  return *groups;
}

// Builds the host table first and stores both parts last, because add still reads opt.UrlHosts and
// the move would empty it. Neither assignment takes a lock, so no reader may be active during the
// call.
void StoreWithDerived(EnvOpt opt) {
  std::unordered_map<std::uint32_t, UrlHostGroup> groups;
  auto add = [&](const std::vector<std::string>& hosts, UrlHostGroup g) {
    for (const auto& h : hosts) {
      // The raw bytes of the name are hashed, so a caller of GetUrlHostGroup must hash the same
      // spelling, including letter case.
      const auto crc = static_cast<std::uint32_t>(
          crc32(0L, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size())));
      groups.emplace(crc, g);  // an earlier group keeps the host
    }
  };
  // The order of these calls sets the priority: a host listed under both ThirdLogin and
  // WechatLogin resolves to ThirdLogin.
  add(opt.UrlHosts.ThirdLogin, UrlHostGroup::ThirdLogin);
  add(opt.UrlHosts.WechatLogin, UrlHostGroup::WechatLogin);
  add(opt.UrlHosts.WechatReviewLogin, UrlHostGroup::WechatReviewLogin);
  Opt() = std::move(opt);
  HostGroups() = std::move(groups);
}

// A decimal integer with an optional sign; anything else reads as 0.
std::int64_t ParseDecimalOrZero(std::string_view s) { return utils::DecimalOr<std::int64_t>(s, 0); }

}  // namespace

std::vector<std::string> DefaultTrustedProxies() {
  return {pkgutils::kDefaultTrustedProxies.begin(), pkgutils::kDefaultTrustedProxies.end()};
}

// Refers to the live record, not a copy; a later Install changes what the reference shows.
const EnvOpt& Get() { return Opt(); }

// The tables are checked before anything is stored, so a refused record leaves the earlier one and
// its host groups in place. The converted tables are dropped; only the verdict counts here.
runtime::Status Install(EnvOpt opt) {
  if (opt.PackMix) {
    if (auto checked = CheckPackMix(*opt.PackMix); !checked) return runtime::Fail(checked.error());
  }
  StoreWithDerived(std::move(opt));
  return runtime::Ok();
}

std::optional<UrlHostGroup> GetUrlHostGroup(std::uint32_t hostCRC) {
  const auto& g = HostGroups();
  auto it = g.find(hostCRC);
  if (it == g.end()) return std::nullopt;
  return it->second;
}

// The lengths are tested before copying because the targets have a fixed size and a longer list
// would write past their end.
runtime::Result<PackMixTables> CheckPackMix(const PackMix& mix) {
  if (mix.Encode.size() != kPackMixTableSize || mix.Decode.size() != kPackMixTableSize) {
    return runtime::Fail(
        "invalid pack_mix configs, both encode and decode table must be of 256 bytes");
  }
  PackMixTables t;
  std::copy(mix.Encode.begin(), mix.Encode.end(), t.Encode.begin());
  std::copy(mix.Decode.begin(), mix.Decode.end(), t.Decode.begin());
  return t;
}


namespace detail {
// Stores without the table check that Install makes; Init comes in this way.
void StoreOpt(EnvOpt opt) { StoreWithDerived(std::move(opt)); }
}  // namespace detail

// Steps over both characters of a recognised pair, so the second half of an escaped percent sign
// can't start a placeholder: "%%d" counts 0 and "%s/%%d" counts 1. An unknown pair such as "%x"
// isn't counted, and a percent sign at the end is ignored.
std::size_t CountPlaceholders(std::string_view tmpl) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < tmpl.size(); ++i) {
    if (tmpl[i] != '%') continue;
    char c = tmpl[i + 1];
    if (c == 's' || c == 'd' || c == 'v') ++n;
    if (c == 's' || c == 'd' || c == 'v' || c == '%') ++i;
  }
  return n;
}

// Uses the same pairs as CountPlaceholders and takes the values from left to right: "%s-%d%%" with
// the one value "7" gives "7-%". Surplus values are ignored, while unknown pairs and a final
// percent sign are copied unchanged.
std::string FillPlaceholders(std::string_view tmpl,
                             std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(tmpl.size() + 16);
  auto next = values.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '%' && i + 1 < tmpl.size()) {
      char v = tmpl[i + 1];
      if (v == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (v == 's' || v == 'd' || v == 'v') {
        if (next != values.end()) out += *next++;  // a placeholder without value: empty
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::uint16_t GetTCPListenPort() { return Opt().TCPPort; }
std::uint16_t GetWsListenPort() { return Opt().WsPort; }
Seconds GetTimeout() { return Opt().Timeout; }
const EntityBrand* GetBrand() { return &Opt().Brand; }
const EntityCenter* GetCenter() { return &Opt().Center; }
const EntityHall* GetHall() { return &Opt().Hall; }

std::string GetIPGroupURL(std::uint32_t hallID) {
  // The temporary string lives until the full expression ends, so the view of it stays valid
  // throughout the call.
  return FillPlaceholders(Opt().Hall.IPGroupURL, {std::to_string(hallID)});
}

// An exact entry wins, then the entry for app 0 serves as the default, and without either the
// result is empty.
std::string GetVGameAgent(std::uint32_t appID) {
  const auto& agents = Opt().Hall.MiniGameAgent;
  if (auto it = agents.find(appID); it != agents.end()) return it->second;
  if (auto it = agents.find(0); it != agents.end()) return it->second;
  return "";
}

MiniGameDomains GetMiniGameDomains() { return Opt().Hall.MiniGameDomains; }
std::pair<std::string, std::uint16_t> GetOLTestHall() {
  return {Opt().Hall.OLTestIP, Opt().Hall.OLTestPort};
}
const std::map<std::string, std::int64_t>& GetOLTestUser() { return Opt().OLTestUser; }
const std::string& GetLocalGateway() { return Opt().LocalGateway; }
const std::string& GetLocalLocalName() { return Opt().LocalName; }
// Null when the record has no such section, so callers must test it; GetSMSOpt does the same.
const EntityRegGive* GetRegGive() { return Opt().RegGive ? &*Opt().RegGive : nullptr; }
const EntitySMS* GetSMSOpt() { return Opt().SMSOpt ? &*Opt().SMSOpt : nullptr; }
bool GetSkipUsernameRegBWC() { return Opt().SkipUsernameRegBWC; }
const std::map<std::uint32_t, bool>& GetTPRegBlockChanns() { return Opt().TPRegBlockChanns; }
const EntityAliOss* GetAliOss() { return &Opt().AliOss; }

// Expands entries in list order and keeps duplicates: "3001" gives one ID, "3001-3003" gives
// three, and "5-3" none. Text with two or more dashes goes to the single-number branch, where it
// reads as 0 and is dropped.
std::vector<std::uint32_t> HallList(const std::vector<std::string>& ids) {
  std::vector<std::uint32_t> out;
  for (const auto& entry : ids) {
    std::vector<std::string_view> parts;
    std::string_view rest = entry;
    for (;;) {
      auto dash = rest.find('-');
      parts.push_back(rest.substr(0, dash));
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    if (parts.size() == 2) {
      std::int64_t a = ParseDecimalOrZero(parts[0]);
      std::int64_t b = ParseDecimalOrZero(parts[1]);
      // The upper limits keep the casts exact. The 64-bit counter lets the loop end even when b is
      // UINT32_MAX, where a 32-bit one would wrap round to 0.
      if (a > 0 && b > 0 && a <= UINT32_MAX && b <= UINT32_MAX) {
        // Decoding refuses ranges above kMaxHallIDRange; stay bounded for hand-built records.
        for (std::int64_t id = a; id <= b && id - a < static_cast<std::int64_t>(kMaxHallIDRange);
             ++id) {
          out.push_back(static_cast<std::uint32_t>(id));
        }
      }
    } else {
      std::int64_t id = ParseDecimalOrZero(entry);
      if (id > 0 && id <= UINT32_MAX) out.push_back(static_cast<std::uint32_t>(id));
    }
  }
  return out;
}

std::vector<std::uint32_t> GetHallList() { return HallList(Opt().Hall.IDs); }

// Only the first element can act as a switch: an empty list or a leading 0 admits every app, a
// leading -1 none. Otherwise the app must be listed.
bool AllowGuestLogin(const std::vector<std::int32_t>& list, std::uint32_t appID) {
  if (list.empty() || list.front() == 0) return true;
  if (list.front() == -1) return false;
  for (std::int32_t v : list) {
    // Without the sign test a later -1 would turn into 4294967295 and match that app ID.
    if (v >= 0 && static_cast<std::uint32_t>(v) == appID) return true;
  }
  return false;
}

bool IsAllowGuestLogin(std::uint32_t appID) {
  return AllowGuestLogin(Opt().AllowGuestLogin, appID);
}

bool IsRegGiveDisabled(std::string_view ac) {
  const auto& rg = Opt().RegGive;
  // Without the section nothing is disabled.
  if (!rg) return false;
  for (const auto& d : rg->Disable) {
    if (d == ac) return true;
  }
  return false;
}

}  // namespace configs
