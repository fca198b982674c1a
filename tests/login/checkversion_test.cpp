// Check version over real TCP connections: the context each form stores and the refusals.
#include "api/username/client.h"
#include "internal/pkg/log/log.h"
#include "tests/login/fixture.h"

namespace logintest {
namespace {

namespace cl = api::username::client;

// The resize cuts or zero-fills the body to exactly `size`: V2(59) is one byte short of the
// accepted form, and V2(61) carries a single zero where a host would start.
gprotocol::Bytes V2(std::size_t size, std::string_view dev = "DEV-1") {
  auto b = cl::CheckVersion2Body(0x1122334455667788ull, 1001, 31, 0x4004, dev);
  b.resize(size, 0);
  return b;
}

using CheckVersion = LoginServer;

TEST_F(CheckVersion, Version2BodiesAndTheirHosts) {
  struct Case {
    std::string name;
    gprotocol::Bytes body;
    std::uint8_t result;
    std::string host;
  };
  // The host begins at byte 60, right after the fixed part, and runs up to its zero byte.
  auto withTail = [](std::string_view tail) {
    auto b = V2(60);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // Past 60 bytes a zero is required: "l-x1.example.com" is 16 bytes, so its 19-byte tail holds
  // the host, the zero and two bytes that are ignored. Ten letters without a zero are refused
  // instead of being taken as a host.
  const std::vector<Case> cases = {
      {"17 bytes", V2(17), 2, ""},
      {"18 bytes", V2(18), 2, ""},
      {"59 bytes", V2(59), 2, ""},
      {"60 bytes", V2(60), 0, ""},
      {"61 bytes ending in zero", V2(61), 0, ""},
      {"host a", withTail(std::string("a\0", 2)), 0, "a"},
      {"host and trailing bytes", withTail(std::string("l-x1.example.com\0zz", 19)), 0,
       "l-x1.example.com"},
      {"70 bytes without a zero", withTail("abcdefghij"), 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Tcp(loop_, listeners_->TCPPort());
    // A host from an earlier connection must not survive in a reused record.
    client->Send(19, withTail(std::string("stale.example\0", 14)));
    // The first answer is taken off the connection here, so the next Recv returns the answer to
    // the case's own body.
    ASSERT_TRUE(client->Recv());
    client->Send(19, c.body);
    auto m = client->Recv();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->GetMessageID(), 1);
    auto r = cl::DecodeCheckVersionReply(m->GetBody());
    ASSERT_TRUE(r);
    // One result byte and a 16-byte GUID, on refusal as well as on success.
    EXPECT_EQ(m->GetBody().size(), 17u);
    EXPECT_EQ(r->Result, c.result);
    EXPECT_FALSE(r->GUID.IsZero());  // message 19 always names the GUID
    auto v = Probe(*client);
    ASSERT_TRUE(v.present);  // the connection stays open; the first context stays on refusal
    EXPECT_EQ(v.GUID, r->GUID);
    EXPECT_EQ(v.Host, c.result == 0 ? c.host : "stale.example");
    if (c.result == 0) {
      EXPECT_EQ(v.AppID, 1001u);
      EXPECT_EQ(v.ChannelID, 31u);
      EXPECT_EQ(v.Version, 0x1122334455667788ull);
      EXPECT_EQ(v.ClientType, 0x4004);
      EXPECT_EQ(v.IP, 0x7F000001u);
      EXPECT_FALSE(v.IsWebsocket);
      // Six characters are compared so that the zero after "DEV-1" is checked too.
      EXPECT_EQ(v.DeviceCode.substr(0, 6), std::string("DEV-1\0", 6));
    }
  }
}

TEST_F(CheckVersion, RefusedVersion2LeavesTheConnectionForAnotherTry) {
  auto client = Tcp(loop_, listeners_->TCPPort());
  client->Send(19, V2(17));
  auto m = client->Recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetBody()[0], 2);
  EXPECT_FALSE(Probe(*client).present);  // nothing stored
  // The same connection is used again: a refused version 2 check must not use it up.
  auto r = client->CheckVersion(2002, 7);
  EXPECT_EQ(r.Result, 0);
  EXPECT_EQ(Probe(*client).AppID, 2002u);
  // A second check replaces the context.
  client->CheckVersion(3003, 8);
  auto v = Probe(*client);
  EXPECT_EQ(v.AppID, 3003u);
  EXPECT_EQ(v.ChannelID, 8u);
}

TEST_F(CheckVersion, Version1FixedApplicationAndOptionalDeviceCode) {
  struct Case {
    gprotocol::Bytes body;
    std::string device;
  };
  auto b52 = cl::CheckVersion1Body(77, 0x20, "MY-DEVICE");
  // One byte short of the full form, the device code is left out and the check still succeeds.
  auto b51 = b52;
  b51.pop_back();
  for (const auto& c :
       std::vector<Case>{{cl::CheckVersion1Body(77, 0x20), ""}, {b52, "MY-DEVICE"}, {b51, ""}}) {
    SCOPED_TRACE(c.body.size());
    auto client = Tcp(loop_, listeners_->TCPPort());
    client->Send(0, c.body);
    auto m = client->Recv();
    ASSERT_TRUE(m);
    auto r = cl::DecodeCheckVersionReply(m->GetBody());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Result, 0);
    auto v = Probe(*client);
    ASSERT_TRUE(v.present);
    EXPECT_EQ(v.GUID, r->GUID);
    // The request names neither an application nor a channel, so 1002 and 200 are values the
    // server fills in.
    EXPECT_EQ(v.AppID, 1002u);
    EXPECT_EQ(v.ChannelID, 200u);
    EXPECT_EQ(v.Version, 77u);
    EXPECT_EQ(v.ClientType, 0x20);
    EXPECT_EQ(v.Host, "");
    EXPECT_EQ(v.DeviceCode.substr(0, v.DeviceCode.find('\0')), c.device);
  }
}

TEST_F(CheckVersion, Version1RefusalIsWrittenThenTheConnectionCloses) {
  // With 0 bytes the read ends before it starts (EOF); with 9 it ends partway through the body
  // (unexpected EOF). The log has to tell the two apart.
  for (std::size_t n : {0, 9}) {
    SCOPED_TRACE(n);
    logging::Capture cap;
    auto client = Tcp(loop_, listeners_->TCPPort());
    client->Send(0, gprotocol::Bytes(n, 1));
    auto m = client->Recv();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->GetMessageID(), 1);
    gprotocol::Bytes want(17, 0);
    want[0] = 2;  // refused, with a zero GUID
    EXPECT_EQ(m->GetBody(), want);
    // Unlike a refused version 2 check, this one ends the connection, but only after the reply has
    // been delivered.
    EXPECT_TRUE(client->ClosedByServer());
    // The log line may come after the client has seen the close, so it is polled for.
    EXPECT_TRUE(Eventually([&] {
      return cap.Text().find(n == 0 ? "check version error: EOF"
                                    : "check version error: unexpected EOF") != std::string::npos;
    }));
  }
}

}  // namespace
}  // namespace logintest
