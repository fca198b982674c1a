// The guest login and role allocation end to end: client sockets, the listeners, the
// exchanges on the parent link, the simulated user and database servers, the hall answer,
// the business Redis and, for the user-event records, a Kafka mock cluster.
#include "api/guest/guest.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "api/username/client.h"
#include "api/username/exchange.h"
#include "configs/configs.h"
#include "gprotocol/des.h"
#include "gprotocol/dispatch.h"
#include "internal/env/env.h"
#include "internal/hall/hall.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/runtime/io.h"
#include "internal/server/node_context.h"
#include "internal/server/reply_channel.h"
#include "tests/login/fixture.h"
#include "tests/login/record_sink.h"

namespace logintest {
namespace {

namespace cl = api::username::client;
using UMode = platformsim::UserServer::Mode;
using DMode = platformsim::DatabaseServer::Mode;
using GuestID = std::array<std::uint8_t, 16>;

// Goes unencrypted as the first eight bytes of a message 9 body, with the block after it. The
// table in FailuresAnswerMessage4 sends it alone, with no block, and expects a refusal.
constexpr std::array<std::uint8_t, 8> kKey{0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68, 0xAC, 0xE0};

// Sixteen consecutive bytes, so Seq(0x20) is 20, 21 up to 2F. Tests use different seeds because
// the id, in hex, is the key of the simulated guest table, and a shared key would let one test's
// account answer another's login.
GuestID Seq(std::uint8_t first) {
  GuestID id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

// Upper case with the high digit first, so 0xAB becomes "AB". The case matters: this text is
// compared with the user name sent upstream and is the key given to SetGuest.
std::string Hex(std::span<const std::uint8_t> b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (auto c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// Zero-padded on the right. Text of n bytes or more fills the field and leaves no closing zero, so
// a caller that expects one must pass at most n - 1 characters.
gprotocol::Bytes Field(std::string_view text, std::size_t n) {
  gprotocol::Bytes b(n, 0);
  std::copy_n(text.begin(), std::min(text.size(), n), b.begin());
  return b;
}

// Writes n 16-bit units and zeroes those past the text, so n = 36 takes 72 bytes however short the
// name is. Characters are widened one by one, which is right for ASCII alone.
void PutUnits(gprotocol::ByteWriter& w, std::string_view ascii, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    w.Put(static_cast<std::uint16_t>(i < ascii.size() ? ascii[i] : 0));
}

// Calls of one Redis command so far.
long Calls(const std::string& info, std::string_view cmd) {
  // Redis reports a command as "cmdstat_hget:calls=12,usec=...", and std::stol stops at the comma,
  // giving 12. A command that has not run yet has no such line and counts as 0. The counters cover
  // the whole server, so tests compare differences.
  const std::string key = "cmdstat_" + std::string(cmd) + ":calls=";
  auto at = info.find(key);
  return at == std::string::npos ? 0 : std::stol(info.substr(at + key.size()));
}

// Helpers for both exchanges. Failed, Succeeded and Allocated take a message from Next, check its
// id before decoding, and return an empty value when decoding fails, so that the test goes on to
// report its own mismatch instead of crashing on an empty optional.
class Guest : public LoginServer {
 protected:
  // The block is encrypted under kKey on the way into the body. This default client type has bit
  // 0x4000 clear; BlockDecidesNameAndClientType shows how that bit changes the record.
  static void SendGuest(Client& c, const GuestID& id, std::uint16_t clientType = 0x0004) {
    c.Send(9, cl::LoginByGuestBody(kKey, cl::GuestBlock(id, clientType)));
  }
  // Blocks until a message comes. A closed connection becomes an exception, which gtest reports as
  // a failure of the running test, so callers can use the message without checking it.
  static gprotocol::Message Next(Client& c) {
    auto m = c.Recv();
    if (!m) throw std::runtime_error("connection ended");
    return std::move(*m);
  }
  // The five bytes are a one-byte result and a four-byte user id. The {0, 0} returned for an
  // undecodable body equals none of the pairs the tests expect, so it can't pass for a real
  // refusal.
  static std::pair<std::uint8_t, std::uint32_t> Failed(const gprotocol::Message& m) {
    EXPECT_EQ(m.GetMessageID(), 4);
    EXPECT_EQ(m.GetBody().size(), 5u);
    auto f = cl::DecodeLoginFailed(m.GetBody());
    return f ? std::pair{f->Result, f->UserID} : std::pair<std::uint8_t, std::uint32_t>{0, 0};
  }
  static cl::LoginReply Succeeded(const gprotocol::Message& m) {
    EXPECT_EQ(m.GetMessageID(), 3);
    auto r = cl::DecodeGuestLoginReply(m.GetBody());
    EXPECT_TRUE(r);
    return r.value_or(cl::LoginReply{});
  }
  static cl::AllocRoleReply Allocated(const gprotocol::Message& m) {
    EXPECT_EQ(m.GetMessageID(), 15);
    auto r = cl::DecodeAllocRoleReply(m.GetBody());
    EXPECT_TRUE(r);
    return r.value_or(cl::AllocRoleReply{});
  }
  // A result of 0 accepts the guest and any other value is the refusal code. A non-zero hallID is
  // the hall the user server proposes, and the login fails when that hall is not online.
  static platformsim::GuestAccount Account(std::uint32_t userID, std::uint32_t hallID = 0,
                                           std::uint8_t result = 0) {
    platformsim::GuestAccount g;
    g.userID = userID;
    g.hallID = hallID;
    g.result = result;
    return g;
  }
  // A request that the server accepts as it stands. The nickname must not be empty, since an empty
  // one is refused before anything goes to the database server.
  static cl::AllocRoleRequest Role(std::string nick = "Nick") {
    cl::AllocRoleRequest r;
    r.DeviceCode = "DEV-1";
    r.NickName = std::move(nick);
    r.Avatar = 5;
    r.Brand = 2;
    r.AppID = 1001;
    r.Channel = 31;
    r.Recommend = 0;
    return r;
  }
  // Replaces the main configuration for one test.
  struct ConfigScope {
    // The edit works on a second copy, so this one stays as it was and can be installed again on
    // destruction, even when a failed ASSERT leaves the test early.
    configs::EnvOpt saved = configs::Get();
    explicit ConfigScope(const std::function<void(configs::EnvOpt&)>& edit) {
      configs::EnvOpt o = saved;
      edit(o);
      EXPECT_TRUE(configs::Install(std::move(o)));
    }
    ~ConfigScope() { (void)configs::Install(saved); }
  };
};

// Compares both directions byte by byte, so a moved or resized field fails even if the decoders
// would still agree with each other.
TEST_F(Guest, SuccessSendsTheExactRecordAndAnswersOneAddress) {
  const GuestID id = Seq(0x00);
  platformsim::GuestAccount g = Account(91001);
  g.guid = Fixed(0x60);
  users_->SetGuest(Hex(id), g);
  // Capturing must start before the login, or the response line checked at the end could be
  // written unseen.
  logging::Capture cap;
  auto c = Checked();
  const std::size_t before = users_->Count();
  c->Send(9, cl::LoginByGuestBody(kKey, cl::GuestBlock(id, 0x0003, 1)));
  auto m = Next(*c);
  ASSERT_EQ(m.GetMessageID(), 3);
  gprotocol::ByteWriter want3;
  want3.PutBytes(Fixed(0x60).bytes).Put(std::uint32_t{91001}).Put(std::uint32_t{0x0A010203});
  want3.Put(kHallPort).PutBytes(Field("10.1.2.3", 128));
  EXPECT_EQ(m.GetBody(), want3.Take());

  auto reqs = users_->Requests();
  // Exactly one request went upstream since the count was taken, which makes back() below the
  // record of this login.
  ASSERT_EQ(reqs.size(), before + 1);
  const auto& q = reqs.back();
  EXPECT_EQ(q.msgID, 21773);
  // The route carries the connection's GUID. The reply comes back under the same GUID, and that is
  // how it finds the waiting login.
  EXPECT_EQ(q.route.GUID, c->guid);
  EXPECT_EQ(q.route.FromServer, kServerID);
  EXPECT_EQ(q.route.ToServer, kUserServerID);
  EXPECT_EQ(q.route.ServerType, 3);
  EXPECT_EQ(q.route.Reserved, 0);
  gprotocol::ByteWriter want;
  // The layout adds up to 129 bytes: 8 of head, 72 of name, 8 of version, 24 of zeros, three
  // 4-byte numbers, then 2, 2 and 1. The client sent type 0x0003, and the record holds 0x8003 with
  // the last byte set to 1.
  want.Put(std::uint32_t{0}).Put(std::uint8_t{0}).PutBytes(gprotocol::Bytes(3, 0));
  PutUnits(want, "000102030405060708090A0B0C0D0E0F", 36);
  want.Put(std::uint64_t{0x0102}).PutBytes(gprotocol::Bytes(24, 0));
  want.Put(std::uint32_t{0x7F000001}).Put(std::uint32_t{1001}).Put(std::uint32_t{31});
  want.Put(std::uint16_t{1}).Put(std::uint16_t{0x8003}).Put(std::uint8_t{1});
  EXPECT_EQ(q.body, want.Take());

  // The guest id is a credential: log lines show only its ends.
  EXPECT_TRUE(Eventually([&] { return CountOf(cap, "guest login response", "0001...0E0F") == 1; }))
      << cap.Text();
  EXPECT_EQ(cap.Text().find(Hex(id)), std::string::npos);
  EXPECT_EQ(cap.Text().find("000102030405060708"), std::string::npos);
}

// Bit 0x4000 of the client type decides. When it is clear, 0x8000 is set and the flag is 1: 0x0003
// becomes 0x8003. When it is set, 0x8000 is cleared and the flag is 0: 0xC001 becomes 0x4001.
TEST_F(Guest, BlockDecidesNameAndClientType) {
  // The entry under the empty name answers any id that has no entry of its own, so the rows below
  // need no accounts.
  users_->SetGuest("", Account(92001));
  struct Case {
    std::string name;
    gprotocol::Bytes plain;
    std::string userName;
    std::uint16_t clientType;
    std::uint8_t flag;
  };
  const GuestID ab = [] {
    GuestID x;
    x.fill(0xAB);
    return x;
  }();
  auto block = [](const GuestID& id, std::uint16_t ct, std::uint8_t sex = 0) {
    return cl::GuestBlock(id, ct, sex);
  };
  const GuestID id20 = Seq(0x20);
  std::string abName;
  for (int i = 0; i < 16; ++i) abName += "AB";
  // The 8-byte block reaches half of the id. Bytes 20 to 27 are kept, the other eight read as
  // zero, and the absent client type reads as 0, which becomes 0x8000 with the flag at 1.
  const std::vector<Case> cases = {
      {"ids 00..0F", block(Seq(0), 0x0003), "000102030405060708090A0B0C0D0E0F", 0x8003, 1},
      {"ids AB", block(ab, 0x4123), abName, 0x4123, 0},
      {"both top bits", block(Seq(0x10), 0xC001), Hex(Seq(0x10)), 0x4001, 0},
      {"block of 8 bytes", gprotocol::Bytes(id20.begin(), id20.begin() + 8),
       Hex(Seq(0x20)).substr(0, 16) + std::string(16, '0'), 0x8000, 1},
      {"sex byte 1", block(Seq(0), 0x0003, 1), "000102030405060708090A0B0C0D0E0F", 0x8003, 1},
      {"sex byte 2", block(Seq(0), 0x0003, 2), "000102030405060708090A0B0C0D0E0F", 0x8003, 1},
  };
  // Filled by the first row, which has the same id and client type as the two sex rows. Those rows
  // can then differ from it in the sex byte alone, so the order of the table matters.
  gprotocol::Bytes firstBody;
  auto c = Checked();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c->Send(9, cl::LoginByGuestBody(kKey, tc.plain));
    EXPECT_EQ(Next(*c).GetMessageID(), 3);
    const auto q = users_->Requests().back();
    EXPECT_EQ(q.userName, tc.userName);
    EXPECT_EQ(q.clientType, tc.clientType);
    EXPECT_EQ(q.isLusmaPlatform, tc.flag);
    ASSERT_EQ(q.body.size(), 129u);
    // The name field starts at offset 8. Its 32 hex digits take 64 bytes and end at 72, so the
    // last four of the 36 units must stay zero.
    EXPECT_EQ(gprotocol::Bytes(q.body.begin() + 72, q.body.begin() + 80), gprotocol::Bytes(8, 0));
    if (firstBody.empty()) firstBody = q.body;
    if (tc.name.starts_with("sex")) {
      EXPECT_EQ(q.body, firstBody);  // Sex is not forwarded
    }
  }
}

// Each row runs on its own connection with its own log capture. A row states what the client gets,
// whether a request reached the user server, and the error text expected in the log; an empty text
// skips the log check.
TEST_F(Guest, FailuresAnswerMessage4) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<void(Client&)> send;
    bool checkVersion;
    std::uint8_t result;
    std::uint32_t userID;
    bool upstream;    // a 21773 was sent
    std::string err;  // logged with "guest login failed"
  };
  auto guest = [](std::uint8_t seed) { return [seed](Client& c) { SendGuest(c, Seq(seed)); }; };
  const std::vector<Case> cases = {
      {"body of 8 bytes", [] {},
       [](Client& c) { c.Send(9, gprotocol::Bytes(kKey.begin(), kKey.end())); }, true, 255, 0,
       false, "bad message"},
      {"block of 20 bytes", [] {},
       [](Client& c) {
         gprotocol::Bytes b(kKey.begin(), kKey.end());
         // 28 bytes are the 8 of the key plus 20 of block. DES works on blocks of 8 bytes and 20
         // is not a multiple of 8, so the body is refused before anything is sent upstream.
         b.resize(28, 7);
         c.Send(9, b);
       },
       true, 255, 0, false, "bad message"},
      {"no check version", [] {}, guest(0x30), false, 255, 0, false, ""},
      {"refused with 2", [] { users_->SetGuest(Hex(Seq(0x31)), Account(0, 0, 2)); }, guest(0x31),
       true, 2, 0, true, "code: 2"},
      {"locked in 81 bytes",
       [] {
         auto g = Account(5555, 0, 5);
         // A refusal may be shorter than a success. The user id sits at offset 73, so 81 bytes
         // still hold it and the client is told 5555 along with code 5.
         g.replyLength = 81;
         users_->SetGuest(Hex(Seq(0x32)), g);
       },
       guest(0x32), true, 5, 5555, true, "code: 5"},
      {"reply of 72 bytes",
       [] {
         auto g = Account(4444);
         // 72 bytes end before the user id at offset 73, so the reply is unusable and the client
         // gets 255 with user id 0, not 4444.
         g.replyLength = 72;
         users_->SetGuest(Hex(Seq(0x33)), g);
       },
       guest(0x33), true, 255, 0, true, "bad message"},
      {"success shorter than 97 bytes",
       [] {
         auto g = Account(4445);
         // One byte short of the 97 that a success needs. The account was accepted, yet the client
         // must see a failure and no user id.
         g.replyLength = 96;
         users_->SetGuest(Hex(Seq(0x34)), g);
       },
       guest(0x34), true, 255, 0, true, "bad message"},
      {"no reply",
       [] {
         users_->SetGuest(Hex(Seq(0x35)), Account(3333));
         users_->SetMode(UMode::Silent);
         // The short wait lets the timeout come quickly. It is a process-wide setting, so the end
         // of the loop body puts it back to ten seconds for the rows that follow.
         api::username::SetReplyWait(100ms);
       },
       guest(0x35), true, 255, 0, true, "timeout"},
      {"proposed hall not online", [] { users_->SetGuest(Hex(Seq(0x36)), Account(2222, 99999)); },
       guest(0x36), true, 6, 0, true, "hall dispatch: not available hall"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.setup();
    logging::Capture cap;
    auto c = Tcp(loop_, listeners_->TCPPort());
    if (tc.checkVersion) {
      c->CheckVersion();
    } else {
      c->Send(19, gprotocol::Bytes(17, 0));  // refused: no context is stored
      // The version answer has to be read here, or the Next below would return it in place of
      // message 4.
      ASSERT_EQ(Next(*c).GetMessageID(), 1);
    }
    const std::size_t before = users_->Count();
    tc.send(*c);
    EXPECT_EQ(Failed(Next(*c)), std::pair(tc.result, tc.userID));
    // Shows where a row failed: refused locally leaves the count alone, while a bad reply, a
    // timeout or a missing hall comes after one request has gone out.
    EXPECT_EQ(users_->Count(), before + (tc.upstream ? 1 : 0));
    if (!tc.err.empty()) {
      EXPECT_EQ(CountOf(cap, "guest login failed", "\"err\":\"" + tc.err + "\""), 1u) << cap.Text();
    }
    // Undoes the silent row before the next one starts. For the other rows nothing is held, and
    // these calls set the values that already apply.
    users_->ReleaseHeld();
    users_->SetMode(UMode::Answer);
    api::username::SetReplyWait(10s);
  }
  // Guests have no password-error lock.
  EXPECT_EQ(RedisCmd({"EXISTS", "u:" + Hex(Seq(0x31)) + ":pwderr"}), ":0\r\n");
}

// With no user server known, the login must fail without sending anything and must give back its
// place in the limiter.
TEST_F(Guest, NoUserServerSendsNothing) {
  ASSERT_TRUE(pf_.parent->SendLeave(kUserServerID, 3));
  // The leave notice travels on the parent link and the login on a client socket, so without this
  // wait the login could run while the user server is still listed.
  Barrier();
  auto c = Checked();
  const std::size_t before = users_->Count();
  SendGuest(*c, Seq(0x40));
  EXPECT_EQ(Failed(Next(*c)), std::pair(std::uint8_t{255}, std::uint32_t{0}));
  EXPECT_EQ(users_->Count(), before);
  EXPECT_EQ(rate::Default().InUse(), 0);
  // Announces the same server id and type again, followed by a Barrier, so that later logins find
  // a user server.
  ASSERT_TRUE(pf_.parent->SendNotice(0x7009, {kUserServerID, 3, 0x7F000001, 0}));
  Barrier();
}

TEST_F(Guest, ClientLeavingEndsTheWait) {
  users_->SetGuest("", Account(1212));
  users_->SetMode(UMode::Silent);
  logging::Capture cap;
  auto c = Checked();
  const std::size_t before = users_->Count();
  SendGuest(*c, Seq(0x41));
  // The request has to reach the user server before the client closes. Otherwise the connection
  // could end before there is any wait to cancel.
  ASSERT_TRUE(users_->WaitRequests(before + 1));
  c->Close();
  EXPECT_TRUE(Eventually([&] { return CountOf(cap, "canceled by peer", c->guid.String()) == 1; }));
  EXPECT_TRUE(Eventually([] { return rate::Default().InUse() == 0; }));
}

// Both logins wait under the same connection GUID, so the GUID alone can't tell their replies
// apart. The guest's reply, 4343, arrives while the name login is waiting and must be dropped
// without ending that wait.
TEST_F(Guest, LateGuestReplyIsNotTakenByTheNextLoginOfTheConnection) {
  users_->SetGuest(Hex(Seq(0x43)), Account(4343));
  users_->SetAccount("after-guest", "secret1", 4344);
  logging::Capture cap;
  auto c = Checked();
  users_->SetMode(UMode::Silent);
  api::username::SetReplyWait(100ms);
  SendGuest(*c, Seq(0x43));
  EXPECT_EQ(Failed(Next(*c)), std::pair(std::uint8_t{255}, std::uint32_t{0}));
  // Must be raised before the second login, which is held too: with 100 ms it could time out
  // before ReleaseHeld sends its reply.
  api::username::SetReplyWait(10s);
  const std::size_t before = users_->Count();
  c->SendLogin({"secret1", "after-guest", {}, 0, 0});
  ASSERT_TRUE(users_->WaitRequests(before + 1));
  EXPECT_EQ(users_->ReleaseHeld(), 2u);  // the guest's late reply first
  auto m = Next(*c);
  ASSERT_EQ(m.GetMessageID(), 3);
  EXPECT_EQ(cl::DecodeLoginReply(m.GetBody())->UserID, 4344u);
  EXPECT_TRUE(Eventually(
      [&] { return CountOf(cap, "username login reply failed", "\"err\":\"late reply\"") == 1; }));
}

TEST_F(Guest, ForgedReplyOnAClientConnectionDoesNotEndTheWait) {
  users_->SetGuest(Hex(Seq(0x42)), Account(3434));
  users_->SetMode(UMode::Silent);
  auto c = Checked();
  const std::size_t before = users_->Count();
  SendGuest(*c, Seq(0x42));
  ASSERT_TRUE(users_->WaitRequests(before + 1));
  // Read before the forged message goes out, so that any rise after it shows the drop. Only then
  // is the real reply released, which proves the forged one had its chance first.
  const auto dropped = gprotocol::DroppedByKindCount();
  gprotocol::Bytes forged(97, 0);
  // Puts 999 where a real reply has its user id. If the message were accepted, the client would
  // see 999 instead of 3434.
  gprotocol::PutU32(&forged[73], 999);
  gprotocol::MsgBaseRoute route;
  route.GUID = c->guid;
  c->Send(21742, forged, route);
  ASSERT_TRUE(Eventually([&] { return gprotocol::DroppedByKindCount() > dropped; }));
  EXPECT_EQ(users_->ReleaseHeld(), 1u);
  EXPECT_EQ(Succeeded(Next(*c)).UserID, 3434u);
}

// Guest logins, name logins and role allocations draw on one limiter. With 300 places held by 100
// of each, the next request must be refused with 11 and must not reach a server.
TEST_F(Guest, LimiterFullOfMixedExchangesRefusesAtOnce) {
  // Sets the size before any request starts, so the 300 requests below fill it exactly.
  rate::ResetForTest(300);
  users_->SetAccount("crowd", "secret1", 555);
  users_->SetGuest("", Account(556));
  users_->SetMode(UMode::Silent);
  db_->SetAnswer({0, "role_crowd", 557});
  db_->SetMode(DMode::Silent);
  const std::size_t usersBefore = users_->Count(), dbBefore = db_->Count();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(Checked());
    Client& c = *clients.back();
    GuestID id = Seq(0xC0);  // not in the guest table: answered by its "" entry
    // Guests are sent for multiples of 3, and their last bytes stay distinct even though the cast
    // wraps: 258 becomes 2, which no smaller multiple of 3 gives.
    id[15] = static_cast<std::uint8_t>(i);
    if (i % 3 == 0) SendGuest(c, id);
    if (i % 3 == 1) c.SendLogin({"secret1", "crowd", {}, 0, 0});
    if (i % 3 == 2) c.Send(14, cl::AllocRoleBody(Role()));
  }
  // 200 logins wait at the user server and 100 allocations at the database server. Once all have
  // arrived, all hold their places, so InUse can be checked at once without polling.
  ASSERT_TRUE(users_->WaitRequests(usersBefore + 200));
  ASSERT_TRUE(db_->WaitRequests(dbBefore + 100));
  EXPECT_EQ(rate::Default().InUse(), 300);
  auto extra = Checked();
  SendGuest(*extra, Seq(0x99));
  EXPECT_EQ(Failed(Next(*extra)), std::pair(std::uint8_t{11}, std::uint32_t{0}));
  // The user server's count hasn't moved, so the extra login was turned away before it was sent.
  EXPECT_EQ(users_->Count(), usersBefore + 200);
  EXPECT_EQ(users_->ReleaseHeld(), 200u);
  EXPECT_EQ(db_->ReleaseHeld(), 100u);
  for (int i = 0; i < 300; ++i) {
    auto m = Next(*clients[i]);
    if (i % 3 == 2) {
      EXPECT_EQ(Allocated(m).UserName, "role_crowd");
    } else {
      EXPECT_EQ(m.GetMessageID(), 3);
    }
  }
  EXPECT_TRUE(Eventually([] { return rate::Default().InUse() == 0; }));
}

// Counts HGET calls to see whether the weight was read from Redis: not at all for the WebSocket
// logins, once per login for the TCP ones.
TEST_F(Guest, WebSocketGetsTheFirstMiniGameAddressWithoutAskingTheWeight) {
  users_->SetGuest("", Account(7777));
  const std::string statsBefore = RedisCmd({"INFO", "commandstats"});
  auto ws = Ws(loop_, listeners_->WSPort());
  ASSERT_EQ(ws->CheckVersion(1001, 31, "DEVICE-IGNORED", "l-abc1.example.com").Result, 0);
  SendGuest(*ws, Seq(0x50));
  auto r = Succeeded(Next(*ws));
  EXPECT_EQ(r.ServerPort, kMiniPort);
  // The mini-game address is a host and a token. The host "l-abc1" gives "c1-abc", and the token
  // is the encoded text of port and IP joined by a bar.
  const std::string addr = std::to_string(kMiniPort) + "|127.0.0.1";
  const std::string token = gprotocol::Encode2(
      std::span(reinterpret_cast<const std::uint8_t*>(addr.data()), addr.size()));
  EXPECT_EQ(r.ServerIPStr, "c1-abc.example.com/" + token);
  const std::string statsWs = RedisCmd({"INFO", "commandstats"});
  EXPECT_EQ(Calls(statsWs, "hget"), Calls(statsBefore, "hget"));

  // An address of 128 bytes or more keeps the field's closing zero: cut to 127 bytes.
  auto longWs = Ws(loop_, listeners_->WSPort());
  // With 120 letters the result is 3 + 120 + 13 = 136 characters even before the token, so it is
  // sure to overflow the 128-byte field.
  const std::string host = "l-" + std::string(120, 'x') + "1.example.com";
  ASSERT_EQ(longWs->CheckVersion(1001, 31, "", host).Result, 0);
  SendGuest(*longWs, Seq(0x50));
  auto longReply = Next(*longWs);
  ASSERT_EQ(longReply.GetBody().size(), 154u);
  const std::string full = "c1-" + std::string(120, 'x') + ".example.com/" + token;
  ASSERT_GT(full.size(), 128u);
  EXPECT_EQ(Succeeded(longReply).ServerIPStr, full.substr(0, 127));
  EXPECT_EQ(longReply.GetBody().back(), 0);

  // TCP with an all-zero device code: the weight is asked (of the empty text) and the hash
  // is the user id, so two user ids of different parity take different addresses.
  ASSERT_TRUE(hall::AddIP("10.1.2.4", kHall, hall::kSafeMode));
  // Takes the second address out again however the test ends, so that later tests find the hall
  // with its one address.
  struct Remove {
    ~Remove() { (void)hall::RemoveIP("10.1.2.4", kHall, hall::kSafeMode); }
  } remove;
  auto c = Checked();
  std::vector<std::string> ips;
  for (std::uint32_t uid : {1001u, 1002u, 1003u}) {
    users_->SetGuest("", Account(uid));
    SendGuest(*c, Seq(0x51));
    ips.push_back(Succeeded(Next(*c)).ServerIPStr);
  }
  // 1001 and 1003 are both odd and share an address, while 1002 takes the other of the two. This
  // also shows that the same user comes back to the same address.
  EXPECT_NE(ips[0], ips[1]);
  EXPECT_EQ(ips[0], ips[2]);
  EXPECT_EQ(Calls(RedisCmd({"INFO", "commandstats"}), "hget"), Calls(statsWs, "hget") + 3);
}

TEST_F(Guest, ExchangesRunWithAContextWithoutDone) {
  // An HTTP request's context: its own GUID, no connection, no Done.
  users_->SetGuest(Hex(Seq(0x58)), Account(5858));
  db_->SetAnswer({0, "role_http", 5859});
  const gprotocol::UUID g = Fixed(0x90);
  // Built by hand because no connection exists to create it. The GUID is what ties the replies to
  // this context, as both upstream checks below confirm.
  auto nc = server::NewNodeContext(g, 0x0102, 1001, 31, 0x4004, "", {}, false, 0x7F000001);
  struct Release {
    server::NodeContextPtr nc;
    ~Release() {
      // The reply channel goes first because its key is read from the context, which is handed
      // back to the pool right after.
      server::DelReplyChannel(nc->GUID);
      server::PutNodeContext(nc);
    }
  } release{nc};
  api::username::client::AllocRoleRequest role = Role("Web");
  api::guest::MsgLoginByGuest block;
  block.GUID.bytes = Seq(0x58);
  auto route = api::guest::NewMsgRouteLoginByGuest(block, *nc);
  // Runs the coroutine on the server's own executor and blocks this thread on the future. It must
  // not be done from an io thread, which could then be waiting for itself.
  auto out = boost::asio::co_spawn(runtime::Io().executor(), api::guest::DoLoginByGuest(nc, route),
                                   boost::asio::use_future)
                 .get();
  ASSERT_TRUE(out.reply) << (out.err ? out.err->message() : "");
  EXPECT_EQ(out.reply->UserID, 5858u);
  EXPECT_EQ(users_->Requests().back().route.GUID, g);

  auto req = api::guest::DecodeMsgAllocRole(cl::AllocRoleBody(role));
  ASSERT_TRUE(req);
  auto alloc = boost::asio::co_spawn(
                   runtime::Io().executor(),
                   api::guest::DoAllocRole(nc, api::guest::NewMsgRouteAllocRole(*req, *nc)),
                   boost::asio::use_future)
                   .get();
  ASSERT_TRUE(alloc) << alloc.error().message();
  EXPECT_EQ(alloc->Result, 0);
  EXPECT_EQ(db_->Requests().back().GetRoute()->GUID, g);
}

// ---- Role allocation.

TEST_F(Guest, AllocRoleSendsTheExactRecord) {
  // The expected record is 187 bytes long. Role requests go to a server of type 1 with ToServer 0,
  // unlike guest logins, which name their user server.
  db_->SetAnswer({0, "role_exact", 88001});
  auto c = Checked();
  cl::AllocRoleRequest req = Role("Nick");
  req.DeviceCode = std::string(42, 'D');
  req.Recommend = 99;
  c->Send(14, cl::AllocRoleBody(req));
  auto r = Allocated(Next(*c));
  EXPECT_EQ(r.Result, 0);
  EXPECT_EQ(r.UserName, "role_exact");
  const auto q = db_->Requests().back();
  ASSERT_TRUE(q.GetRoute());
  EXPECT_EQ(q.GetRoute()->GUID, c->guid);
  EXPECT_EQ(q.GetRoute()->FromServer, kServerID);
  EXPECT_EQ(q.GetRoute()->ToServer, 0);
  EXPECT_EQ(q.GetRoute()->ServerType, 1);
  EXPECT_EQ(q.GetRoute()->Reserved, 0);
  gprotocol::ByteWriter want;
  // The request sends 42 letters but the field keeps 41, so that its last byte stays a closing
  // zero.
  want.PutBytes(Field(std::string(41, 'D'), 42));
  PutUnits(want, "Nick", 36);
  want.Put(std::uint32_t{5}).Put(std::uint32_t{0x7F000001}).Put(std::uint32_t{2});
  want.Put(std::uint32_t{1001}).Put(std::uint32_t{31}).Put(std::uint8_t{1});
  want.Put(std::uint16_t{0x4004}).PutBytes(gprotocol::Bytes(42, 0));
  want.Put(std::uint32_t{0}).Put(std::uint32_t{99});
  EXPECT_EQ(q.GetBody(), want.Take());
}

// A body is 131 fixed bytes, a zero-terminated text and a four-byte number, so 1 + 4 more bytes
// make 136 the shortest accepted length.
TEST_F(Guest, AllocRoleDecoding) {
  db_->SetAnswer({0, "role_dec", 88002});
  const gprotocol::Bytes base = cl::AllocRoleBody(Role());  // 131 + "" + recommend = 136
  ASSERT_EQ(base.size(), 136u);
  auto fixed = [&](std::initializer_list<std::uint8_t> tail) {
    gprotocol::Bytes b(base.begin(), base.begin() + 131);
    b.insert(b.end(), tail);
    return b;
  };
  struct Case {
    std::string name;
    gprotocol::Bytes body;
    bool checkVersion;
    std::optional<std::uint32_t> recommend;  // none: refused, nothing upstream
  };
  // The number is little-endian: 0D 0C 0B 0A gives 0x0A0B0C0D. With no zero byte it is read from
  // offset 131 itself, so 1, 2, 3, 4, 5 gives 0x04030201. When fewer than four bytes follow the
  // text, it is 0.
  const std::vector<Case> cases = {
      {"135 bytes", fixed({0, 1, 2, 3}), true, std::nullopt},
      {"136, zero at 131", fixed({0, 0x0D, 0x0C, 0x0B, 0x0A}), true, 0x0A0B0C0D},
      {"136, no zero byte", fixed({1, 2, 3, 4, 5}), true, 0x04030201},
      {"137, text of 2 and 3 bytes after", fixed({'x', 'y', 0, 9, 9, 9}), true, 0},
      {"empty nickname", cl::AllocRoleBody(Role("")), true, std::nullopt},
      {"no check version", base, false, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Tcp(loop_, listeners_->TCPPort());
    if (tc.checkVersion) {
      c->CheckVersion();
    } else {
      c->Send(19, gprotocol::Bytes(17, 0));
      ASSERT_EQ(Next(*c).GetMessageID(), 1);
    }
    const std::size_t before = db_->Count();
    c->Send(14, tc.body);
    auto r = Allocated(Next(*c));
    if (!tc.recommend) {
      EXPECT_EQ(r.Result, 255);
      EXPECT_EQ(r.UserName, "");
      EXPECT_EQ(db_->Count(), before);
      continue;
    }
    EXPECT_EQ(r.Result, 0);
    ASSERT_EQ(db_->Count(), before + 1);
    // Offset 183 holds the last four bytes of the 187-byte record, where the decoded number is
    // forwarded.
    EXPECT_EQ(gprotocol::GetU32(&db_->Requests().back().GetBody()[183]), *tc.recommend);
  }
}

// An empty list or one with 0 lets every application in, so {0, 5} allows 6. A list with -1
// refuses even an application it names, so {-1, 7} refuses 7. Otherwise the application must be
// listed.
TEST_F(Guest, AllowGuestLoginDecidesByTheRequestedApplication) {
  db_->SetAnswer({0, "role_allow", 88003});
  struct Case {
    std::vector<std::int32_t> list;
    std::uint32_t app;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{}, 6, true}, {{0, 5}, 6, true}, {{-1, 7}, 7, false}, {{5, 7}, 7, true}, {{5, 7}, 6, false},
  };
  auto c = Checked();
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.list) + " app " + std::to_string(tc.app));
    // Lives for one turn of the loop, so the saved configuration is back before the next row. The
    // connection stays the same throughout, which shows that the list is read at each request.
    ConfigScope scope([&](configs::EnvOpt& o) { o.AllowGuestLogin = tc.list; });
    cl::AllocRoleRequest req = Role();
    req.AppID = tc.app;
    const std::size_t before = db_->Count();
    c->Send(14, cl::AllocRoleBody(req));
    auto r = Allocated(Next(*c));
    EXPECT_EQ(r.Result, tc.allowed ? 0 : 255);
    EXPECT_EQ(db_->Count(), before + (tc.allowed ? 1 : 0));
  }
}

// A user-event record depends on a usable user id and not on success: the refused row with id 10
// is recorded, while the successful one with 0xFFFFFFFF is not.
TEST_F(Guest, AllocRoleRepliesAndTheirRecords) {
  RecordSink sink;
  struct Case {
    std::string name;
    platformsim::RoleAnswer answer;
    std::size_t length;
    std::uint16_t result;
    std::string userName;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"no user id", {0, "role_none", 0xFFFFFFFF}, 0, 0, "role_none", false},
      {"reply of 77 bytes", {0, "role_cut", 12}, 77, 255, "", false},
      {"refused with a user id", {3, "role_ten", 10}, 0, 3, "role_ten", true},
  };
  auto c = Checked();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db_->SetAnswer(tc.answer);
    // 0 leaves the reply at its full length. 77 cuts it short, so the client gets 255 and no name.
    db_->SetReplyLength(tc.length);
    c->Send(14, cl::AllocRoleBody(Role("Kid")));
    auto r = Allocated(Next(*c));
    EXPECT_EQ(r.Result, tc.result);
    EXPECT_EQ(r.UserName, tc.userName);
  }
  // Records keep their order on the one partition: the last row's is the only one.
  ASSERT_TRUE(Eventually([&] { return !sink.Values().empty(); }));
  auto values = sink.Values();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_NE(values[0].find("\"userid\":10,"), std::string::npos) << values[0];
  EXPECT_NE(values[0].find("\"username\":\"role_ten\""), std::string::npos) << values[0];
  EXPECT_NE(values[0].find("\"nickname\":\"Kid\""), std::string::npos) << values[0];
  EXPECT_TRUE(values[0].ends_with("\"event\":1}")) << values[0];
}

TEST_F(Guest, AllocReplyFromAClientOrUnroutedReachesNoWaiter) {
  db_->SetAnswer({0, "role_real", 88004});
  db_->SetMode(DMode::Silent);
  auto c = Checked();
  const std::size_t before = db_->Count();
  c->Send(14, cl::AllocRoleBody(Role()));
  ASSERT_TRUE(db_->WaitRequests(before + 1));
  const auto dropped = gprotocol::DroppedByKindCount();
  gprotocol::MsgBaseRoute route;
  route.GUID = c->guid;
  // The body is a well-formed answer and the GUID is the waiter's own. The message is dropped
  // because it came in on a client connection.
  c->Send(20489, db_->ReplyTo(gprotocol::Message()).GetBody(), route);
  ASSERT_TRUE(Eventually([&] { return gprotocol::DroppedByKindCount() > dropped; }));
  EXPECT_EQ(db_->ReleaseHeld(), 1u);
  EXPECT_EQ(Allocated(Next(*c)).UserName, "role_real");

  // From the parent, but without a route section: it names no waiter.
  db_->SetMode(DMode::Answer);
  db_->SetUnrouted(true);
  // The unrouted reply can't end the wait, so the request has to run into its timeout; 100 ms
  // keeps that short.
  api::username::SetReplyWait(100ms);
  logging::Capture cap;
  c->Send(14, cl::AllocRoleBody(Role()));
  EXPECT_EQ(Allocated(Next(*c)).Result, 255);
  // Two separate log lines: the reply is rejected when it arrives on the parent link, and later
  // the request gives up on its own.
  EXPECT_EQ(CountOf(cap, "alloc role reply failed", "\"err\":\"bad message\""), 1u) << cap.Text();
  EXPECT_EQ(CountOf(cap, "alloc role failed", "\"err\":\"timeout\""), 1u) << cap.Text();
}

// Uses the reply channel directly, with no client behind it, so that the test can leave a reply
// unread and keep the slot full.
TEST_F(Guest, AllocReplyForAFullSlotOrNoWaiterIsDropped) {
  logging::Capture cap;
  gprotocol::UUID g = Fixed(0x70);
  auto waiter = server::NewReplyChannel(g, 20489);
  gprotocol::Message req = gprotocol::NewMessage(20488);
  gprotocol::MsgBaseRoute route;
  route.GUID = g;
  req.SetRoute(route);
  const auto reply = db_->ReplyTo(req);
  // The first reply fills the slot and nobody takes it, so the second finds it blocked. Both
  // replies are the same message, which leaves the state of the slot as the sole difference.
  ASSERT_TRUE(pf_.parent->Send(reply));
  ASSERT_TRUE(pf_.parent->Send(reply));
  EXPECT_TRUE(Eventually(
      [&] { return CountOf(cap, "alloc role reply failed", "channel was blocked") == 1; }));
  waiter.Leave();
  ASSERT_TRUE(pf_.parent->Send(reply));
  EXPECT_TRUE(Eventually(
      [&] { return CountOf(cap, "alloc role reply failed", "client is offline") == 1; }));
  // Both drops must name the GUID: one line for the full slot and one for the waiter that had
  // left.
  EXPECT_EQ(CountOf(cap, "alloc role reply failed", g.String()), 2u);
}

}  // namespace
}  // namespace logintest
