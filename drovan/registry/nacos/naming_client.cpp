/*
 * Talks to the Nacos naming service over HTTP: it selects, registers and deregisters instances and
 * polls for changes. Requests go through Impl::Send, which tries the configured servers in order.
 * SelectInstances and the polling loops store the lists they fetch in one cache guarded by mu, and
 * a loop calls back when a new list differs from the cached one. Loops hold the client weakly
 * between polls, so releasing the last shared pointer ends them.
 */
#include "drovan/registry/nacos/naming_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "drovan/util/logger.h"
#include "drovan/util/text.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/runtime/guard.h"
#include "utils/json.h"

namespace drovan::registry::nacos {

namespace asio = boost::asio;

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// Applied before both the request and the cache key, so an empty group and the default one share
// an entry.
std::string GroupOf(const std::string& g) { return g.empty() ? std::string(kDefaultGroup) : g; }

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

std::string Encode(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    // Escaping both sides keeps a & or = inside a value, such as the metadata JSON, from splitting
    // the query.
    out += httpclient::QueryEscape(k) + "=" + httpclient::QueryEscape(v);
  }
  return out;
}

// A peer's text in an error: bounded and without control characters.
std::string Excerpt(std::string_view body) {
  // The cut is made before escaping, so this counts bytes of the body, not of the result.
  constexpr std::size_t kMax = 200;
  std::string e = util::EscapeControl(body.substr(0, kMax));
  if (body.size() > kMax) e += "...";
  return e;
}

// Far deeper than any instance list: the metadata values are printed recursively.
constexpr int kMaxListNesting = 32;

Result<std::vector<Instance>> ParseList(const std::string& body) {
  if (!utils::JSONNestingAtMost(body, kMaxListNesting)) {
    return Fail("nacos: instance list nested too deeply");
  }
  // The false turns exceptions off: malformed text gives a discarded value, tested next.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail("nacos: instance list is not a JSON object: " + Excerpt(body));
  }
  std::vector<Instance> out;
  // value() falls back only for an absent key. A present key of the wrong type throws, and the
  // catch then refuses the whole list, including hosts already read.
  try {
    // A missing or null hosts is an empty list, not an error.
    if (!j.contains("hosts") || j["hosts"].is_null()) return out;
    for (const auto& h : j.at("hosts")) {
      Instance i;
      i.InstanceId = h.value("instanceId", "");
      i.Ip = h.value("ip", "");
      i.Port = h.value("port", std::uint64_t{0});
      i.Weight = h.value("weight", 0.0);
      i.Healthy = h.value("healthy", false);
      i.Enable = h.value("enabled", false);
      i.Ephemeral = h.value("ephemeral", false);
      i.ClusterName = h.value("clusterName", "");
      i.ServiceName = h.value("serviceName", "");
      // h is const, so operator[] must not be asked for an absent key; contains has to come first.
      if (h.contains("metadata") && h["metadata"].is_object()) {
        for (const auto& [k, v] : h["metadata"].items()) {
          // Values that are not strings keep their JSON text: the number 5 becomes "5".
          i.Metadata[k] = v.is_string() ? v.get<std::string>() : v.dump();
        }
      }
      out.push_back(std::move(i));
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("nacos: bad instance list: ") + e.what());
  }
  return out;
}

}  // namespace

// Shared by the subs map and one polling loop. Everything but cancelled is set before the loop
// starts; cancelled is atomic because Unsubscribe may run on another thread.
struct Subscription {
  std::uint64_t id = 0;
  SubscribeParam param;
  std::string cacheKey;
  std::shared_ptr<asio::steady_timer> timer;
  std::atomic<bool> cancelled{false};
};

struct NamingClient::Impl {
  // cfg, servers and ex are set in New and only read afterwards, so they need no lock.
  ClientConfig cfg;
  std::vector<ServerConfig> servers;
  asio::any_io_executor ex;
  std::mutex mu;  // guards cache, subs, nextId
  std::map<std::string, std::vector<Instance>> cache;
  std::map<std::uint64_t, std::shared_ptr<Subscription>> subs;
  std::uint64_t nextId = 0;

  // Group g, service s and clusters a and b give "g@@s#a,b". Cluster order counts: the same
  // clusters listed as b, a make a separate entry.
  static std::string CacheKey(const std::string& group, const std::string& service,
                              const std::vector<std::string>& clusters) {
    return group + "@@" + service + "#" + Join(clusters);
  }

  // One request to the first server that answers; a non-200 answer is an error.
  asio::awaitable<Result<std::string>> Send(std::string_view method, std::string_view path,
                                            Query&& query) {
    query.emplace_back("namespaceId", cfg.NamespaceId);
    auto timeout = std::chrono::milliseconds(cfg.TimeoutMs);
    // Each failed attempt replaces this, so the caller sees the last server's failure, or this
    // text if there was no server to try.
    Error last("nacos: no server configured");
    for (const auto& s : servers) {
      httpclient::Request req;
      req.method = std::string(method);
      req.url = fmt::format("{}://{}:{}{}{}?{}", s.Scheme, s.IpAddr, s.Port, s.ContextPath, path,
                            Encode(query));
      // Made anew for each server, so every attempt gets the full timeout and the total wait can
      // reach the timeout times the number of servers.
      req.ctx = httpclient::Context::WithTimeout(timeout);
      httpclient::Transport t;
      t.connectTimeout = timeout;
      t.timeout = timeout;
      t.followRedirects = false;
      // The naming service is an internal peer: never reached through a proxy.
      t.proxyFromEnvironment = false;
      auto r = co_await httpclient::Do(std::move(req), t);
      if (!r) {
        last = Error("nacos: " + r.error().message());
        continue;
      }
      // Any HTTP answer ends the loop; only a failed exchange moves on to the next server.
      if (r->statusCode != 200) {
        co_return Fail(fmt::format("nacos: {} {} answered {}: {}", method, path, r->statusCode,
                                   Excerpt(r->body)));
      }
      co_return std::move(r->body);
    }
    co_return Fail(last);
  }

  asio::awaitable<Result<std::vector<Instance>>> QueryList(
      const std::string& service, const std::string& group,
      const std::vector<std::string>& clusters) {
    // Unhealthy instances are requested too: the cache holds the full list, and SelectInstances
    // filters afterwards.
    Query q = {{"serviceName", group + "@@" + service},
               {"groupName", group},
               {"clusters", Join(clusters)},
               {"healthyOnly", "false"}};
    auto body = co_await Send("GET", "/v1/ns/instance/list", std::move(q));
    if (!body) co_return Fail(body.error());
    co_return ParseList(*body);
  }
};

NamingClient::NamingClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NamingClient::~NamingClient() {
  for (auto& [id, sub] : impl_->subs) {
    sub->cancelled = true;
    // The cancel is posted because a timer must not be used from two threads at once. The handler
    // owns the timer, as the subscription may be gone by the time it runs.
    asio::post(sub->timer->get_executor(), [t = sub->timer] { t->cancel(); });
  }
}

Result<std::shared_ptr<NamingClient>> NamingClient::New(ClientConfig config,
                                                        std::vector<ServerConfig> servers,
                                                        asio::any_io_executor ex) {
  if (servers.empty()) return Fail("nacos: no server configured");
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(config);
  impl->servers = std::move(servers);
  impl->ex = std::move(ex);
  // Subscribe relies on weak_from_this, which works only when a shared_ptr owns the client.
  return std::shared_ptr<NamingClient>(new NamingClient(std::move(impl)));
}

// param is read again after the request, so it must stay valid until the awaited call ends.
asio::awaitable<Result<std::vector<Instance>>> NamingClient::SelectInstances(
    const SelectInstancesParam& param) {
  std::string group = GroupOf(param.GroupName);
  auto all = co_await impl_->QueryList(param.ServiceName, group, param.Clusters);
  if (!all) co_return Fail(all.error());
  {
    std::lock_guard lock(impl_->mu);
    // Stored unfiltered, the form in which the polling loop compares lists.
    impl_->cache[Impl::CacheKey(group, param.ServiceName, param.Clusters)] = *all;
  }
  std::vector<Instance> out;
  for (const auto& i : *all) {
    if (i.Healthy == param.HealthyOnly && i.Enable && i.Weight > 0) out.push_back(i);
  }
  // A success therefore holds at least one instance.
  if (out.empty()) co_return Fail(std::string(kErrInstanceListEmpty));
  co_return out;
}

// Records the subscription and starts its loop: wait, poll, compare, call back. The wait comes
// first, so nothing is reported before one ListenInterval has passed.
Result<std::uint64_t> NamingClient::Subscribe(const SubscribeParam& param) {
  if (param.ServiceName.empty()) return Fail("nacos: subscribe: service name is empty");
  if (!param.Callback) return Fail("nacos: subscribe: no callback");
  auto sub = std::make_shared<Subscription>();
  sub->param = param;
  sub->param.GroupName = GroupOf(param.GroupName);
  sub->cacheKey = Impl::CacheKey(sub->param.GroupName, param.ServiceName, param.Clusters);
  sub->timer = std::make_shared<asio::steady_timer>(impl_->ex);
  {
    std::lock_guard lock(impl_->mu);
    sub->id = ++impl_->nextId;
    impl_->subs[sub->id] = sub;
  }
  // A shared pointer in the loop would keep the client alive, and the destructor that stops the
  // loops would never run.
  std::weak_ptr<NamingClient> weak = weak_from_this();
  auto poll = [weak, sub]() -> asio::awaitable<void> {
    for (;;) {
      std::chrono::milliseconds every;
      {
        // self is released before the wait so that a sleeping loop doesn't hold the client. An
        // interval of 0 is raised to 1 ms, which keeps the loop from polling without a pause.
        auto self = weak.lock();
        if (!self) co_return;
        every =
            std::chrono::milliseconds(std::max<std::uint64_t>(1, self->impl_->cfg.ListenInterval));
      }
      sub->timer->expires_after(every);
      // as_tuple returns the error instead of throwing, so a cancelled wait simply reaches the
      // check below.
      co_await sub->timer->async_wait(asio::as_tuple(asio::use_awaitable));
      auto self = weak.lock();
      if (!self || sub->cancelled) co_return;
      // The reference stays valid across the request because self is held until this round ends.
      Impl& impl = *self->impl_;
      auto list = co_await impl.QueryList(sub->param.ServiceName, sub->param.GroupName,
                                          sub->param.Clusters);
      // Checked again because Unsubscribe may have come while the request was under way.
      if (sub->cancelled) co_return;
      if (!list) {
        util::GetLogger()->Errorf("drovan.registry.nacos: failed to poll service {}: {}",
                                  sub->param.ServiceName, list.error().message());
        continue;
      }
      // Unless the configuration says otherwise, an empty answer is ignored and the last known
      // instances stay cached.
      if (list->empty() && !impl.cfg.UpdateCacheWhenEmpty) continue;
      bool changed;
      {
        std::lock_guard lock(impl.mu);
        auto it = impl.cache.find(sub->cacheKey);
        // No cached entry counts as a change, so the first list fetched is reported in that case.
        changed = it == impl.cache.end() || it->second != *list;
        impl.cache[sub->cacheKey] = *list;
      }
      // Called without mu, which is not recursive: a callback that unsubscribes would otherwise
      // deadlock.
      if (changed) sub->param.Callback(*list, nullptr);
    }
  };
  // co_spawn keeps the callable (and so its captures) alive while the loop runs.
  runtime::Spawn(impl_->ex, std::move(poll), "nacos.subscribe");
  return sub->id;
}

Status NamingClient::Unsubscribe(std::uint64_t id) {
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->subs.find(id);
    if (it == impl_->subs.end()) return Fail(fmt::format("nacos: no subscription {}", id));
    sub = it->second;
    impl_->subs.erase(it);
  }
  // Set before the timer is cancelled, so that the loop finds the flag when it wakes.
  sub->cancelled = true;
  asio::post(sub->timer->get_executor(), [t = sub->timer] { t->cancel(); });
  return {};
}

asio::awaitable<Result<bool>> NamingClient::RegisterInstance(const RegisterInstanceParam& p) {
  std::string group = GroupOf(p.GroupName);
  Query q = {{"serviceName", group + "@@" + p.ServiceName},
             {"groupName", group},
             {"ip", p.Ip},
             {"port", std::to_string(p.Port)},
             {"weight", fmt::format("{}", p.Weight)},
             {"enable", p.Enable ? "true" : "false"},
             {"healthy", p.Healthy ? "true" : "false"},
             {"metadata", nlohmann::json(p.Metadata).dump()},
             {"clusterName", p.ClusterName},
             {"ephemeral", p.Ephemeral ? "true" : "false"}};
  auto body = co_await impl_->Send("POST", "/v1/ns/instance", std::move(q));
  if (!body) co_return Fail(body.error());
  // A 200 answer with any other body is false, not an error, so callers have to look at both.
  co_return *body == "ok";
}

asio::awaitable<Result<bool>> NamingClient::DeregisterInstance(const DeregisterInstanceParam& p) {
  std::string group = GroupOf(p.GroupName);
  // No metadata, weight or health is sent here: the instance is named by service, group, address,
  // cluster and the ephemeral flag.
  Query q = {{"serviceName", group + "@@" + p.ServiceName},
             {"groupName", group},
             {"ip", p.Ip},
             {"port", std::to_string(p.Port)},
             {"clusterName", p.Cluster},
             {"ephemeral", p.Ephemeral ? "true" : "false"}};
  auto body = co_await impl_->Send("DELETE", "/v1/ns/instance", std::move(q));
  if (!body) co_return Fail(body.error());
  co_return *body == "ok";
}

}  // namespace drovan::registry::nacos
