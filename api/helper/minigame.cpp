/*
 * Turns a hall's port and IP into "domain/token" entries, taking the domain from settings held in
 * one snapshot built on first use. The start-up check and the address builder both go through
 * Load, so whichever runs first compiles the accelerate pattern and later calls reuse it. Callers
 * hold the snapshot by shared pointer, so it stays valid for them even if a reset drops the global
 * one. An invalid pattern is reported by the start-up check but does not stop address building,
 * which passes on to the candidates or the agent domain.
 */
#include "api/helper/minigame.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <mutex>

#include "configs/configs.h"
#include "gprotocol/des.h"
#include "internal/pkg/log/log.h"

namespace helper {
namespace {

struct DomainConfig {
  configs::MiniGameDomains domains;
  std::unique_ptr<RE2> accelerate;
  runtime::Status status;
};

std::mutex configMu;
std::shared_ptr<const DomainConfig> config;

// The match is unanchored and the group greedy; the digit before the closing dot stays outside it,
// so "l-ab1.example.com" gives "ab".
const RE2& LoginDomainRegexp() {
  static const RE2 re(R"(l-(.*)\d\.)");
  return re;
}

// The lock is held while compiling, so callers racing on the first use get one and the same
// snapshot.
std::shared_ptr<const DomainConfig> Load() {
  std::lock_guard lock(configMu);
  if (config) return config;
  auto c = std::make_shared<DomainConfig>();
  c->domains = configs::GetMiniGameDomains();
  RE2::Options opts;
  opts.set_log_errors(false);
  c->accelerate = std::make_unique<RE2>(c->domains.LoginAccelerateDomainSuffix, opts);
  if (!c->accelerate->ok()) {
    // The error is stored with the snapshot, so each later check reports it again until a reset.
    c->status = runtime::Fail("invalid hall.mini_game_domains.login_accelerate_domain_suffix: " +
                              c->accelerate->error());
  }
  config = c;
  return config;
}

std::string Join(std::string_view domain, std::string_view token) {
  std::string out(domain);
  out += '/';
  out += token;
  return out;
}

}  // namespace

runtime::Status InitMiniGameDomainConfig() { return Load()->status; }

void ResetMiniGameDomainConfigForTest() {
  std::lock_guard lock(configMu);
  config.reset();
}

std::vector<std::string> GetMiniGameHallAddrs(const gprotocol::UUID& guid, std::string_view host,
                                              std::string_view ip, std::uint16_t port,
                                              std::uint32_t appid) {
  auto cfg = Load();
  std::string addr = fmt::format("{}|{}", port, ip);
  std::string token = gprotocol::Encode2(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(addr.data()), addr.size()));

  std::vector<std::string> proxies;
  std::string group1;
  const auto& d = cfg->domains;
  if (!d.FixedDomain.empty()) {
    proxies.push_back(Join(d.FixedDomain, token));
  } else if (!RE2::PartialMatch(host, LoginDomainRegexp(), &group1)) {
    proxies.push_back(Join(configs::GetVGameAgent(appid), token));
  } else {
    std::string a, b;
    const RE2& acc = *cfg->accelerate;
    // FillPlaceholders gets exactly two values here, so a pattern with another number of groups is
    // passed over.
    if (acc.ok() && acc.NumberOfCapturingGroups() == 2 && RE2::PartialMatch(host, acc, &a, &b)) {
      proxies.push_back(
          Join(configs::FillPlaceholders(d.HallAccelerateDomainTemplate, {a, b}), token));
    } else if (!d.CandidatesTemplate.empty()) {
      for (const auto& t : d.CandidatesTemplate) {
        proxies.push_back(Join(configs::FillPlaceholders(t, {group1}), token));
      }
    } else {
      proxies.push_back(Join(configs::GetVGameAgent(appid), token));
    }
  }

  logging::Debug("GetMiniGameHallAddrs", [&] {
    return logging::FieldList{{"rid", guid.Int()},
                              {"guid", guid.String()},
                              {"ip", ip},
                              {"port", port},
                              {"appid", appid},
                              {"host", host},
                              {"proxies", fmt::format("[{}]", fmt::join(proxies, " "))}};
  });
  return proxies;
}

}  // namespace helper
