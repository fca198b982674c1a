// The reply-channel registry: an exchange that sends a route message upstream registers
// (connection GUID, reply message id) and waits; the reply handler finds the entry by the
// GUID of the reply's route section and hands the message over without waiting.
//
// Exchanges for the same (GUID, reply id) take turns: the next one waits for its turn
// inside its own time limit, and every turn begins with an empty slot, so a reply that
// comes after its exchange gave up is never taken by a later exchange that registered
// after it left. An entry lives while it has registered waiters; DelReplyChannel (the
// connection closed, the HTTP request ended) removes a GUID's entries at once.
//
// Late replies: the protocol carries no request id, so an exchange that names the account
// it asks for, and stops waiting without its reply, leaves a note for one reply (for
// kLateReplyNote). A reply for a noted account that reaches a later exchange asking for
// another account is refused as "late reply" (the note is used up) and that exchange
// keeps waiting. Accounts compare ASCII case-blind, as the user server may respell them.
//
// Locks: the registry's reader-writer lock, then an entry's mutex; neither is held across
// a suspension.
//
// An exchange:
//   auto r = co_await server::Exchange(nc->GUID, 21742, std::chrono::seconds(10), nc->Done,
//                                      [&] { return parent->Send(std::move(request)); });
//   // r.outcome: Reply (r.message), Done, Timeout or SendFailed (r.error)
// The reply handler:
//   auto entry = server::DeliverReply(route.GUID, msg.GetMessageID(), std::move(msg));
//   // error text "client is offline" or "channel was blocked"; else entry->Created for
//   // the latency and entry->MessageIDStr() for its label
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gprotocol/message.h"
#include "gprotocol/uuid.h"
#include "internal/pkg/runtime/error.h"

namespace gprotocol {
class Done;
}

namespace server {

using ReplyClock = std::chrono::steady_clock;

class ReplySlot;  // reply_channel.cpp

inline constexpr std::string_view kClientOffline = "client is offline";
inline constexpr std::string_view kChannelBlocked = "channel was blocked";
inline constexpr std::string_view kLateReply = "late reply";
inline constexpr std::chrono::seconds kLateReplyNote{60};

// A copy of one entry (sharing its slot).
struct ReplyChannel {
  ReplyClock::time_point Created;  // when the exchange now holding the turn registered
  std::uint16_t MessageID = 0;
  std::shared_ptr<ReplySlot> ReplyChan;

  std::string MessageIDStr() const { return std::to_string(MessageID); }
  // Never waits: false when the slot already holds a reply, its exchange took its last
  // one (a copy), or the entry was removed.
  bool TrySend(gprotocol::Message msg) const;
};

enum class ReplyOutcome { Reply, Done, Timeout, SendFailed };

struct ReplyResult {
  ReplyOutcome outcome = ReplyOutcome::Timeout;
  std::optional<gprotocol::Message> message;  // with Reply
  runtime::Error error;                       // with SendFailed
};

namespace detail {
struct WaiterState;
}

// One exchange's registration; leaving (destruction) gives the turn to the next exchange
// and removes the entry when it was the last.
class ReplyWaiter {
 public:
  explicit ReplyWaiter(std::shared_ptr<detail::WaiterState> st) : st_(std::move(st)) {}
  ReplyWaiter(ReplyWaiter&& o) noexcept = default;
  ReplyWaiter& operator=(ReplyWaiter&&) = delete;
  ~ReplyWaiter() { Leave(); }

  // Waits for this exchange's turn; Reply means it has come and the slot is empty (send
  // the request now), else Done or Timeout.
  boost::asio::awaitable<ReplyOutcome> Acquire(ReplyClock::time_point deadline,
                                               const std::shared_ptr<gprotocol::Done>& done);
  // The reply, or Done, or the time limit, whichever comes first. `last`: the reply ends
  // the turn, so a copy that comes before the exchange leaves is refused, not kept unseen.
  boost::asio::awaitable<ReplyResult> Wait(ReplyClock::time_point deadline,
                                           const std::shared_ptr<gprotocol::Done>& done,
                                           bool last = false);
  void Leave();

 private:
  std::shared_ptr<detail::WaiterState> st_;
};

// Registers an exchange for (guid, msgID), before its request is sent. `account`: the
// account the request asks for ("" for none), for the late-reply rule.
ReplyWaiter NewReplyChannel(const gprotocol::UUID& guid, std::uint16_t msgID,
                            std::string account = {});
// Notes that an exchange for `account` stopped waiting without its reply (see above).
void NoteLateReply(const gprotocol::UUID& guid, std::uint16_t msgID, std::string account);
// A copy of the entry, or none.
std::optional<ReplyChannel> GetReplyChannel(const gprotocol::UUID& guid, std::uint16_t msgID);
// Removes every entry and note of the GUID; later replies find none.
void DelReplyChannel(const gprotocol::UUID& guid);

// The reply handler's hand-over: the entry the message went to, or the error
// "client is offline" (no entry), "channel was blocked" (the slot is full or its exchange
// took its last reply) or "late reply"
// (the reply is for a noted `account` another exchange does not ask for; "" = unknown).
runtime::Result<ReplyChannel> DeliverReply(const gprotocol::UUID& guid, std::uint16_t msgID,
                                           gprotocol::Message msg, std::string_view account = {});

// One whole exchange: register, wait for the turn, `send` (its error ends the exchange as
// SendFailed), then wait for the reply, `done` (may be null) or `limit`. An exchange that
// names its `account` and times out after sending leaves a late-reply note.
boost::asio::awaitable<ReplyResult> Exchange(const gprotocol::UUID& guid, std::uint16_t replyID,
                                             ReplyClock::duration limit,
                                             std::shared_ptr<gprotocol::Done> done,
                                             std::function<runtime::Status()> send,
                                             std::string account = {});

// Entries registered for a GUID (tests).
std::size_t ReplyChannelCount(const gprotocol::UUID& guid);

}  // namespace server
