/*
 * Checks which domain the hall entries get for different settings and host names, and that the
 * token comes from port and IP alone. Every case installs its own configuration through the
 * fixture before it calls the code. The address cases compare whole lists, so the number and order
 * of entries are checked along with their text.
 */
#include "api/helper/minigame.h"

#include <gtest/gtest.h>

#include "configs/configs.h"
#include "gprotocol/des.h"

namespace helper {
namespace {

struct MiniGameFixture : ::testing::Test {
  void Use(configs::MiniGameDomains d, std::map<std::uint32_t, std::string> agents = {}) {
    configs::EnvOpt opt;
    opt.Hall.MiniGameDomains = std::move(d);
    opt.Hall.MiniGameAgent = std::move(agents);
    ASSERT_TRUE(configs::Install(std::move(opt)));
    // Without this the helper would go on using the settings compiled for an earlier case.
    ResetMiniGameDomainConfigForTest();
  }
  std::vector<std::string> Addrs(std::string_view host, std::uint32_t appid = 7) {
    return GetMiniGameHallAddrs(gprotocol::UUID{}, host, "10.1.2.3", 7001, appid);
  }
  static std::string Token(std::string_view a) {
    return gprotocol::Encode2(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
  }
  const std::string token = Token("7001|10.1.2.3");
};

TEST_F(MiniGameFixture, FixedDomainWins) {
  Use({.FixedDomain = "fixed.example"}, {{0, "agent0"}});
  // The second host would match the login pattern, which shows that the fixed domain is taken
  // before the host is looked at.
  for (auto host : {"", "l-abc1.x.com", "anything"}) {
    EXPECT_EQ(Addrs(host), std::vector<std::string>{"fixed.example/" + token});
  }
}

TEST_F(MiniGameFixture, AgentDomainWhenTheHostHasNoLoginPrefix) {
  Use({}, {{0, "agent0"}, {9, "agent9"}});
  EXPECT_EQ(Addrs("login.example.com", 9), std::vector<std::string>{"agent9/" + token});
  // Application 7 has no agent of its own and gets entry 0; once that is gone too, the domain is
  // empty and the entry starts with the slash.
  EXPECT_EQ(Addrs("login.example.com", 7), std::vector<std::string>{"agent0/" + token});
  Use({}, {{9, "agent9"}});
  EXPECT_EQ(Addrs("login.example.com", 7), std::vector<std::string>{"/" + token});
}

TEST_F(MiniGameFixture, AccelerateTemplate) {
  Use({.LoginAccelerateDomainSuffix = R"(l-(\w+)\d\.(\w+)\.com)",
       .HallAccelerateDomainTemplate = "h-%s.%s.net"});
  // The first group takes "game", the \d takes the 1 and the second group takes "acc", which fill
  // the template as h-game.acc.net.
  EXPECT_EQ(Addrs("l-game1.acc.com"), std::vector<std::string>{"h-game.acc.net/" + token});
}

TEST_F(MiniGameFixture, CandidatesInOrderWhenTheSuffixDoesNotMatch) {
  Use({.CandidatesTemplate = {"a-%s.com", "b-%s.com", "c-%s.com"}}, {{0, "agent0"}});
  // Greedy: the group runs to the last digit followed by a dot.
  auto got = Addrs("x.l-ab1.cd2.example.com");
  EXPECT_EQ(got, (std::vector<std::string>{"a-ab1.cd.com/" + token, "b-ab1.cd.com/" + token,
                                           "c-ab1.cd.com/" + token}));
  Use({}, {{0, "agent0"}});  // no candidates: the agent entry
  EXPECT_EQ(Addrs("l-ab1.example.com"), std::vector<std::string>{"agent0/" + token});
}

TEST_F(MiniGameFixture, InvalidSuffixIsAStartUpError) {
  Use({.LoginAccelerateDomainSuffix = "l-(("});
  auto st = InitMiniGameDomainConfig();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("login_accelerate_domain_suffix"), std::string::npos);
  // Installing valid settings must clear the stored error, not just the pattern.
  Use({});
  EXPECT_TRUE(InitMiniGameDomainConfig());
}

TEST_F(MiniGameFixture, TokenDependsOnlyOnTheAddress) {
  Use({.FixedDomain = "f"});
  auto a = GetMiniGameHallAddrs(gprotocol::UUID{}, "h1", "10.1.2.3", 7001, 1);
  gprotocol::UUID other{};
  other.bytes[0] = 9;
  auto b = GetMiniGameHallAddrs(other, "h2", "10.1.2.3", 7001, 2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(token.size(), std::string("7001|10.1.2.3").size() * 2);
}

}  // namespace
}  // namespace helper
