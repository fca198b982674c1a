// The "proto" codec: protobuf bodies and headers. Decoding first walks the wire
// bytes the way the peers' generated decoders do, so a malformed record is refused
// with the same texts ("proto: wrong wireType = 0 for field Name", ...), including a
// known field sent with the wrong wire type, which protobuf's C++ parser would keep
// as an unknown field.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

#include "drovan/error.h"
#include "drovan/message.h"

namespace drovan::codec::proto {

// The encoding of value (standard proto3: fields in number order, retained
// unknown fields after them).
Result<std::string> Encode(const google::protobuf::Message& value);
// Appends the encoding to out; nothing is appended on failure.
Status EncodeTo(const google::protobuf::Message& value, std::string& out);

// Resets value, then fills it from data.
Status Decode(std::string_view data, google::protobuf::Message& value);

// The structural check alone (exposed for tests).
Status CheckWire(std::string_view data, const google::protobuf::Descriptor& type);

// A message with an empty header and no body.
Message NewMessage();

}  // namespace drovan::codec::proto
