// How a simulated upstream server sends its replies: at once, held until released, after a
// delay, or twice. Shared by the user-server and database-server roles.
//
// Threads: every method is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "gprotocol/message.h"
#include "gprotocol/socket.h"

namespace platformsim {

class ReplyModes {
 public:
  enum class Mode {
    Answer,     // reply at once
    Silent,     // keep the reply; ReleaseHeld sends it later
    Delayed,    // reply after the set delay
    Duplicate,  // reply twice
  };

  void SetMode(Mode m, std::chrono::milliseconds delay = {});
  // Sends (or holds) `reply` on `so` as the mode says. `recorded` runs after a held reply is
  // kept and before anything is sent, so a test that saw the request can release it.
  void Deliver(const gprotocol::SocketPtr& so, gprotocol::Message reply,
               const std::function<void()>& recorded);
  // Sends every held reply; the number sent.
  std::size_t ReleaseHeld();

 private:
  std::mutex mu_;
  Mode mode_ = Mode::Answer;
  std::chrono::milliseconds delay_{};
  std::vector<std::pair<gprotocol::SocketPtr, gprotocol::Message>> held_;
};

}  // namespace platformsim
