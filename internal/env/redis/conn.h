// One hiredis asynchronous connection attached to Asio.
//
// hiredis is not thread-safe, so every call into the context runs on the
// connection's strand: the socket readiness waits, the reply callbacks, the
// time-outs and Close. Callers on any executor use the awaitable operations,
// which hop onto the strand and hand the result back.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/env/redis/reply.h"
#include "internal/env/redis/target.h"
#include "internal/pkg/runtime/error.h"

struct redisAsyncContext;

namespace env::redis {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Target = redis::Target;

  explicit Conn(boost::asio::any_io_executor ex);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Resolves, connects within the connect time-out, then AUTH and SELECT.
  static boost::asio::awaitable<runtime::Result<std::shared_ptr<Conn>>> Dial(
      boost::asio::any_io_executor ex, Target target);

  // One command in argument-vector form; waits at most the command time-out. A
  // time-out or an I/O error breaks the connection.
  boost::asio::awaitable<runtime::Result<Reply>> Exec(std::vector<std::string> argv);

  // Pub/sub: every message of the channels goes to onMessage, and onDrop is called
  // once when the connection ends. Both run on the strand and must not block.
  boost::asio::awaitable<runtime::Status> Subscribe(std::vector<std::string> channels,
                                                    std::function<void(Message)> onMessage,
                                                    std::function<void(std::string)> onDrop);

  // False once the connection failed or was closed; it is never reused then.
  bool Broken() const { return broken_.load(); }
  // Closes the connection (pending commands fail). Safe from any thread.
  void Close();

 private:
  struct Pending;
  struct Watchdog;
  using Clock = std::chrono::steady_clock;
  static boost::asio::awaitable<runtime::Status> ConnectOnStrand(std::shared_ptr<Conn> self,
                                                                 Target target);
  static boost::asio::awaitable<runtime::Result<Reply>> ExecOnStrand(std::shared_ptr<Conn> self,
                                                                     std::vector<std::string> argv);
  static boost::asio::awaitable<runtime::Status> SubscribeOnStrand(
      std::shared_ptr<Conn> self, std::vector<std::string> channels,
      std::function<void(Message)> onMessage, std::function<void(std::string)> onDrop);
  // dial: the connect wait, whose time-out reads "dial tcp"; else "read tcp".
  boost::asio::awaitable<runtime::Result<Reply>> Wait(std::shared_ptr<Pending> p,
                                                      std::chrono::milliseconds timeout, bool dial);

  // hiredis hooks
  static void AddRead(void* data);
  static void DelRead(void* data);
  static void AddWrite(void* data);
  static void DelWrite(void* data);
  static void Cleanup(void* data);
  static void OnConnect(const redisAsyncContext* ac, int status);
  static void OnDisconnect(const redisAsyncContext* ac, int status);
  static void OnReply(redisAsyncContext* ac, void* reply, void* privdata);
  static void OnPush(redisAsyncContext* ac, void* reply, void* privdata);

  void ArmRead();
  // Resumes the waiters of the replies the last read brought.
  void ResumeRead();
  void ArmWrite();
  void Free();
  void Watch(Clock::time_point deadline);
  void OnWatchdog();
  void Settle();
  void DropWaiters();
  std::string ErrorText(const redisAsyncContext* ac) const;

  boost::asio::any_io_executor strand_;  // the connection's strand
  boost::asio::posix::stream_descriptor sd_;
  redisAsyncContext* ctx_ = nullptr;  // strand only
  bool wantRead_ = false, wantWrite_ = false;
  bool readArmed_ = false, writeArmed_ = false;
  bool writeNow_ = false;  // inside a command call: its bytes are written right after
  bool reading_ = false;   // inside hiredis's read: replies leave their waiters in woken_
  std::vector<std::shared_ptr<Pending>> woken_;
  std::shared_ptr<Pending> connecting_;
  // Waits in the order they began; the one watchdog timer is armed at the earliest
  // deadline while any is pending, so a command sets no timer of its own.
  std::deque<std::shared_ptr<Pending>> waiting_;
  boost::asio::steady_timer watchdog_;
  Clock::time_point watchAt_{};
  bool watchArmed_ = false;
  std::string addr_;
  std::chrono::milliseconds commandTimeout_{3000};
  std::function<void(Message)> onMessage_;
  std::function<void(std::string)> onDrop_;
  std::atomic<bool> broken_{false};
};

}  // namespace env::redis
