/*
 * Checks Directory on its own, then the console commands against the process directory. Fill loads
 * the groups while no hall is online, so a test makes the halls it wants selectable with JoinIn.
 * The dispatch tests vary weight, hash and requested hall, the state tests read the Lists back
 * through Group, and the document tests feed JSON directly.
 */
#include "internal/hall/hall.h"

#include <gtest/gtest.h>

#include "internal/pkg/log/log.h"

namespace hall {
namespace {

gprotocol::UUID Guid() { return gprotocol::UUID{}; }

Settings Plain() {
  Settings s;
  s.miniGameIDs = {500, 501};
  return s;
}

// Halls 10, 20 (white), 30 (black), 40 (unknown), 50 (safemode) known in their groups.
void Fill(Directory& d) {
  d.Init();
  // Hall 21 has no address and gets no entry, 22 keeps just its string, and "x" reads as id 0.
  // "other" and "list" are neither strings nor objects and are ignored.
  EXPECT_TRUE(d.ApplyDocument(R"({
    "ipWhiteGroup": {"10": ["1.1.1.1", "1.1.1.2"], "20": ["2.2.2.2"], "21": [], "22": [7, "2.2.2.3"]},
    "ipBlackGroup": {"30": ["3.3.3.3"]},
    "ipUnkownGroup": {"40": ["4.4.4.4"]},
    "ipSafeMode": {"50": ["5.5.5.5"], "x": ["9.9.9.9"]},
    "reconnect": "8.8.8.8",
    "other": 5,
    "list": ["ignored"]
  })"));
}

TEST(Dispatch, WeightPicksTheGroup) {
  Directory d(Plain());
  Fill(d);
  // Join ports are 7000 plus the id, so the port shows which online record was used, while the
  // address must come from the group.
  for (auto id : {10u, 20u, 30u, 40u, 50u}) d.JoinIn(id, "10.0.0." + std::to_string(id), 7000 + id);
  // The weights sit on the borders: 100 and 1 are white, 101 unknown, 0 safemode, -1 black.
  struct Case {
    std::int64_t weight;
    std::string ip;
    std::uint32_t hall;
  } cases[] = {{100, "1.1.1.1", 10},
               {1, "1.1.1.1", 10},
               {101, "4.4.4.4", 40},
               {0, "5.5.5.5", 50},
               {-1, "3.3.3.3", 30}};
  for (const auto& c : cases) {
    Choice got = d.Dispatch(Guid(), 1, 0, c.weight, 0, false);
    EXPECT_TRUE(got.ok) << c.weight;
    EXPECT_EQ(got.hallID, c.hall) << c.weight;
    EXPECT_EQ(got.ip, c.ip) << c.weight;
    EXPECT_EQ(got.port, 7000 + c.hall) << c.weight;
  }
}

// Joining in opposite orders gives the same List [10 20] in both, so directories that saw the
// notices in another order choose alike.
TEST(Dispatch, HashPicksHallAndAddressIndependentOfJoinOrder) {
  Directory a(Plain()), b(Plain());
  Fill(a);
  Fill(b);
  a.JoinIn(10, "x", 1);
  a.JoinIn(20, "y", 2);
  b.JoinIn(20, "y", 2);
  b.JoinIn(10, "x", 1);
  // The two all-ones values are odd, so they give index 1 and hall 20, as 1 and 3 do.
  for (std::uint64_t h : {0ull, 1ull, 2ull, 3ull, 0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull}) {
    Choice ca = a.Dispatch(Guid(), 1, 0, 50, h, false);
    Choice cb = b.Dispatch(Guid(), 1, 0, 50, h, false);
    EXPECT_EQ(ca.hallID, cb.hallID);
    EXPECT_EQ(ca.ip, cb.ip);
    EXPECT_EQ(ca.hallID, h % 2 == 0 ? 10u : 20u);
  }
  // Hall 10 has two addresses: the same hash picks the hall by the list and the
  // address by the entry, each by its own length.
  EXPECT_EQ(a.Dispatch(Guid(), 1, 0, 50, 2, false).ip, "1.1.1.1");
  a.Leave(20);
  // With 20 gone the list is [10]: 3 % 1 = 0 picks the hall and 3 % 2 = 1 its second address.
  EXPECT_EQ(a.Dispatch(Guid(), 1, 0, 50, 3, false).ip, "1.1.1.2");
}

TEST(Dispatch, NothingOnline) {
  Directory d(Plain());
  Fill(d);
  Choice c = d.Dispatch(Guid(), 1, 0, 50, 0, false);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.hallID, 0u);
  EXPECT_EQ(c.ip, "");
  // Hall 77 is offline; the request fails but the choice still names it.
  c = d.Dispatch(Guid(), 1, 77, 50, 0, false);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.hallID, 77u);
}

TEST(Dispatch, RequestedHall) {
  Directory d(Plain());
  Fill(d);
  d.JoinIn(10, "10.0.0.10", 7010);
  d.JoinIn(60, "10.0.0.60", 7060);  // in no group
  Choice c = d.Dispatch(Guid(), 1, 10, 50, 1, false);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.ip, "1.1.1.2");
  EXPECT_EQ(c.port, 7010);
  c = d.Dispatch(Guid(), 1, 60, 50, 1, false);  // no entry: a reconnect address
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.ip, "8.8.8.8");
  EXPECT_EQ(c.port, 7060);
  d.Lock(10);  // a locked hall is still given when asked for
  EXPECT_TRUE(d.Dispatch(Guid(), 1, 10, 50, 0, false).ok);
  EXPECT_FALSE(d.Dispatch(Guid(), 1, 99, 50, 0, false).ok);  // offline

  // Without Fill there are no reconnect addresses, so an online hall outside the group is refused.
  Directory noReconnect(Plain());
  noReconnect.JoinIn(60, "10.0.0.60", 7060);
  EXPECT_FALSE(noReconnect.Dispatch(Guid(), 1, 60, 50, 0, false).ok);
}

TEST(Dispatch, StaticOverridesAndTestUsers) {
  Settings s = Plain();
  s.hall.OuterIP = "9.9.9.9";
  s.hall.OuterPort = {7001, 7002};
  Directory d(s);
  Fill(d);
  // No hall is online, yet the static address answers with a port by remainder: 4 % 2 = 0 gives
  // 7001, 7 % 2 = 1 gives 7002.
  for (std::uint64_t h : {0ull, 1ull, 4ull, 7ull}) {
    Choice c = d.Dispatch(Guid(), 1, 0, 50, h, false);  // nothing online
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.ip, "9.9.9.9");
    EXPECT_EQ(c.port, h % 2 == 0 ? 7001 : 7002);
  }

  // Without ports the static address cannot answer alone: it needs a found hall and then replaces
  // just the address, keeping port 7010.
  s.hall.OuterPort.clear();
  Directory noPorts(s);
  Fill(noPorts);
  EXPECT_FALSE(noPorts.Dispatch(Guid(), 1, 0, 50, 0, false).ok);
  EXPECT_EQ(noPorts.Dispatch(Guid(), 1, 0, 50, 0, false).ip, "");
  noPorts.JoinIn(10, "10.0.0.10", 7010);
  Choice c = noPorts.Dispatch(Guid(), 1, 0, 50, 0, false);
  EXPECT_EQ(c.ip, "9.9.9.9");
  EXPECT_EQ(c.port, 7010);

  Settings ws = Plain();
  ws.hall.OuterIP = "9.9.9.9";
  ws.hall.OuterPort = {7001};
  ws.hall.InnerIP = "192.0.2.1";
  ws.hall.InnerPort = {8001};
  Directory inner(ws);
  // The WebSocket flag selects the inner address and port, though the outer pair is set too.
  c = inner.Dispatch(Guid(), 1, 0, 0, 0, true);
  EXPECT_EQ(c.ip, "192.0.2.1");
  EXPECT_EQ(c.port, 8001);

  Settings brand3 = Plain();
  brand3.brandID = 3;
  brand3.hall.OLTestIP = "6.6.6.6";
  brand3.hall.OLTestPort = 6666;
  Directory t(brand3);
  t.SetTestUserCheck([](std::uint32_t uid) { return uid == 1001; });
  c = t.Dispatch(Guid(), 1001, 0, 50, 0, false);
  EXPECT_FALSE(c.ok);  // the error stays
  EXPECT_EQ(c.ip, "6.6.6.6");
  EXPECT_EQ(c.port, 6666);
  EXPECT_EQ(t.Dispatch(Guid(), 1002, 0, 50, 0, false).ip, "");
}

TEST(Dispatch, MiniGames) {
  Directory d(Plain());
  Fill(d);
  EXPECT_FALSE(d.Dispatch(Guid(), 1, 0, 0, 0, true).ok);
  // 501 joins first, but the List is sorted to [500 501], so hash 1 gives 501.
  d.JoinIn(501, "10.0.5.1", 9501);
  d.JoinIn(500, "10.0.5.0", 9500);
  d.JoinIn(10, "10.0.0.10", 7010);
  Choice c = d.Dispatch(Guid(), 1, 0, 0, 1, true);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.hallID, 501u);
  EXPECT_EQ(c.ip, "10.0.5.1");
  EXPECT_EQ(c.port, 9501);
  c = d.Dispatch(Guid(), 1, 10, 0, 1, true);  // a requested hall: its online record
  EXPECT_EQ(c.ip, "10.0.0.10");
  d.Lock(500);
  EXPECT_EQ(d.MiniGames().List, std::vector<std::uint32_t>{501});
  d.Unlock(500);
  EXPECT_EQ(d.MiniGames().List, (std::vector<std::uint32_t>{500, 501}));
}

TEST(States, JoinLeaveLockUnlock) {
  Directory d(Plain());
  Fill(d);
  d.JoinIn(10, "10.0.0.10", 7010);
  d.JoinIn(10, "10.9.9.9", 9999);  // announced again: the first record stays
  // A WebSocket request for a hall answers from its online record, which makes the kept port
  // visible.
  EXPECT_EQ(d.Dispatch(Guid(), 1, 10, 0, 0, true).port, 7010);
  d.Leave(10);
  EXPECT_TRUE(d.Group(kWhite).List.empty());
  // Leave clears the List but keeps the addresses for a return.
  EXPECT_TRUE(d.Group(kWhite).Map.contains(10));
  // After Leave the old record is gone, so the new announcement counts.
  d.JoinIn(10, "10.9.9.9", 9999);
  EXPECT_EQ(d.Dispatch(Guid(), 1, 10, 0, 0, true).port, 9999);

  d.Lock(20);
  d.JoinIn(20, "10.0.0.20", 7020);  // locked: online but selectable nowhere
  EXPECT_TRUE(d.IsOnline(20));
  EXPECT_EQ(d.Group(kWhite).List, std::vector<std::uint32_t>{10});
  EXPECT_TRUE(d.Dispatch(Guid(), 1, 20, 50, 0, false).ok);
  d.Unlock(20);
  EXPECT_EQ(d.Group(kWhite).List, (std::vector<std::uint32_t>{10, 20}));
  d.Unlock(20);  // not locked: nothing
  d.Lock(20);
  d.Lock(20);
  EXPECT_EQ(d.Group(kWhite).List, std::vector<std::uint32_t>{10});
}

TEST(States, AddAndRemoveIP) {
  Directory d(Plain());
  logging::Capture cap;
  // Adding to an offline hall succeeds with a warning and stores the address; the List waits for
  // JoinIn.
  ASSERT_TRUE(d.AddIP("7.7.7.7", 70, kWhite));
  EXPECT_NE(cap.Text().find("hall(70) is not online"), std::string::npos);
  EXPECT_TRUE(d.Group(kWhite).List.empty());
  d.JoinIn(70, "10.0.0.70", 7070);
  EXPECT_EQ(d.Group(kWhite).List, std::vector<std::uint32_t>{70});
  ASSERT_TRUE(d.AddIP("7.7.7.8", 70, kWhite));
  ASSERT_TRUE(d.AddIP("7.7.7.8", 70, kWhite));
  EXPECT_EQ(d.Group(kWhite).Map[70].IPs, (std::vector<std::string>{"7.7.7.7", "7.7.7.8"}));
  EXPECT_NE(cap.Text().find("hall(70) is ready: [70], ips: [7.7.7.7 7.7.7.8]"), std::string::npos);

  d.Lock(70);
  ASSERT_TRUE(d.AddIP("7.7.7.9", 70, kBlack));  // the lock is not consulted
  EXPECT_EQ(d.Group(kBlack).List, std::vector<std::uint32_t>{70});

  ASSERT_TRUE(d.RemoveIP("7.7.7.7", 70, kWhite));
  EXPECT_EQ(d.Group(kWhite).List, std::vector<std::uint32_t>{});  // locked earlier
  // Taking the last address drops the whole entry, unlike Lock or Leave.
  ASSERT_TRUE(d.RemoveIP("7.7.7.8", 70, kWhite));
  EXPECT_FALSE(d.Group(kWhite).Map.contains(70));
  // Removing from an unknown hall is a success that only warns.
  ASSERT_TRUE(d.RemoveIP("7.7.7.8", 71, kWhite));
  EXPECT_NE(cap.Text().find("hall(71) is not for me to maintain"), std::string::npos);

  // Groups 5 and 0 lie outside 1 to 4, id 0 is refused, and so is an empty address.
  struct Bad {
    std::string ip;
    std::uint32_t id;
    int group;
  } bad[] = {{"1.1.1.1", 1, 5}, {"1.1.1.1", 0, 1}, {"", 1, 1}, {"1.1.1.1", 1, 0}};
  for (const auto& b : bad) {
    auto r = d.AddIP(b.ip, b.id, b.group);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ill-arguments");
    EXPECT_FALSE(d.RemoveIP(b.ip, b.id, b.group));
  }
}

TEST(States, ReconnectIPs) {
  Directory d(Plain());
  logging::Capture cap;
  d.SetReconnectIP("k", "1.2.3.4");
  d.SetReconnectIP("k", "1.2.3.4");
  d.SetReconnectIP("k", "");
  EXPECT_EQ(d.ReconnectIPs(), (std::vector<std::string>{"1.2.3.4", ""}));
  // The repeated address returns before the log call, so three calls leave two lines.
  EXPECT_EQ(cap.Lines().size(), 2u);
}

TEST(Document, HallIdTextsReadAsDecimalNumbers) {
  // 4294967303 is 2^32 + 7 and keeps its low 32 bits, 7; -1 wraps to all ones. A text with other
  // characters, such as 7x or a leading space, reads as 0 rather than 7.
  struct Case {
    std::string text;
    std::uint32_t id;
  } cases[] = {{"7", 7},   {"+7", 7},          {"-1", 0xFFFFFFFFu}, {"4294967303", 7},
               {"x", 0},   {"7x", 0},          {"", 0},             {" 7", 0},
               {"+-7", 0}, {"0012", 12}};
  for (const auto& c : cases) {
    Directory d(Plain());
    ASSERT_TRUE(d.ApplyDocument(R"({"ipWhiteGroup": {")" + c.text + R"(": ["1.1.1.1"]}})"));
    auto white = d.Group(3).Map;
    ASSERT_EQ(white.size(), 1u) << c.text;
    EXPECT_EQ(white.begin()->first, c.id) << c.text;
  }
}

TEST(Document, RefusesNonObjects) {
  Directory d(Plain());
  EXPECT_FALSE(d.ApplyDocument("[1,2]"));
  EXPECT_FALSE(d.ApplyDocument("nope"));
  EXPECT_TRUE(d.ApplyDocument("{}"));
}

}  // namespace
}  // namespace hall

#include "internal/cmdline/console.h"
#include "internal/hall/commands.h"

namespace hall {
namespace {

TEST(Commands, ConsoleTextsReachTheProcessDirectory) {
  // Installing default options and calling Init replaces the directory that earlier tests may have
  // left behind.
  configs::EnvOpt opt;
  ASSERT_TRUE(configs::Install(std::move(opt)));
  Init();
  auto cmds = Commands();
  EXPECT_EQ(cmdline::Exec("lua ADDIP(1.2.3.4,1001,3)", cmds.get()), "exec cmd success");
  // Group 7 does not exist, and the console returns the directory's error text.
  EXPECT_EQ(cmdline::Exec("lua ADDIP(1.2.3.4,1001,7)", cmds.get()), "ill-arguments");
  // The address was added while the hall was offline, so this join is what lists it.
  JoinIn(1001, "10.0.0.1", 7001);
  EXPECT_EQ(Default().Group(kWhite).List, std::vector<std::uint32_t>{1001});
  EXPECT_EQ(cmdline::Exec("lua LOCKHALL(1001)", cmds.get()), "exec cmd success");
  EXPECT_TRUE(Default().IsLocked(1001));
  EXPECT_TRUE(Default().Group(kWhite).List.empty());
  EXPECT_EQ(cmdline::Exec("lua UNLOCKHALL(1001)", cmds.get()), "exec cmd success");
  EXPECT_EQ(Default().Group(kWhite).List, std::vector<std::uint32_t>{1001});
  EXPECT_EQ(cmdline::Exec("lua REMOVEIP(1.2.3.4,1001,3)", cmds.get()), "exec cmd success");
  EXPECT_TRUE(Default().Group(kWhite).List.empty());
}

}  // namespace
}  // namespace hall
