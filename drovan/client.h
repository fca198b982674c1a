// The RPC client: a call names its target as "service.method"; the registry gives
// the service's instances, the balancer picks one, and the call runs on that
// instance's one connection (dialled on first use, shared by every call to it,
// dropped when it breaks). Safe for any number of concurrent calls.
#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drovan/context.h"
#include "drovan/error.h"
#include "drovan/options.h"

namespace drovan {

struct BroadcastArg;
class RpcClient;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(const std::vector<Option>& opts = {});
  ~Client();

  // Runs one call and waits for it. The context's deadline bounds the whole call:
  // the dial of a new connection (at most 3 s), the queueing and the reply.
  boost::asio::awaitable<Status> Call(const Context& ctx, std::string_view serviceMethod,
                                      const google::protobuf::Message& arg,
                                      google::protobuf::Message* reply);
  // The same with a body already encoded.
  boost::asio::awaitable<Status> Call(const Context& ctx, std::string_view serviceMethod,
                                      const BroadcastArg& arg, google::protobuf::Message* reply);

  const Options& options() const { return option_; }

 private:
  struct Impl;
  explicit Client(Options options);

  Options option_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};  // nothing sets it yet; Call refuses when set
};

// NewClient(options...) in the peers' terms.
inline std::shared_ptr<Client> NewClient(const std::vector<Option>& opts = {}) {
  return Client::New(opts);
}

}  // namespace drovan
