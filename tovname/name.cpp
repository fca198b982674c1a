/*
 * Wraps one drovan call as a coroutine: the app goes out in one Data message, the name comes back
 * in another, and a failure passes on only its message text.
 */
#include "tovname/name.h"

#include "tovname/pkg/namepb/tovname.pb.h"

namespace tovname {

boost::asio::awaitable<runtime::Result<std::string>> GetName(
    drovan::Client& client, const std::string& app, std::chrono::steady_clock::duration timeout) {
  namepb::Data arg;
  arg.set_app(app);
  namepb::Data reply;
  drovan::Context ctx = drovan::Context::WithTimeout(timeout);
  auto s = co_await client.Call(ctx, kGetName, arg, &reply);
  if (!s) co_return runtime::Fail(s.error().message());
  co_return reply.name();
}

}  // namespace tovname
