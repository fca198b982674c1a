// What is known of one client connection or HTTP request, and the pool the records come
// from.
//
// Ownership: a context is held by shared pointers (the socket's context slot, every
// handler that uses it). PutNodeContext drops the caller's hold; the record is cleared and
// goes back to the pool only when its last holder lets go, so a handler still running after
// the connection closed keeps a valid context, and no other client gets it meanwhile.
// A context is filled by the one task that creates it and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "gprotocol/uuid.h"
#include "internal/const/const.h"

namespace gprotocol {
class Done;
}

namespace server {

struct NodeContext {
  gprotocol::UUID GUID;
  std::uint64_t Version = 0;
  std::uint32_t AppID = 0;
  std::uint32_t ChannelID = 0;
  std::uint16_t ClientType = 0;  // consts::ClientType... bits
  std::string Host;
  std::array<std::uint8_t, consts::DeviceCodeLen> DeviceCode{};  // zero-padded text
  std::uint32_t IP = 0;  // IPv4, first octet most significant
  bool IsWebsocket = false;
  // Closed when the client's connection ends; null for HTTP requests (never fires).
  std::shared_ptr<gprotocol::Done> Done;

  // Clears every field.
  void Reset();
  // DeviceCode up to its first zero byte; "" when the 42 bytes hold none.
  std::string DeviceCodeText() const;
};

using NodeContextPtr = std::shared_ptr<NodeContext>;

// A record from the pool, empty in every field.
NodeContextPtr GetNodeContext();

// A record from the pool with these fields set; DeviceCode takes the first 42 bytes of
// `deviceCode` (fewer leave the rest zero).
NodeContextPtr NewNodeContext(const gprotocol::UUID& guid, std::uint64_t version,
                              std::uint32_t appID, std::uint32_t channelID,
                              std::uint16_t clientType, std::string host,
                              std::span<const std::uint8_t> deviceCode, bool isWebsocket,
                              std::uint32_t ip, std::shared_ptr<gprotocol::Done> done = nullptr);

// Releases the caller's hold (and empties `nc`); null is ignored.
void PutNodeContext(NodeContextPtr& nc);

// Records waiting in the pool (tests).
std::size_t NodeContextPoolSize();

}  // namespace server
