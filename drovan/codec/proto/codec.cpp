/*
 * Turns protobuf messages into bytes and back, checking incoming bytes against the message's
 * descriptor before protobuf parses them. Decode clears the target, runs CheckWire and only then
 * calls the parser, so a refused record leaves the target empty. CheckMessage walks the fields and
 * recurses into nested messages, while SkipField steps over groups and fields the schema lacks.
 * Both read numbers with ReadVarint, which advances the caller's index.
 */
#include "drovan/codec/proto/codec.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <climits>
#include <cstdint>

#include "internal/pkg/runtime/utf8.h"

namespace drovan::codec::proto {
namespace {

namespace pb = google::protobuf;

constexpr std::string_view kOverflow = "proto: integer overflow";
constexpr std::string_view kNegativeLength = "proto: negative length found during unmarshaling";
constexpr std::string_view kEndOfGroup = "proto: unexpected end of group";
// Lengths are treated as signed 64-bit numbers, so anything above this counts as negative.
constexpr std::uint64_t kMaxInt = static_cast<std::uint64_t>(INT64_MAX);

std::unexpected<Error> Refuse(std::string_view text) { return Fail(std::string(text)); }

// Collects seven bits per byte, lowest group first, until a byte below 0x80 ends the number. For
// 8B 80 80 80 10 the first byte gives 0x0B and the last 0x10 << 28, together 0x10000000B. On
// success i stands just after the number and never passes l.
Status ReadVarint(const std::uint8_t* d, std::size_t l, std::size_t& i, std::uint64_t& v) {
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Ten bytes are the limit, since the next shift would be 70. Testing this before the end of
    // input makes ten continuation bytes an overflow even when nothing follows them.
    if (shift >= 64) return Refuse(kOverflow);
    if (i >= l) return Refuse(kErrUnexpectedEof);
    std::uint8_t b = d[i++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return {};
  }
}

// Length of the one field (groups included) that starts at d; it may run past l,
// which the caller reports.
Result<std::size_t> SkipField(const std::uint8_t* d, std::size_t l) {
  std::size_t i = 0;
  // Counts open groups; the field is complete when a step ends with the count at zero. For 4B 08
  // 01 4C it rises to 1, stays there over the inner varint, and falls to 0 at 4C, giving length 4.
  int depth = 0;
  while (i < l) {
    std::uint64_t wire = 0;
    if (auto s = ReadVarint(d, l, i, wire); !s) return Fail(s.error());
    int wireType = static_cast<int>(wire & 7);
    switch (wireType) {
      case 0: {
        std::uint64_t ignored = 0;
        if (auto s = ReadVarint(d, l, i, ignored); !s) return Fail(s.error());
        break;
      }
      case 1:
        // No bounds check here: at depth zero the overlong length is returned for the caller to
        // compare, and inside a group the loop ends in the EOF error.
        i += 8;
        break;
      case 2: {
        std::uint64_t length = 0;
        if (auto s = ReadVarint(d, l, i, length); !s) return Fail(s.error());
        // The second test keeps i + length within the signed range, so the addition cannot wrap
        // around to a small offset.
        if (length > kMaxInt || length > kMaxInt - i) return Refuse(kNegativeLength);
        i += length;
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return Refuse(kEndOfGroup);
        --depth;
        break;
      case 5:
        i += 4;
        break;
      default:
        return Fail(fmt::format("proto: illegal wireType {}", wireType));
    }
    if (depth == 0) return i;
  }
  // Reached when the input ends while a group is still open, or when it was empty.
  return Refuse(kErrUnexpectedEof);
}

int WireTypeOf(const pb::FieldDescriptor& f) {
  switch (f.type()) {
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return 2;
    case pb::FieldDescriptor::TYPE_GROUP:
      return 3;
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
    case pb::FieldDescriptor::TYPE_DOUBLE:
      return 1;
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
    case pb::FieldDescriptor::TYPE_FLOAT:
      return 5;
    // The remaining types, integers, bool and enum, are all sent as varints.
    default:
      return 0;
  }
}

Status CheckMessage(const std::uint8_t* d, std::size_t l, const pb::Descriptor& type) {
  const std::string& name = type.name();
  std::size_t i = 0;
  while (i < l) {
    // SkipField expects to start at the tag, so its position is kept before the tag is read.
    std::size_t pre = i;
    std::uint64_t wire = 0;
    if (auto s = ReadVarint(d, l, i, wire); !s) return s;
    // The number is cut to 32 bits and read as signed, so an oversized tag can come out zero or
    // negative and is refused below.
    auto fieldNum = static_cast<std::int32_t>(static_cast<std::uint32_t>(wire >> 3));
    int wireType = static_cast<int>(wire & 7);
    if (wireType == 4)
      return Fail(fmt::format("proto: {}: wiretype end group for non-group", name));
    if (fieldNum <= 0) {
      return Fail(fmt::format("proto: {}: illegal tag {} (wire type {})", name, fieldNum, wire));
    }
    const pb::FieldDescriptor* f = type.FindFieldByNumber(fieldNum);
    if (f == nullptr) {
      auto n = SkipField(d + pre, l - pre);
      if (!n) return Fail(n.error());
      if (*n > l - pre) return Refuse(kErrUnexpectedEof);
      i = pre + *n;
      continue;
    }
    // Repeated scalar fields may arrive packed as one length-delimited block, whatever the schema
    // declares. For such a block only the length is checked here; its elements are left to the
    // parser.
    if (wireType != WireTypeOf(*f) && !(f->is_packable() && wireType == 2)) {
      return Fail(fmt::format("proto: wrong wireType = {} for field {}", wireType, f->name()));
    }
    switch (wireType) {
      case 0: {
        std::uint64_t ignored = 0;
        if (auto s = ReadVarint(d, l, i, ignored); !s) return s;
        break;
      }
      case 1:
      case 5: {
        std::size_t width = wireType == 1 ? 8 : 4;
        // Written as a subtraction because i never exceeds l at this point, so nothing can wrap.
        if (width > l - i) return Refuse(kErrUnexpectedEof);
        i += width;
        break;
      }
      case 2: {
        std::uint64_t length = 0;
        if (auto s = ReadVarint(d, l, i, length); !s) return s;
        if (length > kMaxInt || length > kMaxInt - i) return Refuse(kNegativeLength);
        if (i + length > l) return Refuse(kErrUnexpectedEof);
        // Map fields are messages too, so each entry's key and value go through the same checks.
        // Errors from inside name the nested type.
        if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
          if (auto s = CheckMessage(d + i, length, *f->message_type()); !s) return s;
        } else if (f->type() == pb::FieldDescriptor::TYPE_STRING &&
                   f->file()->syntax() == pb::FileDescriptor::SYNTAX_PROTO3 &&
                   !runtime::ValidUtf8({reinterpret_cast<const char*>(d + i), length})) {
          return Fail(fmt::format("proto: {}: invalid UTF-8 in field {}", name, f->name()));
        }
        i += length;
        break;
      }
      default: {  // a group where the schema has one
        // The group is measured again from its tag and stepped over whole; its contents are not
        // compared with the schema.
        auto n = SkipField(d + pre, l - pre);
        if (!n) return Fail(n.error());
        if (*n > l - pre) return Refuse(kErrUnexpectedEof);
        i = pre + *n;
      }
    }
  }
  return {};
}

}  // namespace

Status CheckWire(std::string_view data, const pb::Descriptor& type) {
  return CheckMessage(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), type);
}

Result<std::string> Encode(const pb::Message& value) {
  std::string out;
  if (auto s = EncodeTo(value, out); !s) return Fail(s.error());
  return out;
}

Status EncodeTo(const pb::Message& value, std::string& out) {
  std::size_t size = value.ByteSizeLong();
  // SerializeToArray takes its size as an int, so a larger message has to be refused before the
  // cast.
  if (size > static_cast<std::size_t>(INT_MAX)) {
    return Fail(fmt::format("proto: {}: message too large ({} bytes)", value.GetTypeName(), size));
  }
  std::size_t at = out.size();
  out.resize(at + size);
  if (!value.SerializeToArray(out.data() + at, static_cast<int>(size))) {
    // Restores the original length, so bytes the caller had already put in out are all that
    // remains.
    out.resize(at);
    return Fail(fmt::format("proto: {}: cannot encode", value.GetTypeName()));
  }
  return {};
}

Status Decode(std::string_view data, pb::Message& value) {
  value.Clear();
  const pb::Descriptor* type = value.GetDescriptor();
  if (auto s = CheckWire(data, *type); !s) return s;
  // The size test comes first so that the cast to int is not evaluated for data that would not
  // fit.
  if (data.size() > static_cast<std::size_t>(INT_MAX) ||
      !value.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    // A failed parse may already have filled some fields; clearing keeps the caller from seeing
    // half a record.
    value.Clear();
    return Fail(fmt::format("proto: {}: malformed record", type->name()));
  }
  return {};
}

Message NewMessage() { return Message{}; }

}  // namespace drovan::codec::proto
