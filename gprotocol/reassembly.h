// The reassembly buffer of a split message, and the process-wide budget all such buffers
// share.
//
// A buffer holds what has arrived of its message, never the size the message declares: it
// grows as chunks arrive, to at most what was received plus one frame's chunk. Every byte it
// holds is charged to the budget; a chunk that would take the process past the budget throws
// ReassemblyOverBudget and the connection that sent it is closed.
#pragma once

#include <cstddef>
#include <span>

#include "gprotocol/bytes.h"

namespace gprotocol {

inline constexpr std::size_t kDefaultReassemblyLimit = std::size_t{256} << 20;

// Total bytes all open reassemblies of the process may hold (default 256 MiB). Set at
// start-up; buffers already above a lowered limit keep what they hold.
void SetReassemblyLimit(std::size_t bytes);
std::size_t ReassemblyLimit();
// Bytes held by open reassemblies now.
std::size_t ReassemblyBytes();

class ReassemblyOverBudget : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

class ReassemblyBuffer {
 public:
  ReassemblyBuffer() = default;
  ~ReassemblyBuffer() { Reset(); }
  ReassemblyBuffer(ReassemblyBuffer&& other) noexcept;
  ReassemblyBuffer& operator=(ReassemblyBuffer&& other) noexcept;
  ReassemblyBuffer(const ReassemblyBuffer&) = delete;
  ReassemblyBuffer& operator=(const ReassemblyBuffer&) = delete;

  // Appends the part of `chunk` that fits below `limit` bytes; the rest is discarded.
  // Throws ReassemblyOverBudget (appending nothing) when the growth would pass the budget.
  void Append(std::span<const std::uint8_t> chunk, std::size_t limit);
  std::size_t size() const { return bytes_.size(); }
  // Bytes charged to the budget.
  std::size_t charged() const { return charged_; }
  // The bytes, leaving this buffer empty and uncharged.
  Bytes Take();
  // Frees the bytes and their charge.
  void Reset();

 private:
  Bytes bytes_;
  std::size_t charged_ = 0;
};

}  // namespace gprotocol
