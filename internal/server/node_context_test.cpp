/*
 * Checks that device codes are cut and padded, that released records come back empty, and that a
 * held record is not reused. The pool is shared by the whole process, so the tests read its
 * current size and draw past it rather than assume it starts empty.
 */
#include "internal/server/node_context.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "gprotocol/channels.h"

namespace server {
namespace {

gprotocol::UUID Guid(std::uint8_t b) {
  gprotocol::UUID u;
  u.bytes.fill(b);
  return u;
}

void ExpectEmpty(const NodeContext& nc) {
  EXPECT_TRUE(nc.GUID.IsZero());
  EXPECT_EQ(nc.Version, 0u);
  EXPECT_EQ(nc.AppID, 0u);
  EXPECT_EQ(nc.ChannelID, 0u);
  EXPECT_EQ(nc.ClientType, 0u);
  EXPECT_EQ(nc.Host, "");
  EXPECT_EQ(nc.DeviceCode, (std::array<std::uint8_t, consts::DeviceCodeLen>{}));
  EXPECT_EQ(nc.IP, 0u);
  EXPECT_FALSE(nc.IsWebsocket);
  EXPECT_EQ(nc.Done, nullptr);
}

// Walks the lengths around the array size: 41 is the longest code that still leaves a terminating
// zero, while 42 and 50 fill the array and so read back as empty text.
TEST(NodeContext, DeviceCodeIsCutAndPadded) {
  struct Case {
    std::size_t len;
    std::string text;
  } cases[] = {{0, ""}, {10, "dddddddddd"}, {41, std::string(41, 'd')}, {42, ""}, {50, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::vector<std::uint8_t> code(c.len, 'd');
    auto nc = NewNodeContext(Guid(1), 7, 2, 3, 4, "h", code, true, 5);
    for (std::size_t i = 0; i < consts::DeviceCodeLen; ++i)
      EXPECT_EQ(nc->DeviceCode[i], i < c.len ? 'd' : 0) << i;
    EXPECT_EQ(nc->DeviceCodeText(), c.text);
    PutNodeContext(nc);
  }
}

TEST(NodeContext, ReleasedContextComesBackEmpty) {
  boost::asio::io_context io;
  auto done = std::make_shared<gprotocol::Done>(io.get_executor());
  std::vector<std::uint8_t> code(20, 'x');
  auto nc = NewNodeContext(Guid(9), 1, 2, 3, 4, "host", code, true, 0x01020304, done);
  EXPECT_EQ(nc->GUID, Guid(9));
  EXPECT_EQ(nc->Host, "host");
  EXPECT_EQ(nc->Done, done);
  NodeContext* raw = nc.get();
  PutNodeContext(nc);
  EXPECT_EQ(nc, nullptr);
  // Take every pooled record until ours comes back: it must be empty.
  std::vector<NodeContextPtr> taken;
  bool seen = false;
  // One draw more than the pool holds is enough to reach the released record, wherever it lies.
  // Keeping the draws in `taken` stops them from going back and being drawn again.
  for (std::size_t i = 0, n = NodeContextPoolSize() + 1; i < n && !seen; ++i) {
    taken.push_back(GetNodeContext());
    ExpectEmpty(*taken.back());
    seen = taken.back().get() == raw;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(done.use_count(), 1);  // the pool keeps no hold on the connection's signal
  NodeContextPtr none;
  PutNodeContext(none);  // ignored
}

TEST(NodeContext, AHeldContextOutlivesTheConnectionAndIsNeverHandedOut) {
  std::vector<std::uint8_t> code(5, 'c');
  auto slot = NewNodeContext(Guid(3), 11, 12, 13, 14, "", code, false, 15);
  NodeContextPtr handler = slot;  // a handler still running
  PutNodeContext(slot);           // the connection closed
  EXPECT_EQ(handler->GUID, Guid(3));
  EXPECT_EQ(handler->AppID, 12u);
  EXPECT_EQ(handler->DeviceCodeText(), "ccccc");
  std::vector<NodeContextPtr> others;
  // Draws two more than are pooled, so the list is emptied and fresh records are made too; none
  // may be the one `handler` still holds.
  for (std::size_t i = 0, n = NodeContextPoolSize() + 2; i < n; ++i) {
    others.push_back(GetNodeContext());
    EXPECT_NE(others.back().get(), handler.get());
  }
  EXPECT_EQ(handler->ChannelID, 13u);
  // The loop drained the pool and `others` keeps its records, so dropping the last holder must add
  // exactly one.
  auto before = NodeContextPoolSize();
  NodeContext* raw = handler.get();
  handler.reset();
  EXPECT_EQ(NodeContextPoolSize(), before + 1);
  // The list hands out the record put back last, hence the same address, now cleared.
  auto again = GetNodeContext();
  EXPECT_EQ(again.get(), raw);
  ExpectEmpty(*again);
}

}  // namespace
}  // namespace server
