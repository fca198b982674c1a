#include "configs/configs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "configs/thirdparty.h"
#include "internal/pkg/log/log.h"

namespace configs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every required section, empty.
constexpr std::string_view kMinimal = R"(
brand: {}
center: {}
wechat_app_info_redis: {}
business_redis: {}
hall: {}
alioss: {}
drovan: {}
log: {}
circuitbreaker: {}
prometheus: {}
)";

std::string WithMinimal(std::string_view extra) {
  return std::string(kMinimal) + std::string(extra);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path ExamplesDir() { return fs::path(CONFIGS_EXAMPLES_DIR); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "configs_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path Write(const std::string& name, std::string_view text) const {
    fs::path p = path_ / name;
    std::ofstream(p) << text;
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Decode, SampleFileLoads) {
  auto opt = Decode(ReadFile(ExamplesDir() / "loginsvr.yaml"), "loginsvr.yaml");
  ASSERT_TRUE(opt) << opt.error().message();
  EXPECT_EQ(opt->TCPPort, 8010);
  EXPECT_EQ(opt->Timeout, 60s);
  EXPECT_EQ(opt->Center.Timeout, 30s);
  EXPECT_EQ(opt->BusinessRedisOpt.DBName, 1);
  EXPECT_EQ(opt->CircuitBreakerOpt.RetryTimeout, 3000ms);
  EXPECT_EQ(opt->CircuitBreakerOpt.MaxErrorRatio, 0.5);
  EXPECT_EQ(opt->LogOpt.File, "");
  EXPECT_EQ(opt->HTTPPort, 6060);
  EXPECT_EQ(opt->PrometheusOpt.Port, 36524);
  EXPECT_EQ(opt->HTTPMaxBodyBytes, 65536u);
  EXPECT_EQ(opt->TrustedProxies, DefaultTrustedProxies());
  EXPECT_EQ(HallList(opt->Hall.IDs), (std::vector<std::uint32_t>{1001, 2001, 2002, 2003}));
  EXPECT_FALSE(opt->MysqlOpt);
  EXPECT_FALSE(opt->KafkaOpt);
  EXPECT_FALSE(opt->PackMix);
}

TEST(Decode, PresentSMSSectionsAndEndpoints) {
  auto opt = Decode(WithMinimal("sms: {expire: 300, interval: 60, daily_limit: 3}\n"
                                "alidayu1: {key: k, endpoint: \"http://127.0.0.1:9/x\"}\n"),
                    "f");
  ASSERT_TRUE(opt) << opt.error().message();
  ASSERT_TRUE(opt->SMSOpt);
  EXPECT_EQ(opt->SMSOpt->Interval, 60s);
  EXPECT_EQ(opt->SMSOpt->DailyLimit, 3);
  EXPECT_EQ(opt->SMSOpt->TenMinLimit, 0);
  ASSERT_TRUE(opt->AlidayuOpt1);
  EXPECT_EQ(opt->AlidayuOpt1->Endpoint, "http://127.0.0.1:9/x");
  EXPECT_EQ(opt->AlidayuOpt1->Sign, "");
  EXPECT_FALSE(opt->AlidayuOpt);
}

TEST(Decode, AbsentAndNullKeysGiveZeroValuesAndDefaults) {
  auto opt = Decode(WithMinimal("tcp_port: ~\nrun_mode: null\nsms:\nallow_guest_login:\n"), "f");
  ASSERT_TRUE(opt) << opt.error().message();
  EXPECT_EQ(opt->TCPPort, 0);
  EXPECT_EQ(opt->RunMode, "");
  EXPECT_EQ(opt->Timeout, 0s);
  EXPECT_TRUE(opt->AllowGuestLogin.empty());
  // A null section is an absent one; the SMS request tells them apart.
  EXPECT_FALSE(opt->SMSOpt);
  EXPECT_FALSE(opt->AlidayuOpt);
  EXPECT_FALSE(opt->AlidayuOpt1);
  EXPECT_FALSE(opt->MysqlOpt);
  EXPECT_FALSE(opt->RegGive);
  EXPECT_EQ(opt->HTTPPort, kDefaultHTTPPort);
  EXPECT_EQ(opt->PrometheusOpt.Port, kDefaultPrometheusPort);
  EXPECT_EQ(opt->HTTPMaxBodyBytes, kDefaultHTTPMaxBodyBytes);
  EXPECT_EQ(opt->ReassemblyMaxBytes, kDefaultReassemblyMaxBytes);
  EXPECT_EQ(opt->WechatAPIHost, "api.weixin.qq.com");
  EXPECT_EQ(opt->TessimOpenIDMaxAge, 0u);
  EXPECT_TRUE(opt->AvatarFetchAllowNetworks.empty());
  EXPECT_EQ(opt->TessimUsernameBinding, "openid");
  EXPECT_EQ(opt->TrustedProxies, DefaultTrustedProxies());

  auto none = Decode(WithMinimal("trusted_proxies: []\n"), "f");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->TrustedProxies.empty());
}

TEST(Decode, TypedValues) {
  auto opt = Decode(WithMinimal(R"(
tcp_port: 0x1F90
version: 4294967295
open_cmdline: yes
allow_guest_login: [5, -1]
ol_test_user: {"10001": 1, "10002": 0}
tp_reg_block_channs: {7: true, 9: false}
reg_block_ips: {blocked_until: {3232235777: 1700000000}, max_reg_count_per_ip_day: 3}
channel_acc_merge: {channels: {35: {reserved_userfrom: 12, channel_acc_username_field: uid}}}
userfrom: {wechat_login: {"a.example": true}}
mysql: {host: db, port: 3306, connmaxlifetime: 1h30m, connmaxidletime: 1.5h}
kafka: {topic: t, brokers: ["127.0.0.1:9092"]}
reg_give: {ext: {1: -5}, disabled: ["100_2"]}
tls_ca_file: /tmp/ca.pem
wechat_api_host: 127.0.0.1:8443
http_max_body_bytes: 1024
reassembly_max_bytes: 1048576
tessim_openid_max_age: 600
avatar_fetch_allow_networks: ["127.0.0.0/8", "::1"]
tessim_username_binding: none
)"),
                    "f");
  ASSERT_TRUE(opt) << opt.error().message();
  EXPECT_EQ(opt->TCPPort, 8080);
  EXPECT_EQ(opt->Version, 4294967295u);
  EXPECT_TRUE(opt->OpenCmdline);
  EXPECT_EQ(opt->AllowGuestLogin, (std::vector<std::int32_t>{5, -1}));
  EXPECT_EQ(opt->OLTestUser.size(), 2u);
  EXPECT_TRUE(opt->TPRegBlockChanns.at(7));
  EXPECT_EQ(opt->RegBlockIPs.BlockedUntil.at(3232235777), 1700000000);
  EXPECT_EQ(opt->RegBlockIPs.MaxRegCountPerIPDay, 3);
  EXPECT_EQ(opt->ChannelAccMerge.Channels.at(35).ReservedUserfrom, 12);
  EXPECT_EQ(opt->ChannelAccMerge.Channels.at(35).ChannelAccUsernameFiled, "uid");
  EXPECT_TRUE(opt->Userfrom.WechatLogin.at("a.example"));
  ASSERT_TRUE(opt->MysqlOpt);
  EXPECT_EQ(opt->MysqlOpt->ConnMaxLifetime, "1h30m");
  EXPECT_EQ(opt->MysqlOpt->ConnMaxIdletime, "1.5h");
  ASSERT_TRUE(opt->KafkaOpt);
  EXPECT_EQ(opt->KafkaOpt->Brokers, std::vector<std::string>{"127.0.0.1:9092"});
  ASSERT_TRUE(opt->RegGive);
  EXPECT_EQ(opt->RegGive->Ext.at(1), -5);
  EXPECT_EQ(opt->TLSCAFile, "/tmp/ca.pem");
  EXPECT_EQ(opt->WechatAPIHost, "127.0.0.1:8443");
  EXPECT_EQ(opt->HTTPMaxBodyBytes, 1024u);
  EXPECT_EQ(opt->ReassemblyMaxBytes, 1048576u);
  EXPECT_EQ(opt->TessimOpenIDMaxAge, 600u);
  EXPECT_EQ(opt->AvatarFetchAllowNetworks, (std::vector<std::string>{"127.0.0.0/8", "::1"}));
  EXPECT_EQ(opt->TessimUsernameBinding, "none");
}

TEST(Decode, BadValuesNameTheKey) {
  std::string bytes255 = "[";
  for (int i = 0; i < 255; ++i) bytes255 += std::to_string(i) + ",";
  struct Case {
    std::string yaml;
    std::vector<std::string> wants;  // substrings of the error
  } cases[] = {
      {"tcp_port: 70000\n", {"f: line ", "tcp_port: \"70000\" is out of range (0 to 65535)"}},
      {"tcp_port: -1\n", {"tcp_port", "out of range"}},
      {"tcp_port: \"80\"\n", {"tcp_port: cannot read \"80\" as an integer"}},
      {"timeout: abc\n", {"timeout: cannot read \"abc\" as an integer"}},
      {"timeout: -5\n", {"timeout", "out of range"}},
      {"version: 1.5\n", {"version: cannot read \"1.5\""}},
      {"open_cmdline: maybe\n", {"open_cmdline: cannot read \"maybe\" as a boolean"}},
      {"allow_guest_login: 5\n", {"allow_guest_login: expected a list"}},
      {"allow_guest_login: [1, 3000000000]\n", {"allow_guest_login[1]", "out of range"}},
      {"run_mode: [a]\n", {"run_mode: expected a text"}},
      {"pack_mix: {encode: [1, 300], decode: []}\n", {"pack_mix.encode[1]", "\"300\""}},
      {"mysql: {connmaxlifetime: [1h]}\n", {"mysql.connmaxlifetime: expected a text"}},
      {"mysql: 5\n", {"mysql: expected a mapping"}},
      {"tp_reg_block_channs: {x: true}\n", {"tp_reg_block_channs.x (key)"}},
      {"reg_give: {ext: {1: abc}}\n", {"reg_give.ext.1"}},
      {"trusted_proxies: [\"10.0.0.0/33\"]\n",
       {"trusted_proxies[0]: invalid CIDR address: 10.0.0.0/33"}},
      {"trusted_proxies: [\"not-an-ip\"]\n", {"trusted_proxies[0]"}},
      {"avatar_fetch_allow_networks: [\"::1\", \"localhost\"]\n",
       {"avatar_fetch_allow_networks[1]: invalid CIDR address: localhost"}},
      {"http_max_body_bytes: 0\n", {"http_max_body_bytes: must be above 0"}},
      {"reassembly_max_bytes: 0\n", {"reassembly_max_bytes: must be above 0"}},
      {"tessim_username_binding: OpenID\n",
       {"tessim_username_binding: must be \"openid\" or \"none\""}},
      {"tessim_username_binding: \"\"\n",
       {"tessim_username_binding: must be \"openid\" or \"none\""}},
      {"tcp_port: [\n", {"f: "}},
  };
  for (const auto& c : cases) {
    auto opt = Decode(WithMinimal(c.yaml), "f");
    ASSERT_FALSE(opt) << c.yaml;
    for (const auto& w : c.wants) {
      EXPECT_NE(opt.error().message().find(w), std::string::npos)
          << c.yaml << " -> " << opt.error().message() << " (want " << w << ")";
    }
  }
  // Errors inside required sections.
  struct Section {
    std::string_view section, body, want;
  } sections[] = {
      {"brand", "{client: 65536}", "brand.client"},
      {"brand", "5", "brand: expected a mapping"},
      {"center", "{port: x}", "center.port: cannot read \"x\""},
      {"hall", "{ids: [\"1-65537\"]}", "hall.ids[0]: range \"1-65537\" names more than 65536"},
      {"hall", "{port: [80, 70000]}", "hall.port[1]"},
      {"hall", "{ip_group_url: \"http://x/%d/%d\"}", "hall.ip_group_url: takes one placeholder"},
      {"hall", "{mini_game_agent: {a: x}}", "hall.mini_game_agent.a (key)"},
      {"circuitbreaker", "{max_error_ratio: x}", "circuitbreaker.max_error_ratio"},
      {"circuitbreaker", "{retry_timeout: 4294967296}", "circuitbreaker.retry_timeout"},
      {"prometheus", "{port: 65536}", "prometheus.port"},
      {"business_redis", "{db: abc}", "business_redis.db"},
  };
  for (const auto& s : sections) {
    std::string text(kMinimal);
    std::string from = std::string(s.section) + ": {}";
    text.replace(text.find(from), from.size(), std::string(s.section) + ": " + std::string(s.body));
    auto opt = Decode(text, "f");
    ASSERT_FALSE(opt) << s.body;
    EXPECT_NE(opt.error().message().find(s.want), std::string::npos) << opt.error().message();
  }
  // A range of exactly 65536 ids is fine.
  std::string text(kMinimal);
  text.replace(text.find("hall: {}"), 8, "hall: {ids: [\"1-65536\"]}");
  EXPECT_TRUE(Decode(text, "f"));
}

TEST(Decode, SecretNumberIsNotQuotedInErrors) {
  std::string text(kMinimal);
  text.replace(text.find("center: {}"), 10, "center: {parent_pass_xor: 98765432109}");
  auto opt = Decode(text, "f");
  ASSERT_FALSE(opt);
  EXPECT_NE(opt.error().message().find("center.parent_pass_xor"), std::string::npos);
  EXPECT_EQ(opt.error().message().find("98765432109"), std::string::npos);
}

TEST(Decode, MissingRequiredSectionsAreNamedTogether) {
  auto empty = Decode("", "/etc/loginsvr.yaml");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "/etc/loginsvr.yaml: missing required sections: brand center wechat_app_info_redis "
            "business_redis hall alioss drovan log circuitbreaker prometheus");

  std::string text(kMinimal);
  text.replace(text.find("brand: {}"), 9, "brand:");  // null counts as missing
  text.replace(text.find("prometheus: {}"), 14, "");
  auto some = Decode(text, "x.yaml");
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error().message(), "x.yaml: missing required sections: brand prometheus");

  auto list = Decode("- a\n- b\n", "x.yaml");
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find("expected a mapping"), std::string::npos);
}

TEST(Duration, GoSyntax) {
  struct Case {
    std::string_view in;
    std::optional<Nanoseconds> want;
  } cases[] = {
      {"300s", 300s},
      {"10m", 10min},
      {"1h", 1h},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"100ms", 100ms},
      {"2us", 2us},
      {"3\xc2\xb5s", 3us},
      {"7ns", 7ns},
      {"-2m", -2min},
      {"+5s", 5s},
      {"0", 0s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1m0.25s", 60250ms},
      {"", std::nullopt},
      {"300", std::nullopt},
      {"3x", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1h-5m", std::nullopt},
      {"9999999999h", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
  EXPECT_EQ(ParseDuration("300").error().message(), "time: missing unit in duration \"300\"");
  EXPECT_EQ(ParseDuration("3x").error().message(), "time: unknown unit \"x\" in duration \"3x\"");
  EXPECT_EQ(ParseDuration("abc").error().message(), "time: invalid duration \"abc\"");
}

TEST(Rules, HallList) {
  EXPECT_EQ(HallList({"3", "10-12", "0", "x", "9-7", "1-2-3"}),
            (std::vector<std::uint32_t>{3, 10, 11, 12}));
  EXPECT_EQ(HallList({"5", "5", "x-2", "2-x", "4-4", "+6", " 7", "-8"}),
            (std::vector<std::uint32_t>{5, 5, 4, 6}));
  EXPECT_TRUE(HallList({}).empty());
}

TEST(Rules, AllowGuestLogin) {
  struct Case {
    std::vector<std::int32_t> list;
    std::uint32_t app;
    bool want;
  } cases[] = {
      {{}, 9, true},     {{0, 5}, 9, true},  {{-1, 5}, 5, false}, {{5, 7}, 5, true},
      {{5, 7}, 7, true}, {{5, 7}, 6, false}, {{7, 0}, 3, false},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowGuestLogin(c.list, c.app), c.want) << c.app;
}

TEST(Rules, Placeholders) {
  EXPECT_EQ(FillPlaceholders("http://h/ip?hall=%d", {"7"}), "http://h/ip?hall=7");
  EXPECT_EQ(FillPlaceholders("http://h/a%2Fb/%v?x=100%%", {"7"}), "http://h/a%2Fb/7?x=100%");
  EXPECT_EQ(FillPlaceholders("%s.%s.example", {"a", "b"}), "a.b.example");
  EXPECT_EQ(FillPlaceholders("%s-%s", {"only"}), "only-");
  EXPECT_EQ(FillPlaceholders("fixed", {"7"}), "fixed");
  // A value is inserted as text: its own "%" signs are never read as placeholders.
  EXPECT_EQ(FillPlaceholders("%s/%s", {"%s%d", "x"}), "%s%d/x");
  EXPECT_EQ(CountPlaceholders("a%2F%d%%%s"), 2u);
}

TEST(Accessors, ReadTheInstalledRecord) {
  EnvOpt o;
  o.Hall.IPGroupURL = "http://127.0.0.1/ipgroup?id=%d";
  o.Hall.MiniGameAgent = {{0, "a"}, {9, "b"}};
  o.Hall.OLTestIP = "10.0.0.1";
  o.Hall.OLTestPort = 7;
  o.Hall.IDs = {"1-3"};
  o.AllowGuestLogin = {5, 7};
  ASSERT_TRUE(Install(o));
  EXPECT_EQ(GetIPGroupURL(4000000000u), "http://127.0.0.1/ipgroup?id=4000000000");
  EXPECT_EQ(GetVGameAgent(7), "a");
  EXPECT_EQ(GetVGameAgent(9), "b");
  EXPECT_EQ(GetOLTestHall(), (std::pair<std::string, std::uint16_t>{"10.0.0.1", 7}));
  EXPECT_EQ(GetHallList(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_TRUE(IsAllowGuestLogin(7));
  EXPECT_FALSE(IsAllowGuestLogin(6));
  EXPECT_EQ(GetRegGive(), nullptr);
  EXPECT_FALSE(IsRegGiveDisabled("100_2"));

  o.Hall.MiniGameAgent = {{9, "b"}};
  o.RegGive = EntityRegGive{{}, {"100_2"}};
  ASSERT_TRUE(Install(o));
  EXPECT_EQ(GetVGameAgent(7), "");
  EXPECT_TRUE(IsRegGiveDisabled("100_2"));
  EXPECT_FALSE(IsRegGiveDisabled("100_20"));

  o.PackMix = PackMix{std::vector<std::uint8_t>(255), std::vector<std::uint8_t>(256)};
  auto bad = Install(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(Get().PackMix, std::nullopt);  // the earlier record stays
}

TEST(Accessors, UrlHostGroupsByCRC) {
  auto opt = Decode(WithMinimal(R"(
url_hosts:
  third_login: ["login.example.com", "both.example.com"]
  wechat_login: ["wx.example.com", "both.example.com"]
  wechat_review_login: ["review.example.com"]
)"),
                    "f");
  ASSERT_TRUE(opt) << opt.error().message();
  ASSERT_TRUE(Install(*opt));
  // CRC-32 (IEEE) of the host texts, computed by hand.
  struct Case {
    std::string host;
    std::optional<UrlHostGroup> group;
  };
  auto crc = [](std::string_view s) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  const std::vector<Case> cases = {
      {"login.example.com", UrlHostGroup::ThirdLogin},
      {"both.example.com", UrlHostGroup::ThirdLogin},  // the first group keeps it
      {"wx.example.com", UrlHostGroup::WechatLogin},
      {"review.example.com", UrlHostGroup::WechatReviewLogin},
      {"other.example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(GetUrlHostGroup(crc(c.host)), c.group);
  }
  EXPECT_NE(ConfigJSON(*opt).find("\"UrlHosts\":{\"ThirdLogin\":[\"login.example.com\""),
            std::string::npos);
  ASSERT_TRUE(Install(EnvOpt{}));
  EXPECT_EQ(GetUrlHostGroup(crc("login.example.com")), std::nullopt);
  auto bad = Decode(WithMinimal("url_hosts: {third_login: 5}\n"), "f");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("url_hosts.third_login"), std::string::npos);
  // The API host is a host name, never a path or a URL with credentials.
  for (std::string_view v : {"\"\"", "a/b", "u@h", "\"h x\""}) {
    auto host = Decode(WithMinimal("wechat_api_host: " + std::string(v) + "\n"), "f");
    ASSERT_FALSE(host) << v;
    EXPECT_NE(host.error().message().find("wechat_api_host"), std::string::npos);
  }
}

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetThirdPartyForTest(); }
  void TearDown() override { ResetThirdPartyForTest(); }
  TempDir dir_;
};

TEST_F(InitTest, SampleFilesLoad) {
  bool called = false;
  AddConfigCallback("wechat", [&](const std::string&) {
    called = true;
    return runtime::Ok();
  });
  auto st = Init((ExamplesDir() / "loginsvr.yaml").string(),
                 (ExamplesDir() / "thirdparty.yaml").string());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(GetTCPListenPort(), 8010);
  EXPECT_EQ(GetWsListenPort(), 8011);
  EXPECT_EQ(GetBrand()->ID, 2);
  EXPECT_EQ(GetUserFrom("wechat"), 142);
  EXPECT_TRUE(IsUserfromId("vodidavi", 6));
  EXPECT_TRUE(called);  // the sample's wechat section reaches its callback
}

TEST_F(InitTest, MissingFileStopsStartUp) {
  auto st = Init((dir_.path() / "nope.yaml").string(), (dir_.path() / "tp.yaml").string());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("missing required sections"), std::string::npos);
}

TEST_F(InitTest, UnreadableFileNamesItsCauseFirst) {
  auto tp = (dir_.path() / "tp.yaml").string();
  auto dirFile = dir_.path() / "dir.yaml";
  std::filesystem::create_directory(dirFile);
  struct Case {
    std::string path, cause;
  } cases[] = {
      {(dir_.path() / "nope.yaml").string(), "No such file or directory"},
      {dirFile.string(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = Init(c.path, tp);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind("cannot read " + c.path + ": " + c.cause + "; " + c.path +
                                             ": missing required sections: ",
                                         0),
              0u)
        << st.error().message();
  }
}

TEST_F(InitTest, UnreadableCAFileStopsStartUp) {
  auto tp = (dir_.path() / "tp.yaml").string();
  auto missing = (dir_.path() / "ca.pem").string();
  auto st = Init(dir_.Write("a.yaml", WithMinimal("tls_ca_file: " + missing + "\n")).string(), tp);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("tls_ca_file: cannot read \"" + missing + "\""),
            std::string::npos)
      << st.error().message();
  dir_.Write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  EXPECT_TRUE(
      Init(dir_.Write("b.yaml", WithMinimal("tls_ca_file: " + missing + "\n")).string(), tp));
}

TEST_F(InitTest, BadLogLevelStopsStartUp) {
  std::string text(kMinimal);
  text.replace(text.find("log: {}"), 7, "log: {level: verbose}");
  auto st = Init(dir_.Write("l.yaml", text).string(), (dir_.path() / "tp.yaml").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unrecognized level: \"verbose\"");
}

TEST_F(InitTest, PackMixIsLeftToStartUp) {
  std::string enc255 = "[", enc256 = "[", dec256 = "[";
  for (int i = 0; i < 256; ++i) {
    if (i < 255) enc255 += std::to_string(i) + ",";
    enc256 += std::to_string(i) + ",";
    dec256 += std::to_string(255 - i) + ",";
  }
  enc255.back() = ']';
  enc256.back() = ']';
  dec256.back() = ']';
  auto tp = (dir_.path() / "tp.yaml").string();

  // The loader keeps a table of the wrong length; start-up checks it after the breakers.
  ASSERT_TRUE(Init(dir_.Write("a.yaml", WithMinimal("pack_mix: {encode: " + enc255 +
                                                    ", decode: " + dec256 + "}\n"))
                       .string(),
                   tp));
  ASSERT_TRUE(Get().PackMix);
  auto bad = CheckPackMix(*Get().PackMix);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid pack_mix configs, both encode and decode table must be of 256 bytes");

  ASSERT_TRUE(Init(dir_.Write("b.yaml", WithMinimal("pack_mix: {encode: " + enc256 +
                                                    ", decode: " + dec256 + "}\n"))
                       .string(),
                   tp));
  auto t = CheckPackMix(*Get().PackMix);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Encode[0], 0);
  EXPECT_EQ(t->Encode[255], 255);
  EXPECT_EQ(t->Decode[0], 255);
  EXPECT_EQ(t->Decode[255], 0);

  ASSERT_TRUE(Init(dir_.Write("c.yaml", std::string(kMinimal)).string(), tp));
  EXPECT_FALSE(Get().PackMix);
}

// Every secret field carries a sentinel; none may reach the log, nor may a channel section.
TEST_F(InitTest, LoadConfigLineHoldsNoSecret) {
  const std::string main = R"(
run_mode: visible-run-mode
brand: {name: visible-brand}
center: {ip: 127.0.0.1, password: SENTINEL-center, parent_pass_xor: 3735928559}
wechat_app_info_redis: {addr: "127.0.0.1:1", password: SENTINEL-redis-app}
business_redis: {addr: "127.0.0.1:2", password: SENTINEL-redis-biz}
mysql: {host: h, user: u, password: SENTINEL-mysql}
hall: {}
alioss: {access_key: visible-key-id, access_secret: SENTINEL-oss}
drovan: {}
log: {level: info}
circuitbreaker: {}
prometheus: {}
alidayu: {key: k, secret: SENTINEL-alidayu}
alidayu1: {key: k1, secret: SENTINEL-alidayu1}
tessim_sign_sercetkey: SENTINEL-tessim
)";
  const std::string third = R"(
userfrom: {wechat: 5}
wechat: {appsecret: SENTINEL-wechat-section}
)";
  AddConfigCallback("wechat", [](const std::string&) { return runtime::Ok(); });
  logging::Capture cap;
  auto st = Init(dir_.Write("m.yaml", main).string(), dir_.Write("t.yaml", third).string());
  ASSERT_TRUE(st) << st.error().message();
  std::string text = cap.Text();
  EXPECT_NE(text.find("load config: {\"RunMode\":\"visible-run-mode\""), std::string::npos) << text;
  EXPECT_NE(text.find("visible-brand"), std::string::npos);
  EXPECT_NE(text.find("visible-key-id"), std::string::npos);
  EXPECT_EQ(text.find("SENTINEL"), std::string::npos) << text;
  EXPECT_EQ(text.find("3735928559"), std::string::npos) << text;
  EXPECT_EQ(text.find("Password"), std::string::npos);

  // The same holds for a record built by hand with every secret set.
  EnvOpt o;
  o.Center.Password = o.WechatAppInfoRedisOpt.Pass = o.BusinessRedisOpt.Pass = "SENTINEL";
  o.MysqlOpt.emplace().Password = "SENTINEL";
  o.AliOss.AccessSecret = o.AlidayuOpt.emplace().Secret = o.AlidayuOpt1.emplace().Secret =
      "SENTINEL";
  o.TessimSignSercetkey = "SENTINEL";
  o.Center.ParentPassXor = 3735928559u;
  std::string json = ConfigJSON(o);
  EXPECT_EQ(json.find("SENTINEL"), std::string::npos);
  EXPECT_EQ(json.find("3735928559"), std::string::npos);
}

}  // namespace
}  // namespace configs
