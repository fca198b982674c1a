// The "tcp" frame protocol, big-endian:
//   magic 0xAC 0xDF | type 0 | reserved | u32 total (12 + H + B) | u32 H | header | body
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "drovan/error.h"
#include "drovan/message.h"
#include "drovan/transport/transporter.h"

namespace drovan::protocol::tcp {

inline constexpr std::uint8_t kMagic0 = 0xAC;
inline constexpr std::uint8_t kMagic1 = 0xDF;
inline constexpr std::uint32_t kPrefixLen = 12;
// Larger frames are refused before anything is allocated for them.
inline constexpr std::uint32_t kMaxFrameLen = 16u << 20;

// Appends one frame for m to out; nothing is appended on failure
// ("failed to encode message: ...").
Status EncodeMessage(const Message& m, std::string& out);

// Reads exactly one frame into m (reset by the caller). The stream ending before a
// frame starts gives EofError() unchanged. A refused frame leaves the stream out of
// step: the caller ends the connection.
boost::asio::awaitable<Status> DecodeMessage(transport::Transporter& r, Message& m);

// The checks of DecodeMessage on bytes already read (exposed for tests).
Status CheckPrefix(const std::uint8_t prefix[4]);
Status CheckTotal(std::uint32_t total);
// rest: the total - 8 bytes after the total length; fills m from them.
Status DecodeRest(std::string rest, Message& m);

}  // namespace drovan::protocol::tcp
