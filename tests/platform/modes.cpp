/*
 * Sends one reply in the way set by the mode in force when it is handed over; held replies gather
 * in a list that ReleaseHeld takes whole. One mutex guards the state, and it is released before
 * anything is sent.
 */
#include "tests/platform/modes.h"

#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace platformsim {

void ReplyModes::SetMode(Mode m, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  mode_ = m;
  delay_ = delay;
}

void ReplyModes::Deliver(const gprotocol::SocketPtr& so, gprotocol::Message reply,
                         const std::function<void()>& recorded) {
  Mode mode;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
    delay = delay_;
    if (mode == Mode::Silent) held_.emplace_back(so, reply);
  }
  // Runs without mu_ held, so the callback may itself call SetMode or ReleaseHeld.
  recorded();
  switch (mode) {
    case Mode::Silent:
      return;
    case Mode::Answer:
      (void)so->Send(std::move(reply));
      return;
    case Mode::Duplicate:
      (void)so->Send(reply);
      (void)so->Send(std::move(reply));
      return;
    case Mode::Delayed: {
      auto timer = std::make_shared<boost::asio::steady_timer>(so->GetExecutor(), delay);
      // The handler owns the timer, which would otherwise be destroyed at the end of this case,
      // cancelling the wait.
      timer->async_wait([timer, so, reply = std::move(reply)](boost::system::error_code) mutable {
        (void)so->Send(std::move(reply));
      });
      return;
    }
  }
}

std::size_t ReplyModes::ReleaseHeld() {
  std::vector<std::pair<gprotocol::SocketPtr, gprotocol::Message>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (auto& [so, reply] : held) (void)so->Send(std::move(reply));
  return held.size();
}

}  // namespace platformsim
