/*
 * Tests the frame codec against hand-written bytes and against its own output. Bytes and U32
 * compose frames, BytesStream serves them as a transport, and DecodeAll runs the decoding
 * coroutine to its end. The stream's consumed() then shows how far the decoder read, which pins
 * down the point where a bad frame is refused.
 */
#include "drovan/protocol/tcp/protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <string>

namespace drovan::protocol::tcp {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Independent of the codec's own writer, so a wrong byte order there can't cancel out in a
// comparison.
std::string U32(std::uint32_t v) {
  return Bytes({int(v >> 24 & 0xFF), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
}

// A stream over fixed bytes, with the end-of-stream rules of a socket.
class BytesStream : public transport::Transporter {
 public:
  explicit BytesStream(std::string data) : data_(std::move(data)) {}
  void Close() override {}
  boost::asio::awaitable<Status> Dial(std::string_view, std::string_view,
                                      std::chrono::steady_clock::duration) override {
    co_return Status{};
  }
  std::string LocalAddr() const override { return "l"; }
  std::string RemoteAddr() const override { return "r"; }
  boost::asio::awaitable<Status> ReadFull(std::span<char> buf) override {
    // A short read still advances over what was left, so consumed() includes the bytes of a cut
    // piece.
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    // Tested before n == 0 so that reading into an empty buffer succeeds even at the end of the
    // data.
    if (n == buf.size()) co_return Status{};
    if (n == 0) co_return Fail(EofError());
    co_return Fail(std::string(kErrUnexpectedEof));
  }
  boost::asio::awaitable<Status> Write(std::string_view) override { co_return Status{}; }
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

Status DecodeAll(BytesStream& s, Message& m) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, DecodeMessage(s, m), boost::asio::use_future);
  // Must come before get(): nothing else drives this io_context, so the future would never become
  // ready.
  io.run();
  return f.get();
}

TEST(TcpProtocol, EncodesPrefixLengthsHeaderAndBody) {
  Message m;
  m.header.set_service("tovname");
  m.header.set_method("GetName");
  m.header.set_seq(1);
  m.header.set_type(11);
  m.SetData(Bytes({0x0A, 0x03, 'a', 'b', 'c'}));
  std::string out = "x";  // appends
  ASSERT_TRUE(EncodeMessage(m, out));
  // The two strings take 2 + 7 bytes each and the numbers 4, so H is 22; with the 12-byte prefix
  // and 5 body bytes the total is 39.
  std::string header = Bytes({0x0A, 0x07}) + "tovname" + Bytes({0x12, 0x07}) + "GetName" +
                       Bytes({0x28, 0x01, 0x30, 0x0B});
  EXPECT_EQ(out, "x" + Bytes({0xAC, 0xDF, 0x00, 0x00}) + U32(39) + U32(22) + header +
                     Bytes({0x0A, 0x03, 'a', 'b', 'c'}));
}

TEST(TcpProtocol, RoundTripAndBodyIsAViewOfTheFrame) {
  Message m;
  m.header.set_seq(7);
  m.header.set_error("bad");
  m.SetData("body-bytes");
  std::string frame;
  ASSERT_TRUE(EncodeMessage(m, frame));
  // The extra bytes stand for the start of a next frame; consumed() below proves that they stay in
  // the stream.
  BytesStream s(frame + "trailing");
  Message got;
  ASSERT_TRUE(DecodeAll(s, got));
  EXPECT_EQ(got.header.seq(), 7u);
  EXPECT_EQ(got.header.error(), "bad");
  EXPECT_EQ(got.Data(), "body-bytes");
  EXPECT_EQ(s.consumed(), frame.size());
  // The body is the last 10 bytes of the storage; equal pointers show that it was not copied.
  EXPECT_EQ(got.Data().data(), got.Storage().data() + got.Storage().size() - 10);
}

TEST(TcpProtocol, EmptyFrameAndReservedByteIgnored) {
  // The smallest legal frame: the total is just the 12 prefix bytes, with no header and no body.
  BytesStream s(Bytes({0xAC, 0xDF, 0x00, 0xFF}) + U32(12) + U32(0));
  Message m;
  // A leftover value that decoding an empty header has to clear.
  m.header.set_seq(5);
  ASSERT_TRUE(DecodeAll(s, m));
  EXPECT_EQ(m.header.ByteSizeLong(), 0u);
  EXPECT_EQ(m.Data(), "");
}

struct Case {
  const char* name;
  std::string stream;
  std::string text;  // "" for end of stream
  std::size_t consumed;
};

TEST(TcpProtocol, RefusalTable) {
  // consumed tells the stages apart. A bad prefix stops at 4 and a bad total at 8, before the rest
  // is read, while a bad H is found only after the whole frame: total 20 leaves 8 bytes for header
  // and body, so H 9 is one too many. A stream that ends exactly after the prefix counts as end of
  // stream, because the next read gets no byte at all.
  std::vector<Case> cases = {
      {"end before frame", "", "", 0},
      {"prefix cut", Bytes({0xAC, 0xDF}), "failed to read tcp message prefix: unexpected EOF", 2},
      {"wrong magic", Bytes({0x00, 0x01, 0x00, 0x00}) + U32(12) + U32(0),
       "protocol invalid, 4, 0, 1", 4},
      {"type 1", Bytes({0xAC, 0xDF, 0x01, 0x00}) + U32(12) + U32(0), "protocol type invalid", 4},
      {"total cut", Bytes({0xAC, 0xDF, 0x00, 0x00, 0x00}), "unexpected EOF", 5},
      {"end after prefix", Bytes({0xAC, 0xDF, 0x00, 0x00}), "", 4},
      {"header longer than frame",
       Bytes({0xAC, 0xDF, 0x00, 0x00}) + U32(20) + U32(9) + std::string(8, '\0'),
       "message length invalid", 20},
      {"above 16 MiB", Bytes({0xAC, 0xDF, 0x00, 0x00}) + U32((16u << 20) + 1),
       "message length invalid", 8},
      {"rest cut", Bytes({0xAC, 0xDF, 0x00, 0x00}) + U32(30) + U32(0) + "abc", "unexpected EOF",
       15},
      {"bad header", Bytes({0xAC, 0xDF, 0x00, 0x00}) + U32(14) + U32(2) + Bytes({0x08, 0x01}),
       "proto: wrong wireType = 0 for field Service", 14},
  };
  // Each total below the prefix length is refused on its own, with the four H bytes left unread.
  for (std::uint32_t total = 0; total < 12; ++total) {
    cases.push_back({"short total", Bytes({0xAC, 0xDF, 0x00, 0x00}) + U32(total) + U32(0),
                     "message length invalid", 8});
  }
  for (const auto& c : cases) {
    BytesStream s(c.stream);
    Message m;
    auto st = DecodeAll(s, m);
    // Has to be an ASSERT: error() below may not be called on a success.
    ASSERT_FALSE(st) << c.name;
    if (c.text.empty()) {
      EXPECT_TRUE(st.error().IsEof()) << c.name << ": " << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.text) << c.name;
    }
    EXPECT_EQ(s.consumed(), c.consumed) << c.name;
  }
}

// The limit is inclusive; the table above refuses a total just one byte larger.
TEST(TcpProtocol, FrameAtTheLimitIsRead) {
  std::uint32_t total = 16u << 20;
  BytesStream s(Bytes({0xAC, 0xDF, 0x00, 0x00}) + U32(total) + U32(0) +
                std::string(total - 12, 'b'));
  Message m;
  ASSERT_TRUE(DecodeAll(s, m));
  EXPECT_EQ(m.Data().size(), total - 12);
}

}  // namespace
}  // namespace drovan::protocol::tcp
