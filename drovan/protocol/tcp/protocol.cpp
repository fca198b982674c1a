/*
 * Turns a Message into one frame and back. EncodeMessage encodes the header first, so both lengths
 * are known before a byte is appended. DecodeMessage reads 4 prefix bytes, then 4 length bytes,
 * then the remaining total - 8, and checks each piece before reading the next. The last buffer is
 * moved into the Message, which keeps the body as a range of it.
 */
#include "drovan/protocol/tcp/protocol.h"

#include <fmt/format.h>

#include <array>

#include "drovan/codec/proto/codec.h"

namespace drovan::protocol::tcp {
namespace {

constexpr std::string_view kLengthInvalid = "message length invalid";

std::uint32_t GetU32(const char* p) {
  // Through a signed char, 0xAC would be negative and set the higher bits after widening.
  auto b = reinterpret_cast<const std::uint8_t*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

void PutU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

}  // namespace

Status EncodeMessage(const Message& m, std::string& out) {
  auto header = codec::proto::Encode(m.header);
  if (!header) return Fail(header.error().Wrap("failed to encode message"));
  std::string_view body = m.Data();
  // Summed in 64 bits so that an oversized frame is noticed instead of wrapping to a small u32.
  std::uint64_t total = std::uint64_t{kPrefixLen} + header->size() + body.size();
  if (total > UINT32_MAX) {
    return Fail(Error(fmt::format("frame of {} bytes", total)).Wrap("failed to encode message"));
  }
  out.reserve(out.size() + total);
  out.push_back(static_cast<char>(kMagic0));
  out.push_back(static_cast<char>(kMagic1));
  out.push_back(0);
  out.push_back(0);
  PutU32(out, static_cast<std::uint32_t>(total));
  PutU32(out, static_cast<std::uint32_t>(header->size()));
  out += *header;
  out += body;
  return {};
}

Status CheckPrefix(const std::uint8_t prefix[4]) {
  if (prefix[0] != kMagic0 || prefix[1] != kMagic1) {
    return Fail(fmt::format("protocol invalid, {}, {}, {}", 4, prefix[0], prefix[1]));
  }
  if (prefix[2] != 0) return Fail("protocol type invalid");
  return {};
}

Status CheckTotal(std::uint32_t total) {
  // The lower bound also protects the later subtractions: total - 8 and total - kPrefixLen are
  // unsigned and would wrap.
  if (total < kPrefixLen || total > kMaxFrameLen) return Fail(std::string(kLengthInvalid));
  return {};
}

// Needs at least 4 bytes in rest, which CheckTotal guarantees to DecodeMessage. With total 39 and
// H 22, rest has 31 bytes: H at 0, the header at 4, the body at 26 with 39 - 12 - 22 = 5 bytes.
Status DecodeRest(std::string rest, Message& m) {
  std::uint32_t total = static_cast<std::uint32_t>(rest.size()) + 8;
  std::uint32_t h = GetU32(rest.data());
  // Written as a subtraction because h + kPrefixLen could overflow for a huge h.
  if (h > total - kPrefixLen) return Fail(std::string(kLengthInvalid));
  if (auto s = codec::proto::Decode(std::string_view(rest).substr(4, h), m.header); !s) return s;
  m.Storage() = std::move(rest);
  m.SetDataRange(4 + h, total - kPrefixLen - h);
  return {};
}

boost::asio::awaitable<Status> DecodeMessage(transport::Transporter& r, Message& m) {
  std::array<char, 4> four{};
  if (auto s = co_await r.ReadFull(four); !s) {
    if (s.error().IsEof()) co_return s;
    co_return Fail(s.error().Wrap("failed to read tcp message prefix"));
  }
  if (auto s = CheckPrefix(reinterpret_cast<const std::uint8_t*>(four.data())); !s) co_return s;
  if (auto s = co_await r.ReadFull(four); !s) co_return s;
  std::uint32_t total = GetU32(four.data());
  if (auto s = CheckTotal(total); !s) co_return s;
  std::string rest(total - 8, '\0');
  if (auto s = co_await r.ReadFull(rest); !s) co_return s;
  co_return DecodeRest(std::move(rest), m);
}

}  // namespace drovan::protocol::tcp
