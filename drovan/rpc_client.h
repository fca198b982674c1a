// One connection to one service instance: numbers the calls, keeps those awaiting
// a reply in the pending table, queues request frames for the sending task, hands
// each reply to its call from the receiving task, sends a heartbeat call every
// interval, and fails every waiting call once when it ends.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "drovan/call.h"
#include "drovan/context.h"
#include "drovan/options.h"
#include "drovan/transport_client.h"

namespace drovan {

class RpcClient : public std::enable_shared_from_this<RpcClient> {
 public:
  using Clock = std::chrono::steady_clock;

  // Dials and starts the connection (sending, receiving and heartbeat tasks).
  static boost::asio::awaitable<Result<std::shared_ptr<RpcClient>>> New(
      std::string_view network, std::string_view address, const Options& options,
      Clock::duration dialTimeout);
  ~RpcClient();

  // Starts a call and queues its request on the caller's task; done: the completion
  // queue (a new one of capacity 10 when null; capacity 0 is a programming error).
  boost::asio::awaitable<std::shared_ptr<CallRecord>> Go(const Context& ctx,
                                                         std::string_view serviceMethod,
                                                         const CallArg& args,
                                                         google::protobuf::Message* reply,
                                                         std::shared_ptr<DoneQueue> done);
  // Starts a call and waits for it, at most until the context's deadline.
  boost::asio::awaitable<Status> Call(const Context& ctx, std::string_view serviceMethod,
                                      const CallArg& args, google::protobuf::Message* reply);

  Status Close() { return tc_->Close(); }
  // Closing or closed.
  bool IsClosed() const { return tc_->IsClosed(); }
  std::string RemoteAddr() const { return tc_->RemoteAddr(); }

 private:
  explicit RpcClient(std::shared_ptr<TransportClient> tc, const Options& options);
  void Start();
  boost::asio::awaitable<void> Send(const Context& ctx, std::shared_ptr<CallRecord> call,
                                    const CallArg& args);
  // Completes the call with err when it is still in the table (or was never stored).
  void Abandon(const std::shared_ptr<CallRecord>& call, bool stored, Error err);
  boost::asio::awaitable<Error> Receive(transport::Transporter& tr);
  void OnClosed(const Error& err);
  boost::asio::awaitable<void> Heartbeat();

  std::shared_ptr<TransportClient> tc_;
  PendingTable pending_;
  std::chrono::milliseconds heartbeatInterval_;
  std::atomic<std::uint64_t> seq_{0};
  boost::asio::steady_timer heartbeatTimer_;  // strand
};

}  // namespace drovan
