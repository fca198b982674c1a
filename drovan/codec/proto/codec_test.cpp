/*
 * Pins the codec to exact bytes and exact refusal texts, using Header as the message type
 * throughout. Encoding tests compare the output with bytes written out by hand, and decoding tests
 * feed such bytes in and look at the fields or the error. In the byte lists a tag is the field
 * number times eight plus the wire type, so 0x28 is field 5 as a varint.
 */
#include "drovan/codec/proto/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace drovan::codec::proto {
namespace {

// Takes ints because a value such as 0xFF would be a narrowing error in a list of signed chars.
// Zero bytes are kept, unlike in a string built from a plain literal.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// The fields are set out of order to show that the output follows the field numbers: 1, 2, 5, 6,
// 7.
TEST(ProtoCodec, HeaderEncodesInFieldOrder) {
  Header h;
  h.set_status(1);
  h.set_seq(1);
  h.set_type(11);
  h.set_method("GetName");
  h.set_service("tovname");
  auto out = Encode(h);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Bytes({0x0A, 0x07}) + "tovname" + Bytes({0x12, 0x07}) + "GetName" +
                      Bytes({0x28, 0x01, 0x30, 0x0B, 0x38, 0x01}));
}

TEST(ProtoCodec, MetaEntryWithEmptyValueKeepsBothFields) {
  Header h;
  (*h.mutable_metadata())["k"] = "";
  auto out = Encode(h);
  ASSERT_TRUE(out);
  // The entry is five bytes long: three for the key, then 12 00 for the empty value. An ordinary
  // empty proto3 string would be left out, but a map entry writes both.
  EXPECT_EQ(*out, Bytes({0x22, 0x05, 0x0A, 0x01, 'k', 0x12, 0x00}));
}

TEST(ProtoCodec, LargeNumbersSurviveAndTypeKeepsLow32Bits) {
  Header h;
  h.set_seq(UINT64_MAX);
  auto out = Encode(h);
  ASSERT_TRUE(out);
  Header back;
  ASSERT_TRUE(Decode(*out, back));
  EXPECT_EQ(back.seq(), UINT64_MAX);

  // Type 0x1_0000_000B as a varint: 8B 80 80 80 10
  Header t;
  ASSERT_TRUE(Decode(Bytes({0x30, 0x8B, 0x80, 0x80, 0x80, 0x10}), t));
  EXPECT_EQ(t.type(), 11u);
}

TEST(ProtoCodec, UnknownFieldIsKeptAndWrittenAfterStatus) {
  // Status 2, then field 9 (varint 5): decodes; re-encoding writes 9 after 7.
  std::string in = Bytes({0x48, 0x05, 0x38, 0x02});
  Header h;
  ASSERT_TRUE(Decode(in, h));
  EXPECT_EQ(h.status(), 2u);
  auto out = Encode(h);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Bytes({0x38, 0x02, 0x48, 0x05}));
}

// The record holds only the method, so merging instead of resetting would leave "old" and 9 in
// place.
TEST(ProtoCodec, DecodeResetsTheValue) {
  Header h;
  h.set_service("old");
  h.set_seq(9);
  ASSERT_TRUE(Decode(Bytes({0x12, 0x01, 'm'}), h));
  EXPECT_EQ(h.service(), "");
  EXPECT_EQ(h.seq(), 0u);
  EXPECT_EQ(h.method(), "m");
}

struct Refusal {
  const char* name;
  std::string data;
  std::string text;
};

TEST(ProtoCodec, RefusalTable) {
  // Eleven bytes, one more than a 64-bit varint may have; the reader gives up before it reaches
  // the final 01.
  std::string elevenFF(10, '\xFF');
  elevenFF += '\x01';
  // Each row must fail with its exact text, which also fixes the order of the checks. The negative
  // length is nine FF bytes and 01, that is 2^64 - 1, above the signed maximum. The unknown
  // fixed64 row has three bytes, but SkipField returns 9, which the caller reports as EOF.
  const Refusal cases[] = {
      {"tag overflow", std::string(11, '\xFF'), "proto: integer overflow"},
      {"value overflow", Bytes({0x28}) + elevenFF, "proto: integer overflow"},
      {"negative length", Bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: negative length found during unmarshaling"},
      {"end group at top", Bytes({0x0C}), "proto: Header: wiretype end group for non-group"},
      {"tag zero", Bytes({0x02, 0x00}), "proto: Header: illegal tag 0 (wire type 2)"},
      {"unknown field bad wire type", Bytes({0x4E}), "proto: illegal wireType 6"},
      {"string as varint", Bytes({0x08, 0x01}), "proto: wrong wireType = 0 for field Service"},
      {"seq as bytes", Bytes({0x2A, 0x00}), "proto: wrong wireType = 2 for field Seq"},
      {"map as varint", Bytes({0x20, 0x00}), "proto: wrong wireType = 0 for field MetaData"},
      {"string past end", Bytes({0x0A, 0x05, 'a'}), "unexpected EOF"},
      {"tag cut", Bytes({0x80}), "unexpected EOF"},
      {"varint cut", Bytes({0x28, 0x80}), "unexpected EOF"},
      {"unknown bytes past end", Bytes({0x4A, 0x03, 0x00}), "unexpected EOF"},
      {"unknown fixed64 cut", Bytes({0x49, 0x00, 0x00}), "unexpected EOF"},
      {"unterminated group", Bytes({0x4B}), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Header h;
    auto s = Decode(c.data, h);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.text) << c.name;
  }
}

// The skip covers the first four bytes, and decoding must pick up exactly at 28.
TEST(ProtoCodec, UnknownGroupIsSkipped) {
  // field 9 start group { field 1 varint 1 } end group, then Seq 3
  Header h;
  ASSERT_TRUE(Decode(Bytes({0x4B, 0x08, 0x01, 0x4C, 0x28, 0x03}), h));
  EXPECT_EQ(h.seq(), 3u);
}

// FF never occurs in valid UTF-8. The text names the message by its short name, without the
// package.
TEST(ProtoCodec, InvalidUtf8IsRefusedWithTheFieldName) {
  Header h;
  auto s = Decode(Bytes({0x1A, 0x01, 0xFF}), h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "proto: Header: invalid UTF-8 in field Error");
}

}  // namespace
}  // namespace drovan::codec::proto

namespace drovan::codec::proto {
namespace {

// Refusal texts take message and field names from the descriptor, so renaming something in the
// schema would change the errors as well.
TEST(ProtoCodec, HeaderIsRegisteredUnderItsWireNames) {
  EXPECT_EQ(Header::descriptor()->full_name(), "proto.Header");
  EXPECT_EQ(Header::descriptor()->file()->name(), "header.proto");
  EXPECT_EQ(Header::descriptor()->FindFieldByName("MetaData")->message_type()->full_name(),
            "proto.Header.MetaDataEntry");
}

}  // namespace
}  // namespace drovan::codec::proto
