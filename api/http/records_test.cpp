/*
 * Checks the record conversions without a server or a network: digests, guest names, route
 * records, reply texts and address parsing. The tests fill plain structs, call the conversions
 * directly and compare the results. Many inputs sit on an edge, such as text too long for its
 * field or a half-finished escape, so a change in cutting, masking or key order shows up here.
 */
#include "api/http/records.h"

#include <gtest/gtest.h>

#include "internal/server/node_context.h"

namespace api::http {
namespace {

std::string Hex(const std::array<std::uint8_t, 16>& d) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto b : d) (s += k[b >> 4]) += k[b & 15];
  return s;
}

TEST(PasswordField, UpperCasedTwoRoundsThenRaw) {
  // The registration digest of "Secret12", whatever the letter case sent.
  for (const char* p : {"Secret12", "secret12", "SECRET12"})
    EXPECT_EQ(Hex(PasswordField(p)), "f0cc88f0deea05e3ebfb002d9a62957c") << p;
  // The hex MD5 of "Secret12" reaches the socket road's field for "Secret12".
  for (const char* p : {"98dfa50eee50910cb49bb06e65230e7d", "98DFA50EEE50910CB49BB06E65230E7D"})
    EXPECT_EQ(Hex(PasswordField(p)), "90ea5759d67bc38543f0566e437c410e") << p;
  // Holds only where the C library has the C.UTF-8 locale; without it, é and É stay different
  // bytes.
  EXPECT_EQ(PasswordField("école"), PasswordField("ÉCOLE"));
}

TEST(GuestName, LeadingHexPairsInUpperCase) {
  // An odd tail, a bad second digit and a bad first digit each end the name; a lone digit gives
  // nothing.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "000102030405060708090A0B0C0D0E0F"},
      {"abcde", "ABCD"},
      {"ab1g22", "AB"},
      {"g0", ""},
      {"", ""},
      {"A", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GuestName(c.in), c.want) << c.in;
}

TEST(RouteRecords, FromTheRequest) {
  server::NodeContext nc;
  nc.IP = 0x01020304;
  nc.Version = 9;
  nc.AppID = 5;
  nc.ChannelID = 6;
  // Differs from the types set on the guest requests, so the guest checks show that this one is
  // not used there.
  nc.ClientType = 0xF004;

  // With 0x4000 set, the flag is 0 and the other high bits go; with no high bits, 0x8000 is added
  // and the flag is 1.
  const struct {
    std::uint16_t in, want;
    std::uint8_t lusma;
  } types[] = {{0x0005, 0x8005, 1}, {0x4005, 0x4005, 0}, {0xF005, 0x4005, 0}};
  for (const auto& t : types) {
    ReqLoginByGuest g;
    g.ClientType = t.in;
    g.Username = "0a";
    auto r = NewMsgRouteLoginByGuest(nc, g);
    EXPECT_EQ(r.ClientType, t.want) << t.in;
    EXPECT_EQ(r.IsLusmaPlatform, t.lusma) << t.in;
    EXPECT_EQ(r.UserFrom, 1);
    EXPECT_EQ(r.UserName[0], u'0');
    EXPECT_EQ(r.UserName[1], u'A');
    EXPECT_EQ(r.UserName[2], 0);
  }

  ReqAllocRole a;
  a.DeviceCode = std::string(50, 'd');
  // Set to something other than 1 to show that the builder ignores it.
  a.Sex = 2;
  a.ChannelID = 77;
  a.Nickname = "nick";
  auto role = NewMsgRouteAllocRole(nc, a);
  EXPECT_EQ(role.Sex, 1);
  EXPECT_EQ(role.Channel, 77u);
  EXPECT_EQ(role.ClientType, 0xF004);
  EXPECT_EQ(std::string(role.Code.begin(), role.Code.begin() + 41), std::string(41, 'd'));
  EXPECT_EQ(role.Code[41], 0);

  ReqLoginByUsername u;
  u.Username = std::string(40, 'x');
  u.ClientType = 0xF004;
  u.UserfromId = 7;
  auto v4 = NewMsgRouteLoginByUsernameV4(nc, u);
  EXPECT_EQ(v4.ClientType, 0x0004);
  EXPECT_EQ(v4.UserfromId, 7u);
  EXPECT_EQ(v4.UserName[35], u'x');
  EXPECT_EQ(v4.Encode().size(), 151u);
}

// Whole texts are compared, so the order of the keys counts as well as their values.
TEST(Replies, FailureForms) {
  EXPECT_EQ(RspLoginByUsernameFailed(255, 0),
            R"({"status":255,"msg":"unknown","guid":"","userid":0,"serverip":"","serverport":0,)"
            R"("serveripstr":"","serveriparr":null,"logindata":""})");
  EXPECT_EQ(RspLoginByGuestFailed(5, 9),
            R"({"status":5,"msg":"locked","guid":"","userid":9,"serverip":"","serverport":0,)"
            R"("serveripstr":""})");
  EXPECT_EQ(RspAllocRole(2, "G1"), R"({"status":2,"msg":"password error","username":"G1"})");
}

TEST(ParseParams, OneSchemeCutAndTheQueryKeptAsSent) {
  // Upper-case HTTPS is left in place, and of two schemes only the first goes. Spaces stay in the
  // address, while the first segment loses its own.
  const struct {
    const char* uri;
    const char* address;
    std::vector<std::string> segments;
  } cases[] = {
      {"https://wechat/login", "wechat/login", {"wechat", "login"}},
      {"http://qq", "qq", {"qq"}},
      {"HTTPS://qq", "HTTPS://qq", {"HTTPS:", "", "qq"}},
      {"https://http://x", "http://x", {"http:", "", "x"}},
      {" qq /a ", " qq /a ", {"qq", "a "}},
      {"/x", "/x", {"", "x"}},
      {"", "", {""}},
  };
  server::NodeContext nc;
  nc.AppID = 1001;
  for (const auto& c : cases) {
    ReqLoginByOther req;
    req.Uri = c.uri;
    thirdparty::Params p;
    auto address = parseParams(nc, req, p);
    ASSERT_TRUE(address) << c.uri;
    EXPECT_EQ(*address, c.address);
    EXPECT_EQ(p.URIParams, c.segments) << c.uri;
    EXPECT_EQ(p.NodeContext.AppID, 1001u);
  }

  ReqLoginByOther req;
  // A cut-off escape in a value is kept as sent, + decodes to a space and %21 to an exclamation
  // mark.
  req.Value = "a=1&b=x%2&c=a+b%21";
  thirdparty::Params p;
  ASSERT_TRUE(parseParams(nc, req, p));
  EXPECT_EQ(p.Get("a"), "1");
  EXPECT_EQ(p.Get("b"), "x%2");
  EXPECT_EQ(p.Get("c"), "a b!");

  // A bad escape in a name, unlike one in a value, fails the whole query, and the message quotes
  // all of it.
  req.Value = "a%zz=1&b=2";
  auto bad = parseParams(nc, req, p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad params(a%zz=1&b=2)");
}

}  // namespace
}  // namespace api::http
