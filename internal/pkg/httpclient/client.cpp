// The pooled fast client: a slot queue bounds the requests in flight.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/pkg/httpclient/engine.h"
#include "internal/pkg/runtime/io.h"

namespace httpclient {
namespace asio = boost::asio;

// One token per free slot; taking a slot waits (without limit) for a token.
struct Client::Slots {
  // The capacity equals the number of tokens: with n = 2 both sends fit, and a token handed back
  // later finds room again.
  explicit Slots(int n) : tokens(runtime::Io().executor(), static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) tokens.try_send(boost::system::error_code());
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code)> tokens;
};

namespace {

Options GetDefaultOptions() { return Options{}; }

// Gives the slot back on every path.
struct SlotHold {
  asio::experimental::concurrent_channel<void(boost::system::error_code)>* tokens;
  ~SlotHold() { tokens->try_send(boost::system::error_code()); }
};

}  // namespace

// At least one slot, since with none every request would wait forever. slots_ is built from
// concurrency_, so the class must declare concurrency_ first.
Client::Client(const Options& o)
    : timeout_(o.Timeout),
      concurrency_(std::max(1, o.Concurrency)),
      slots_(std::make_unique<Slots>(concurrency_)) {}

// Defined here because the unique_ptr needs the complete Slots type to delete it.
Client::~Client() = default;

Task<runtime::Result<Response>> Client::DoRequestWithTimeout(std::string url, Request req,
                                                             std::chrono::milliseconds timeout) {
  // The time-out does not run during this wait; it starts with the exchange. A failed wait took no
  // token, so SlotHold is created only after the check.
  auto [ec] = co_await slots_->tokens.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return runtime::Fail("context canceled");
  SlotHold hold{&slots_->tokens};
  req.url = std::move(url);
  if (req.method.empty()) req.method = "GET";
  Transport tr;
  tr.timeout = timeout;
  // With the connect limit no shorter than the whole limit, Exchange reports curl's time-out as
  // the request's own.
  tr.connectTimeout = timeout;
  tr.followRedirects = false;
  tr.proxyFromEnvironment = false;
  tr.http2 = false;
  // Awaited here rather than returned as a task, so that `hold` keeps the slot until the exchange
  // has ended.
  co_return co_await detail::Exchange(detail::Engine::Fast(), std::move(req), std::move(tr));
}

std::shared_ptr<Client> NewClient(const std::vector<Option>& opts) {
  Options o = GetDefaultOptions();
  // Options apply in order, so a later one overrides an earlier one; empty ones are skipped.
  for (const auto& opt : opts) {
    if (opt) opt(o);
  }
  return std::make_shared<Client>(o);
}

Client& DefaultClient() {
  static Client* c = new Client(GetDefaultOptions());  // lives with the process
  return *c;
}

Task<runtime::Result<Response>> FastGet(std::string apiUrl, Values parm, Values header) {
  using namespace std::chrono_literals;
  Request req;
  req.header = std::move(header);
  return DefaultClient().DoRequestWithTimeout(BuildQueryURL(apiUrl, parm), std::move(req), 4s);
}

}  // namespace httpclient
