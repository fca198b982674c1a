/*
 * Tests GetName against simulated servers. NameService joins a NacosSim, which lists the instance,
 * with an RpcSim, which answers the calls, and its Client() finds the second through the first.
 * Lookup runs the coroutine on the shared Io and blocks the test until the result is there. The
 * tests check the request's bytes, the decoding of replies and the error texts.
 */
#include "tovname/name.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "drovan/codec/proto/codec.h"
#include "drovan/init.h"
#include "internal/pkg/runtime/io.h"
#include "tests/nacossim/nacossim.h"
#include "tests/rpcsim/rpcsim.h"
#include "tovname/pkg/namepb/tovname.pb.h"

namespace tovname {
namespace {

using namespace std::chrono_literals;

// Takes ints because the frames hold zero bytes, which would end a plain C string, and values
// above 127 such as 0xAC.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The name service: Name = App + "-srv", or what reply makes of the request.
struct NameService {
  // The handler in rpc reads this member at each request, so a test can replace it after
  // construction. Declared before rpc, it is built earlier and destroyed later than the simulator
  // that calls it.
  std::function<void(const std::shared_ptr<rpcsim::Conn>&, const rpcsim::Request&)> reply =
      [](const std::shared_ptr<rpcsim::Conn>& conn, const rpcsim::Request& req) {
        namepb::Data in, out;
        in.ParseFromString(req.body);
        out.set_name(in.app() + "-srv");
        conn->Reply(rpcsim::ReplyHeader(req), out.SerializeAsString());
      };
  rpcsim::RpcSim rpc{
      [this](const std::shared_ptr<rpcsim::Conn>& c, const rpcsim::Request& r) { reply(c, r); }};
  nacossim::NacosSim nacos;

  NameService() {
    auto addr = rpc.Addr();
    auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    nacos.SetInstances("tovname", {{.port = port}});
  }

  std::shared_ptr<drovan::Client> Client() {
    configs::EntityDrovan cfg;
    cfg.Namespace = "ns-login";
    cfg.IP = nacos.Host();
    cfg.Port = nacos.Port();
    cfg.AppName = "abc";
    auto c = drovan::NewClientFromConfig(cfg);
    EXPECT_TRUE(c);
    return *c;
  }
};

// Waiting on the future keeps c and app alive for GetName, which holds them by reference. Call it
// from outside the Io threads, or the coroutine may need the very thread that is blocked here.
runtime::Result<std::string> Lookup(drovan::Client& c, const std::string& app,
                                    std::chrono::steady_clock::duration timeout = kGetNameTimeout) {
  runtime::Io().Start();
  return boost::asio::co_spawn(runtime::Io().executor(), GetName(c, app, timeout),
                               boost::asio::use_future)
      .get();
}

TEST(GetName, EndToEndThroughNacosAndTheNameServiceWithTheWorkedFrame) {
  NameService svc;
  auto c = svc.Client();
  EXPECT_TRUE(svc.nacos.Requests().empty());  // nothing asked before the first call
  auto name = Lookup(*c, "abc");
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "abc-srv");
  auto q = nacossim::NacosSim::ParseQuery(svc.nacos.Requests().at(0).query);
  EXPECT_EQ(q["namespaceId"], "ns-login");
  EXPECT_EQ(q["serviceName"], "DEFAULT_GROUP@@tovname");
  auto reqs = svc.rpc.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // In protobuf terms 0x0A and 0x12 open string fields 1 and 2, each 7 bytes long, and 0x28 and
  // 0x30 open varint fields 5 and 6: 9 + 9 + 4 = 22 bytes.
  std::string header = Bytes({0x0A, 0x07}) + "tovname" + Bytes({0x12, 0x07}) + "GetName" +
                       Bytes({0x28, 0x01, 0x30, 0x0B});
  // Both lengths in the prefix are big-endian: 0x27 is 39, the whole frame (prefix 12, header 22,
  // body 5), and 0x16 is the header's 22.
  EXPECT_EQ(reqs[0].frame,
            Bytes({0xAC, 0xDF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x27, 0x00, 0x00, 0x00, 0x16}) +
                header + Bytes({0x0A, 0x03, 'a', 'b', 'c'}));
}

TEST(GetName, EmptyAppIsAnEmptyBody) {
  NameService svc;
  auto c = svc.Client();
  auto name = Lookup(*c, "");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "-srv");
  auto frame = svc.rpc.Requests().at(0).frame;
  // An empty app is not encoded at all, so the frame ends after the header: 12 + 22 = 34.
  EXPECT_EQ(frame.size(), 34u);
  EXPECT_EQ(frame.substr(4, 8), Bytes({0, 0, 0, 34, 0, 0, 0, 22}));
}

TEST(GetName, ReplyTable) {
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<rpcsim::Conn>&, const rpcsim::Request&)> reply;
    std::string want;  // the name, or "!" + the error
  } cases[] = {
      {"both fields set",
       [](auto& conn, auto& req) {
         conn->Reply(rpcsim::ReplyHeader(req), Bytes({0x0A, 0x01, 'x', 0x12, 0x02, 'n', 'm'}));
       },
       "nm"},
      {"empty name", [](auto& conn, auto& req) { conn->Reply(rpcsim::ReplyHeader(req), ""); },
       ""},
      {"name as varint",
       [](auto& conn, auto& req) {
         // 0x10 is field 2 with wire type 0, a varint, where Name needs the length-delimited type
         // 2.
         conn->Reply(rpcsim::ReplyHeader(req), Bytes({0x10, 0x01}));
       },
       "!reading body proto: wrong wireType = 0 for field Name"},
      {"system-level error",
       [](auto& conn, auto& req) {
         auto h = rpcsim::ReplyHeader(req);
         h.set_error("no such app");
         h.set_status(1);
         conn->Reply(h, "");
       },
       "!no such app"},
      {"connection dropped", [](auto& conn, auto&) { conn->Close(); },
       "!unexpected EOF"},
  };
  for (const auto& k : cases) {
    NameService svc;
    svc.reply = k.reply;
    auto c = svc.Client();
    auto got = Lookup(*c, "abc");
    // Works for an empty want too: index 0 of an empty std::string is its zero terminator, not
    // '!'.
    if (k.want[0] == '!') {
      ASSERT_FALSE(got) << k.name;
      EXPECT_EQ(got.error().message(), k.want.substr(1)) << k.name;
    } else {
      ASSERT_TRUE(got) << k.name << ": " << got.error().message();
      EXPECT_EQ(*got, k.want) << k.name;
    }
  }
}

TEST(GetName, NoInstanceAndNoAnswer) {
  NameService svc;
  svc.nacos.SetInstances("tovname", {});
  auto c = svc.Client();
  auto none = Lookup(*c, "abc");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "service list is empty");

  NameService quiet;
  // The request arrives but is never answered, so the 50 ms limit is what ends this lookup.
  quiet.reply = [](auto&, auto&) {};
  auto q = quiet.Client();
  auto late = Lookup(*q, "abc", 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "client request timeout");
}

TEST(NamePb, DataDecodingRefusals) {
  namepb::Data d;
  auto s = drovan::codec::proto::Decode(Bytes({0x10, 0x00}), d);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "proto: wrong wireType = 0 for field Name");
  // 0x0C is field 1 with wire type 4, an end group although no group was opened.
  s = drovan::codec::proto::Decode(Bytes({0x0C}), d);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "proto: Data: wiretype end group for non-group");
  EXPECT_EQ(namepb::Data::descriptor()->full_name(), "namepb.Data");
  EXPECT_EQ(namepb::Data::descriptor()->file()->name(), "tovname.proto");
}

}  // namespace
}  // namespace tovname
