/*
 * Tests for the frame encoder, the decoder and the base64 helpers, checked at the level of wire
 * bytes. On the encoding side a Message is encoded and Frames cuts the result back into header,
 * route, body and trailer, so sizes and flags can be compared with worked numbers. On the decoding
 * side bytes come from Encode or from hand-built frames, and they go either straight to Decode or
 * through DecodeInPieces, which keeps an unconsumed tail between calls as a connection does. A
 * DecodeState carries an open reassembly from one call to the next, so cases that must not affect
 * each other use separate states. The reassembly byte count and its limit are shared beyond one
 * state, so the test that changes the limit puts it back.
 */
#include "gprotocol/codec.h"

#include <gtest/gtest.h>

#include <random>

#include "gprotocol/pack.h"

namespace gprotocol {
namespace {

// The fixed seed gives the same bytes on each run. Noise hardly compresses, so packing cannot
// shrink such a body much, unlike a run of one repeated byte.
Bytes Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// A body of `n` bytes whose zlib stream is exactly `packed` bytes long: noise, then zeros.
Bytes BodyPackingTo(std::size_t n, std::size_t packed) {
  // The first k bytes are noise and the rest zeros, so k sets the packed size while the body
  // length stays n.
  auto make = [n](std::size_t k) {
    Bytes b = Noise(k, 3);
    b.resize(n, 0);
    return b;
  };
  // The binary search treats the packed size as growing with k. That holds only roughly for zlib,
  // so lo is a starting point and not yet an answer.
  std::size_t lo = 0, hi = n;
  while (lo < hi) {  // smallest k whose stream is at least `packed` bytes
    std::size_t mid = (lo + hi) / 2;
    if (Compress(make(mid)).size() < packed) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // One more noise byte can move the packed size by more or less than one, so the exact size is
  // looked for among the next 64 values of k.
  for (std::size_t k = lo; k < lo + 64 && k <= n; ++k) {
    if (Compress(make(k)).size() == packed) return make(k);
  }
  // ADD_FAILURE marks the test failed but does not stop it, so the caller goes on with an empty
  // body.
  ADD_FAILURE() << "no body of " << n << " packs to " << packed;
  return {};
}

// One frame as it stands on the wire: body holds the bytes between head and trailer without
// unpacking them, and route and trailer are set only when the header flags announce them.
struct Frame {
  MsgHeader header;
  std::optional<MsgBaseRoute> route;
  Bytes body;
  std::optional<MessageSubEndHeader> trailer;
};

// Cuts the encoder's output into frames by their Len.
std::vector<Frame> Frames(const Bytes& wire) {
  // Needs whole frames with a non-zero Len, because at advances by Len alone.
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at < wire.size()) {
    Frame f;
    f.header = MsgHeader::Read(wire.data() + at);
    // The header takes 8 bytes and the route the next 24, so the body of a routed frame starts at
    // 32.
    std::size_t head = (f.header.Flag & MSG_HEADER_FLAG_ROUTE) ? 32 : 8;
    if (head == 32) f.route = MsgBaseRoute::Read(wire.data() + at + 8);
    std::size_t end = at + f.header.Len;
    // The trailer is the last 28 bytes counted by Len. Moving end back before the body is copied
    // keeps the trailer out of it.
    if (f.header.Flag & MSG_HEADER_FLAG_PACKET) {
      f.trailer = MessageSubEndHeader::Read(wire.data() + end - 28);
      end -= 28;
    }
    f.body.assign(wire.begin() + at + head, wire.begin() + end);
    at += f.header.Len;
    out.push_back(f);
  }
  EXPECT_EQ(at, wire.size());
  return out;
}

MsgBaseRoute SomeRoute() {
  MsgBaseRoute r;
  // Sixteen different bytes, 0xA0 to 0xAF, so a shifted or swapped GUID byte shows up in a
  // comparison.
  for (int i = 0; i < 16; ++i) r.GUID.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  r.FromServer = 7;
  r.ToServer = 9;
  r.ServerType = 3;
  return r;
}

// A message stays whole while head plus body is at most 8192 bytes: 8184 + 8 and 8160 + 32 just
// fit, and one byte more splits it. Chunks hold 6000 body bytes and the last one takes the rest,
// so 8185 gives 6000 and 2185.
TEST(Encode, SplitLayout) {
  struct Case {
    const char* name;
    std::size_t bodyLen;
    bool route;
    std::uint8_t flags;               // header flags before packing
    std::vector<std::size_t> chunks;  // empty: one whole frame
  } cases[] = {
      {"8184 unrouted fits", 8184, false, MSG_HEADER_FLAG_MASK, {}},
      {"8185 unrouted splits", 8185, false, MSG_HEADER_FLAG_MASK, {6000, 2185}},
      {"8160 routed fits", 8160, true, MSG_HEADER_FLAG_ENCODE, {}},
      {"8161 routed splits", 8161, true, MSG_HEADER_FLAG_ENCODE, {6000, 2161}},
      {"20000 plain", 20000, false, 0, {6000, 6000, 6000, 2000}},
      {"12000 exactly two", 12000, true, 0, {6000, 6000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m = NewMessage(42);
    // Assigning Flag replaces the flags NewMessage set, so each case packs only as its row says.
    m.GetHeader().Flag = c.flags;
    if (c.route) m.SetRoute(SomeRoute());
    Bytes body = Noise(c.bodyLen, 1);
    m.SetBody(body);
    auto frames = Frames(m.Encode());
    // The head size counts once per frame in Len, but only once per message in MessageSize and
    // RealSize.
    const std::size_t off = c.route ? 32 : 8;
    if (c.chunks.empty()) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_FALSE(frames[0].header.Flag & MSG_HEADER_FLAG_PACKET);
      EXPECT_EQ(frames[0].header.Len, c.bodyLen + off);
      continue;
    }
    ASSERT_EQ(frames.size(), c.chunks.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      EXPECT_TRUE(f.header.Flag & MSG_HEADER_FLAG_PACKET);
      EXPECT_EQ(f.header.Offset, off);
      EXPECT_EQ(f.body.size(), c.chunks[i]);
      // Each chunk repeats the head and adds its own trailer: 6000 + 8 + 28 = 6036 unrouted, 6000
      // + 32 + 28 = 6060 routed.
      EXPECT_EQ(f.header.Len, c.chunks[i] + off + 28);
      ASSERT_TRUE(f.trailer);
      EXPECT_EQ(f.trailer->Index, i);
      EXPECT_EQ(f.trailer->GUID, frames[0].trailer->GUID);
      EXPECT_FALSE(f.trailer->GUID.IsZero());
      EXPECT_EQ(f.trailer->MessageSize, c.bodyLen + off);
      EXPECT_EQ(f.trailer->RealSize, c.bodyLen + off);
      EXPECT_EQ(f.route.has_value(), c.route);
    }
  }
}

// The chunks are cut from the packed stream: 13000 bytes give 6000, 6000 and 1000, and 36 bytes of
// head and trailer make the lens below. MessageSize counts the packed body, 13000 + 8, and
// RealSize the unpacked one, 20000 + 8.
TEST(Encode, TwentyThousandBytesPackingTo13000) {
  Message m = NewMessage(1);
  m.SetBody(BodyPackingTo(20000, 13000));
  auto frames = Frames(m.Encode());
  ASSERT_EQ(frames.size(), 3u);
  const std::uint16_t lens[] = {6036, 6036, 1036};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].header.Len, lens[i]);
    EXPECT_EQ(frames[i].trailer->Index, static_cast<std::uint32_t>(i));
    EXPECT_EQ(frames[i].trailer->MessageSize, 13008u);
    EXPECT_EQ(frames[i].trailer->RealSize, 20008u);
    EXPECT_EQ(frames[i].trailer->GUID, frames[0].trailer->GUID);
    EXPECT_TRUE(frames[i].header.Flag & MSG_HEADER_FLAG_COMPRESS);
  }
}

// The choice to split rests on the unpacked size, 9000 + 8, which is above 8192. The packed stream
// then fits one chunk, so a single frame carries the packet flag and a trailer with index 0.
TEST(Encode, SmallPackedBodyIsStillSplit) {
  Message m = NewMessage(1);
  m.SetBody(Bytes(9000, 'x'));
  auto frames = Frames(m.Encode());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].header.Flag & MSG_HEADER_FLAG_PACKET);
  EXPECT_EQ(frames[0].trailer->Index, 0u);
  EXPECT_EQ(frames[0].trailer->RealSize, 9008u);
  EXPECT_LT(frames[0].trailer->MessageSize, 200u);
}

// With no body only the head is sent: 8 bytes, or 32 with a route.
TEST(Encode, EmptyBodyAndRepeatedEncode) {
  Message m = NewMessage(3);
  Bytes wire = m.Encode();
  ASSERT_EQ(wire.size(), 8u);
  auto h = MsgHeader::Read(wire.data());
  EXPECT_TRUE(h.Flag & MSG_HEADER_FLAG_FILLED);
  EXPECT_EQ(h.Mask, 0);
  EXPECT_EQ(h.Len, 8);

  Message r = NewMessage(3);
  r.SetRoute(SomeRoute());
  EXPECT_EQ(r.Encode().size(), 32u);

  // Encoding must leave the message able to give the same bytes again. At 20000 bytes the message
  // is split, so equality also requires the trailer GUID to stay the same between the two calls.
  for (std::size_t n : {100, 20000}) {
    Message twice = NewMessage(9);
    twice.SetBody(Noise(n, 5));
    Bytes first = twice.Encode();
    EXPECT_EQ(twice.Encode(), first) << n;
  }
}

// A message not made by NewMessage has no header set here, and Encode must still produce an
// unrouted frame with the compress flag.
TEST(Encode, MessageWithoutHeaderGetsTheDefault) {
  Message m;
  m.SetBody(Bytes(100, 'a'));
  auto frames = Frames(m.Encode());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.Offset, 8);
  EXPECT_TRUE(frames[0].header.Flag & MSG_HEADER_FLAG_COMPRESS);
}

// Feeds `wire` to a decoder the way a read loop does: in pieces cut at `cuts`.
std::vector<Message> DecodeInPieces(const Bytes& wire, const std::vector<std::size_t>& cuts,
                                    DecodeState& st) {
  // Each cut is an absolute position in wire and must not be less than the one before it. With no
  // cuts the whole wire is fed at once.
  std::vector<Message> out;
  Bytes buf;
  std::size_t from = 0;
  auto pump = [&] {
    // The consumed prefix is erased only after DecodeEach returns, because Decode reads through a
    // span into buf while it runs.
    std::size_t pos = DecodeEach(st, buf, [&](Message m) { out.push_back(std::move(m)); });
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
  };
  for (std::size_t cut : cuts) {
    buf.insert(buf.end(), wire.begin() + from, wire.begin() + cut);
    from = cut;
    pump();
  }
  // The bytes after the last cut. Once they are pumped, anything left in buf means a frame was
  // never completed.
  buf.insert(buf.end(), wire.begin() + from, wire.end());
  pump();
  EXPECT_TRUE(buf.empty());
  return out;
}

// The run mixes small, empty, routed and split messages, so a cut can fall in a header, route,
// body, chunk or trailer. Wherever it falls, the same messages must come out in the same order.
TEST(Decode, RunCutAtEveryPosition) {
  std::vector<Message> sent;
  Bytes wire;
  auto add = [&](std::uint16_t id, Bytes body, bool route, std::uint8_t flags) {
    Message m = NewMessage(id);
    m.GetHeader().Flag = flags;
    if (route) m.SetRoute(SomeRoute());
    m.SetBody(std::move(body));
    // The copy is taken before Encode, so the comparison uses the message as it was built.
    Message copy = m;
    Bytes w = m.Encode();
    wire.insert(wire.end(), w.begin(), w.end());
    sent.push_back(copy);
  };
  add(17, Noise(17, 1), false, 14);
  add(18, {}, false, 14);
  add(19, Noise(150, 2), true, 14);
  add(20, Bytes(300, 'q'), false, 0);
  add(21, Noise(13000, 3), false, 14);
  add(22, Noise(9000, 4), true, 6);

  auto check = [&](const std::vector<Message>& got) {
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].GetMessageID(), sent[i].GetMessageID());
      EXPECT_EQ(got[i].GetBody(), sent[i].GetBody()) << i;
      EXPECT_EQ(got[i].GetRoute(), sent[i].GetRoute());
      if (got[i].GetRoute()) {
        EXPECT_EQ(got[i].GetHeader().Offset, 32);
      }
    }
  };
  // Steps of one byte cover the heads of the first small frames; after 400, steps of 97 keep the
  // number of full decodes down. Cut 0 also pumps an empty buffer once.
  for (std::size_t cut = 0; cut <= wire.size(); cut += (cut < 400 ? 1 : 97)) {
    DecodeState st;
    check(DecodeInPieces(wire, {cut}, st));
  }
  // The other extreme: a single state sees the stream grow by one byte per call, so Decode must
  // leave incomplete frames untouched many times over.
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < wire.size(); ++i) everyByte.push_back(i);
  DecodeState st;
  check(DecodeInPieces(wire, everyByte, st));
}

// One byte short of a frame consumes nothing. A header with Len 0 yields no message but consumes
// its 8 bytes, and that non-zero count is what makes DecodeEach go on to the real frame behind it.
TEST(Decode, HalfFrameWaitsAndZeroLenConsumesEight) {
  Message m = NewMessage(5);
  m.SetBody(Bytes(50, 'z'));
  Bytes wire = m.Encode();
  DecodeState st;
  auto r = Decode(st, std::span<const std::uint8_t>(wire).first(wire.size() - 1));
  EXPECT_EQ(r.consumed, 0u);
  EXPECT_FALSE(r.message);

  Bytes buf(8, 0);
  buf[2] = 7;  // id 7, Len 0
  buf.insert(buf.end(), wire.begin(), wire.end());
  auto got = DecodeInPieces(buf, {}, st);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].GetBody(), Bytes(50, 'z'));
}

// Any one of four signs makes a frame routed: a registered id, the offset flag, Offset 32, or
// another Offset above 8 such as 9. The decoded header then reports Offset 32 whatever the wire
// said.
TEST(Decode, RouteSetAndRoutedSigns) {
  const std::uint16_t kRouted = 0x5555;
  RegisterRouteMsg(kRouted);
  EXPECT_TRUE(IsRouteMsg(kRouted));
  // A frame that does not say it is routed, built by hand: Offset 8, no 0x80.
  auto handFrame = [](std::uint16_t id, std::uint8_t flag, std::uint8_t offset) {
    // 8 header bytes, 24 route bytes and 4 body bytes make the Len of 36.
    Bytes f(32 + 4);
    MsgHeader h{36, id, 0, flag, 0, offset};
    h.Write(f.data());
    SomeRoute().Write(f.data() + 8);
    f[32] = 'b', f[33] = 'o', f[34] = 'd', f[35] = 'y';
    return f;
  };
  struct Case {
    std::uint16_t id;
    std::uint8_t flag, offset;
  } routed[] = {{kRouted, 0, 8}, {1, MSG_HEADER_FLAG_OFFSET, 8}, {1, 0, 32}, {1, 0, 9}};
  for (auto c : routed) {
    DecodeState st;
    Bytes f = handFrame(c.id, c.flag, c.offset);
    auto r = Decode(st, f);
    ASSERT_TRUE(r.message);
    EXPECT_EQ(r.consumed, 36u);
    EXPECT_EQ(r.message->GetHeader().Offset, 32);
    EXPECT_EQ(r.message->GetRoute(), SomeRoute());
    EXPECT_EQ(r.message->GetBody(), (Bytes{'b', 'o', 'd', 'y'}));
  }
  // Unrouted: the same bytes are body.
  DecodeState st;
  Bytes f = handFrame(1, 0, 8);
  auto r = Decode(st, f);
  ASSERT_TRUE(r.message);
  EXPECT_FALSE(r.message->GetRoute());
  // Without a sign the body starts at 8, so 36 - 8 = 28 bytes, the route bytes among them.
  EXPECT_EQ(r.message->GetBody().size(), 28u);
  // A routed frame needs 32 bytes before anything else.
  DecodeState st2;
  // The temporary frame lives until the end of the full expression, so the span into it stays
  // valid during the call.
  EXPECT_EQ(Decode(st2, std::span<const std::uint8_t>(handFrame(kRouted, 0, 8)).first(20)).consumed,
            0u);
}

// Hand-made split frame: header (+ route), chunk, trailer.
Bytes SplitFrame(const UUID& guid, std::uint32_t index, std::uint32_t messageSize,
                 std::uint32_t realSize, const Bytes& chunk, bool routed = false,
                 std::optional<std::uint16_t> lenOverride = {}) {
  // lenOverride changes only the Len written in the header; the buffer keeps its real size.
  // Without it the frame size must fit in 16 bits.
  std::size_t head = routed ? 32 : 8;
  Bytes f(head + chunk.size() + 28);
  MsgHeader h{static_cast<std::uint16_t>(lenOverride.value_or(f.size())),
              77,
              0,
              MSG_HEADER_FLAG_PACKET,
              0,
              static_cast<std::uint8_t>(head)};
  if (routed) h.Flag |= MSG_HEADER_FLAG_OFFSET;
  h.Write(f.data());
  if (routed) SomeRoute().Write(f.data() + 8);
  std::copy(chunk.begin(), chunk.end(), f.begin() + head);
  MessageSubEndHeader t{guid, messageSize, realSize, index};
  t.Write(f.data() + head + chunk.size());
  return f;
}

UUID Guid(std::uint8_t v) {
  UUID u;
  u.bytes.fill(v);
  return u;
}

// The stranger has the index that is expected next, so only its GUID tells it apart. The open
// message must still complete with 10 + 6 = 16 body bytes, and its header reports 16 + 8 = 24.
TEST(Decode, StrangerChunkIsIgnored) {
  DecodeState st;
  Bytes a1(10, 'a'), a2(6, 'A'), stranger(5, 's');
  Bytes wire = SplitFrame(Guid(1), 0, 8 + 16, 24, a1);
  Bytes s = SplitFrame(Guid(2), 1, 8 + 16, 24, stranger);
  Bytes last = SplitFrame(Guid(1), 1, 8 + 16, 24, a2);
  wire.insert(wire.end(), s.begin(), s.end());
  wire.insert(wire.end(), last.begin(), last.end());
  auto got = DecodeInPieces(wire, {}, st);
  ASSERT_EQ(got.size(), 1u);
  Bytes want = a1;
  want.insert(want.end(), a2.begin(), a2.end());
  EXPECT_EQ(got[0].GetBody(), want);
  EXPECT_EQ(got[0].GetHeader().Len, 24);
}

// Two outcomes are kept apart: a frame that is dropped still reports the bytes it took, so the
// stream can go on, while a broken length throws. A dropped split frame here takes 8 + 4 + 28 = 40
// bytes.
TEST(Decode, DropOrEndConnection) {
  Bytes packed = Compress(Bytes(100, 'x'));
  Bytes badZ = packed;
  // A zlib stream ends in a 4-byte checksum, so cutting 5 bytes also removes the last byte of the
  // compressed data.
  badZ.resize(packed.size() - 5);
  // len is written as given and need not match the body, which lets a case declare an impossible
  // length.
  auto whole = [](std::uint16_t len, std::uint8_t flag, std::uint8_t off, const Bytes& body) {
    Bytes f(8);
    MsgHeader{len, 3, 0, flag, 0, off}.Write(f.data());
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  struct Case {
    const char* name;
    Bytes wire;
    bool ends;             // ProtocolError expected
    std::size_t consumed;  // when dropped
  } cases[] = {
      {"len 0", Bytes(8, 0), false, 8},
      {"zero message size", SplitFrame(Guid(1), 0, 0, 10, Bytes(4)), false, 40},
      {"zero real size", SplitFrame(Guid(1), 0, 12, 0, Bytes(4)), false, 40},
      {"chunk without open message", SplitFrame(Guid(1), 3, 12, 12, Bytes(4)), false, 40},
      {"body that does not inflate",
       whole(static_cast<std::uint16_t>(8 + badZ.size()),
             MSG_HEADER_FLAG_FILLED | MSG_HEADER_FLAG_COMPRESS, 8, badZ),
       false, 8 + badZ.size()},
      {"whole len below offset", whole(5, 0, 8, {}), true, 0},
      {"routed whole len below 32", whole(20, MSG_HEADER_FLAG_OFFSET, 32, Bytes(24)), true, 0},
      {"split len below 36", SplitFrame(Guid(1), 0, 12, 12, Bytes(4), false, 35), true, 0},
      {"routed split len below 60", SplitFrame(Guid(1), 0, 40, 40, Bytes(0), true, 59), true, 0},
      {"message size below offset", SplitFrame(Guid(1), 0, 7, 10, Bytes(4)), true, 0},
      {"routed message size below 32", SplitFrame(Guid(1), 0, 20, 40, Bytes(4), true), true, 0},
      {"message size above the cap",
       SplitFrame(Guid(1), 0, static_cast<std::uint32_t>(kMaxBodySize + 9), 10, Bytes(4)), true, 0},
  };
  // The length bounds sit one below the smallest valid value: 35 against 8 + 28, and 59 against 32
  // + 28. The size above the cap is kMaxBodySize + 9, of which 8 are the head, so the body is one
  // byte too long.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeState st;
    if (c.ends) {
      EXPECT_THROW(Decode(st, c.wire), ProtocolError);
      continue;
    }
    auto r = Decode(st, c.wire);
    EXPECT_FALSE(r.message);
    EXPECT_EQ(r.consumed, c.consumed);
  }
}

// The accepted side of the cap: a body of exactly kMaxBodySize, with no packing flags, must come
// through whole.
TEST(Decode, SplitAtTheCapIsTaken) {
  DecodeState st;
  Message m = NewMessage(8);
  m.GetHeader().Flag = 0;
  m.SetBody(Noise(kMaxBodySize, 9));
  auto got = DecodeInPieces(m.Encode(), {}, st);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].GetBody().size(), kMaxBodySize);
}

TEST(Decode, ReassemblyHoldsWhatArrivedWithinTheProcessBudget) {
  // The count is not tied to one state, so the checks compare against its value at the start.
  const std::size_t base = ReassemblyBytes();
  // The largest size a split message may declare: a full body plus the 8 header bytes.
  const auto declared = static_cast<std::uint32_t>(kMaxBodySize + 8);
  {
    DecodeState st;
    // A header that declares a megabyte pins only what came with it.
    Decode(st, SplitFrame(Guid(1), 0, declared, declared, Bytes(4, 'a')));
    EXPECT_LE(st.msgBuf.charged(), 8u);
    EXPECT_EQ(ReassemblyBytes() - base, st.msgBuf.charged());
    std::size_t received = 4;
    for (std::uint32_t i = 1; i <= 100; ++i) {
      Decode(st, SplitFrame(Guid(1), i, declared, declared, Bytes(6000, 'b')));
      received += 6000;
      ASSERT_EQ(st.msgBuf.size(), received);
      // The charge may run ahead of the received bytes, but by no more than 65535, however large
      // the declared size is.
      ASSERT_LE(st.msgBuf.charged(), received + 0xFFFF);
    }
    EXPECT_EQ(ReassemblyBytes() - base, st.msgBuf.charged());
    // A new message abandons the open one and its memory.
    Decode(st, SplitFrame(Guid(2), 0, declared, declared, Bytes(4, 'c')));
    EXPECT_LE(ReassemblyBytes() - base, 8u);
  }
  // Leaving the scope destroyed the state with its message still open, and its charge must be
  // given back.
  EXPECT_EQ(ReassemblyBytes(), base);

  // Past the budget the frame that would pass it ends its connection; the others keep theirs.
  const std::size_t limit = ReassemblyLimit();
  // Leaves 65536 bytes for the two connections together. The first takes 5 * 6000 = 30000, so
  // 35536 at most remain, and a sixth chunk of the second would bring it to 36000.
  SetReassemblyLimit(base + 64 * 1024);
  DecodeState first, second;
  for (std::uint32_t i = 0; i < 5; ++i)
    Decode(first, SplitFrame(Guid(3), i, declared, declared, Bytes(6000, 'd')));
  // Declared outside the try block so that it still tells, after the throw, which chunk was
  // refused.
  std::uint32_t i = 0;
  try {
    for (; i < 20; ++i)
      Decode(second, SplitFrame(Guid(4), i, declared, declared, Bytes(6000, 'e')));
  } catch (const ReassemblyOverBudget&) {
  }
  EXPECT_LT(i, 20u);
  EXPECT_EQ(first.msgBuf.size(), 30000u);
  EXPECT_LE(ReassemblyBytes(), base + 64 * 1024);
  // Both states are still in scope, so their buffers are emptied by hand before the count is
  // compared with base.
  first.msgBuf.Reset();
  second.msgBuf.Reset();
  EXPECT_EQ(ReassemblyBytes(), base);
  SetReassemblyLimit(limit);
}

// An Offset of 3 would point inside the header. The body is taken from 8 instead, giving 12 - 8 =
// 4 bytes.
TEST(Decode, UnroutedOffsetBelowEightReadsBodyFromEight) {
  Bytes f(12);
  MsgHeader{12, 4, 0, 0, 0, 3}.Write(f.data());
  f[8] = 1, f[9] = 2, f[10] = 3, f[11] = 4;
  DecodeState st;
  auto r = Decode(st, f);
  ASSERT_TRUE(r.message);
  EXPECT_EQ(r.message->GetBody(), (Bytes{1, 2, 3, 4}));
}

Bytes Text(const Bytes& frame) {
  std::string t = EncodeBase64(frame);
  return Bytes(t.begin(), t.end());
}

TEST(DecodeText, Base64Frames) {
  Message m = NewMessage(12);
  m.GetHeader().Flag = 0;
  m.SetBody(Bytes(40, 'k'));
  Bytes frame = m.Encode();
  Message two = NewMessage(13);
  Bytes both = frame;
  Bytes second = two.Encode();
  both.insert(both.end(), second.begin(), second.end());

  DecodeState st;
  // This selects the text path, where each call treats its whole input as the base64 of one frame.
  st.dataType = WBDT_BASE64;
  auto r = Decode(st, Text(frame));
  ASSERT_TRUE(r.message);
  EXPECT_EQ(r.message->GetBody(), Bytes(40, 'k'));

  // Only the first message comes out, yet the whole text is consumed, so the second frame in it is
  // not delivered by a later call.
  r = Decode(st, Text(both));
  ASSERT_TRUE(r.message);
  EXPECT_EQ(r.message->GetMessageID(), 12);
  EXPECT_EQ(r.consumed, Text(both).size()) << "the whole text is one frame";

  // Not all there yet: the text is kept.
  Bytes half(frame.begin(), frame.begin() + 24);
  r = Decode(st, Text(half));
  EXPECT_EQ(r.consumed, 0u);
  EXPECT_FALSE(r.message);

  // Texts that can never become a frame are consumed whole without a message, and the same state
  // stays usable for the next one.
  struct Drop {
    const char* name;
    Bytes text;
  } drops[] = {
      {"not base64", Bytes{'!', '!', '!', '!'}},
      {"short", Text(Bytes{1, 2, 3})},
      {"len 0", Text(Bytes(8, 0))},
  };
  for (auto& d : drops) {
    r = Decode(st, d.text);
    EXPECT_FALSE(r.message) << d.name;
    EXPECT_EQ(r.consumed, d.text.size()) << d.name;
  }

  // The oversized frame is tried twice, first as a bare header that only declares 8200 bytes, then
  // with all of them present.
  Bytes big(8200, 0);
  MsgHeader{8200, 1, 0, 0, 0, 8}.Write(big.data());
  EXPECT_THROW(Decode(st, Text(Bytes(big.begin(), big.begin() + 8))), ProtocolError)
      << "Len above 8192";
  EXPECT_THROW(Decode(st, Text(big)), ProtocolError) << "decodes to more than 8192";
  EXPECT_THROW(Decode(st, Bytes(kMaxBase64Text + 1, 'A')), ProtocolError)
      << "refused before decoding";
  // Len 4 does not even cover the 8-byte header, so this throws, unlike Len 0, which is dropped.
  Bytes low(8);
  MsgHeader{4, 1, 0, 0, 0, 8}.Write(low.data());
  EXPECT_THROW(Decode(st, Text(low)), ProtocolError) << "Len below Offset";

  // The split flag is not honoured on the text path.
  Bytes split = SplitFrame(Guid(4), 0, 12, 12, Bytes{9, 9, 9, 9});
  // The frame is 8 + 4 + 28 = 40 bytes, and everything after the header counts as body, trailer
  // included.
  r = Decode(st, Text(split));
  ASSERT_TRUE(r.message);
  EXPECT_EQ(r.message->GetBody().size(), 4u + 28u);
}

// Four bytes need two padding signs. The rejected texts have one sign missing, both missing, one
// in the middle, and a character from the URL-safe alphabet.
TEST(Base64, StrictPaddedAlphabet) {
  EXPECT_EQ(*DecodeBase64(Text(Bytes{'a', 'b'})), (Bytes{'a', 'b'}));
  EXPECT_EQ(EncodeBase64(Bytes{'a', 'b', 'c', 'd'}), "YWJjZA==");
  for (const char* bad : {"YWJjZA=", "YWJjZA", "YW=jZA==", "YWJj-A=="}) {
    std::string s(bad);
    EXPECT_FALSE(DecodeBase64(Bytes(s.begin(), s.end()))) << bad;
  }
}

}  // namespace
}  // namespace gprotocol
