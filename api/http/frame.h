// The frame every JSON route of the account API follows: the request record read from the
// body, a fresh GUID naming the request upstream, a pooled NodeContext made for this one
// request (its Done never fires), and the closing step that removes the request's reply
// slots, returns the context and records the latency.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/records.h"
#include "gprotocol/uuid.h"
#include "internal/pkg/runtime/error.h"
#include "internal/server/http_server.h"
#include "internal/server/node_context.h"
#include "utils/json_reader.h"

namespace api::http {

class Frame {
 public:
  explicit Frame(std::uint8_t preset) : result(preset) {}
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Reads the body into `fields` (whose record holds `client`), makes the GUID and the
  // context with `host`. False when the request failed here: the error is kept and logged
  // as `failText`. `nullFails`: the literal null is a failure, not an empty record.
  bool Begin(const server::HTTPRequest& r, const utils::Fields& fields, const ReqClient& client,
             const std::string& host, std::string_view failText, bool nullFails = false);
  // Keeps the failure of the route's work.
  void Fail(std::uint8_t code, std::uint32_t user, runtime::Error e);
  // Logs the fault under way ("panic"); a request that had recorded no error fails with 255.
  void Fault();
  // The reply slots of the GUID, the context and, under `label` ("" for none), the latency.
  void Close(std::string_view label);

  std::int64_t Millis() const;
  // "rid" and "guid" of the request's GUID.
  std::uint32_t Rid() const;
  std::string Guid() const;

  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::optional<runtime::Error> err;
  std::uint8_t result;
  std::uint32_t userID = 0;
  std::optional<gprotocol::UUID> guid;
  server::NodeContextPtr nc;
};

// The client address of a request as one IPv4 number (0 for anything else).
std::uint32_t ClientIP(const server::HTTPRequest& r);

// Tests: called with the route's label right after its upstream exchange; a throw there is
// a fault in the route's work.
void SetFaultHookForTest(void (*hook)(std::string_view route));
void FaultPoint(std::string_view route);

}  // namespace api::http
