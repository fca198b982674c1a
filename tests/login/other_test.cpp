// The account reply dispatcher: replies 20504, 21755, 21772 and 20508 reach the exchange
// waiting for their GUID, only from the parent link.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "gprotocol/dispatch.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/runtime/io.h"
#include "internal/server/reply_channel.h"
#include "tests/login/fixture.h"

namespace logintest {
namespace {

namespace asio = boost::asio;
using OtherReply = LoginServer;

gprotocol::UUID Guid(std::uint8_t seed) {
  gprotocol::UUID g;
  for (int i = 0; i < 16; ++i) g.bytes[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return g;
}

gprotocol::Message Routed(std::uint16_t id, const gprotocol::UUID& g, std::uint8_t tag) {
  auto m = gprotocol::NewMessage(id);
  gprotocol::MsgBaseRoute r;
  r.GUID = g;
  m.SetRoute(r);
  m.SetBody(gprotocol::Bytes{tag, 1, 2, 3});
  return m;
}

std::optional<gprotocol::Message> WaitReply(server::ReplyWaiter& w) {
  auto res = asio::co_spawn(runtime::Io().executor(),
                            w.Wait(server::ReplyClock::now() + 10s, nullptr), asio::use_future)
                 .get();
  return res.message;
}

TEST_F(OtherReply, EachIdReachesItsOwnWaiter) {
  for (std::uint16_t id : {20504, 21755, 21772, 20508}) {
    SCOPED_TRACE(id);
    const auto g = Guid(static_cast<std::uint8_t>(id));
    auto w = server::NewReplyChannel(g, id);
    auto other = server::NewReplyChannel(g, id == 21772 ? 20508 : 21772);
    ASSERT_TRUE(pf_.parent->Send(Routed(id, g, 9)));
    auto m = WaitReply(w);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->GetMessageID(), id);
    EXPECT_EQ(m->GetBody()[0], 9);
    // The other id's slot stayed empty.
    EXPECT_TRUE(server::GetReplyChannel(g, id == 21772 ? 20508 : 21772)->TrySend(Routed(id, g, 1)));
  }
}

TEST_F(OtherReply, OfflineBlockedAndUnroutedReplies) {
  logging::Capture cap;
  // No slot for the GUID.
  ASSERT_TRUE(pf_.parent->Send(Routed(20504, Guid(1), 1)));
  // Two replies while the exchange has not taken the first.
  const auto g = Guid(2);
  auto w = server::NewReplyChannel(g, 20508);
  ASSERT_TRUE(pf_.parent->Send(Routed(20508, g, 1)));
  ASSERT_TRUE(pf_.parent->Send(Routed(20508, g, 2)));
  // 20504 is not a route id: a frame that does not mark itself routed has no route section.
  auto bare = gprotocol::NewMessage(20504);
  bare.SetBody(gprotocol::Bytes{1});
  ASSERT_TRUE(pf_.parent->Send(std::move(bare)));
  Barrier();
  EXPECT_TRUE(Eventually([&] {
    return CountOf(cap, "other login reply failed", "client if offline") == 1 &&
           CountOf(cap, "other login reply failed", "channel was blacked") == 1 &&
           CountOf(cap, "other login reply failed", "bad message") == 1;
  })) << cap.Text();
  auto m = WaitReply(w);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetBody()[0], 1);  // the first one
}

TEST_F(OtherReply, ClientConnectionCannotDeliver) {
  auto c = Tcp(loop_, listeners_->TCPPort());
  c->CheckVersion();
  auto w = server::NewReplyChannel(c->guid, 21772);
  const auto dropped = gprotocol::DroppedByKindCount();
  auto forged = Routed(21772, c->guid, 5);
  c->Send(21772, forged.GetBody(), forged.GetRoute());
  ASSERT_TRUE(Eventually([&] { return gprotocol::DroppedByKindCount() > dropped; }));
  EXPECT_TRUE(server::GetReplyChannel(c->guid, 21772)->TrySend(Routed(21772, c->guid, 6)));
  auto m = WaitReply(w);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetBody()[0], 6);
}

}  // namespace
}  // namespace logintest
