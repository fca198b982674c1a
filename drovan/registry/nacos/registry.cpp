/*
 * Looks up, follows and announces services through one naming client, and keeps what it learned in
 * two caches: a list for each service name and a record for each name and address. A first lookup
 * claims an entry in the name map, queries, stores the list, opens the entry's latch and then
 * subscribes. From then on each push replaces that list and hands the difference to the change
 * callback. The registry mutex and an entry's own mutex are never held together, and neither is
 * held across a co_await or the change callback.
 */
#include "drovan/registry/nacos/registry.h"

#include <fmt/format.h>

#include "drovan/util/latch.h"
#include "drovan/util/logger.h"
#include "internal/pkg/runtime/io.h"
#include "utils/decimal.h"

namespace drovan::registry::nacos {

namespace asio = boost::asio;

// One service: while its first query runs, lookups wait on the latch; afterwards list
// holds what the subscription last delivered.
struct Registry::Entry {
  explicit Entry(const asio::any_io_executor& ex) : latch(ex) {}
  util::Latch latch;
  std::mutex mu;
  std::vector<ServiceInfo> list;

  void Release() { latch.Release(); }
  // Returns a copy, so a later push cannot disturb a caller still reading. The wait comes before
  // the lock: Fetch needs mu to store the list before it opens the latch, so waiting with mu held
  // would block both.
  asio::awaitable<std::vector<ServiceInfo>> Get() {
    co_await latch.Wait();
    std::lock_guard lock(mu);
    co_return list;
  }
};

namespace {

// "ip:port" with a decimal port above 0, or 0.
std::uint64_t PortOf(const std::string& addr, std::string& ip) {
  auto colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) return 0;
  ip = addr.substr(0, colon);
  return utils::DecimalOr<std::uint64_t>(std::string_view(addr).substr(colon + 1), 0);
}

}  // namespace

Registry::Registry(std::shared_ptr<NamingClient> client) : client_(std::move(client)) {}
Registry::~Registry() { Stop(); }

Result<std::shared_ptr<Registry>> Registry::New(ClientConfig config,
                                                std::vector<ServerConfig> servers,
                                                asio::any_io_executor ex) {
  // An empty executor means the shared runtime's. It is settled first so that the client's polls
  // and the entry latches use the same one.
  if (!ex) ex = runtime::Io().executor();
  auto client = NamingClient::New(std::move(config), std::move(servers), ex);
  if (!client) return Fail(client.error());
  std::shared_ptr<Registry> r(new Registry(std::move(*client)));
  r->ex_ = ex;
  return r;
}

Result<std::shared_ptr<Registry>> NewRegistry(ClientConfig config,
                                              std::vector<ServerConfig> servers) {
  return Registry::New(std::move(config), std::move(servers));
}

Result<std::shared_ptr<Registry>> NewRegistryWithDefaultConfig(std::string namespaceID,
                                                               std::string serviceAddr,
                                                               std::uint64_t serverPort) {
  ClientConfig c;
  c.TimeoutMs = 10000;
  c.ListenInterval = 30000;
  c.NamespaceId = std::move(namespaceID);
  // Lets an empty answer reach OnPush, so a service that lost its last instance is reported as
  // left.
  c.UpdateCacheWhenEmpty = true;
  ServerConfig s;
  s.IpAddr = std::move(serviceAddr);
  s.Port = serverPort;
  s.ContextPath = "/nacos";
  return NewRegistry(std::move(c), {std::move(s)});
}

std::vector<ServiceInfo> Registry::Enabled(const std::string& name,
                                           const std::vector<Instance>& list) {
  std::vector<ServiceInfo> out;
  for (const auto& i : list) {
    if (!i.Enable) continue;
    std::string addr = fmt::format("{}:{}", i.Ip, i.Port);
    ServiceInfo info{name + "@" + addr, name, addr, {}};
    addrCache_.Add(info.Key, info);
    out.push_back(std::move(info));
  }
  return out;
}

asio::awaitable<std::vector<ServiceInfo>> Registry::GetServices(const std::string& serviceName) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    if (auto it = nameCache_.find(serviceName); it != nameCache_.end()) e = it->second;
  }
  if (e) {
    auto list = co_await e->Get();
    co_return list;
  }
  // mu_ was released after the search, so another lookup may have added the entry by now; Fetch
  // checks again.
  auto fetched = co_await Fetch(serviceName);
  if (!fetched) {
    util::GetLogger()->Errorf(
        "drovan.registry.nacos: failed to select instances, service: {}, error: {}", serviceName,
        fetched.error().message());
    co_return std::vector<ServiceInfo>{};
  }
  co_return std::move(*fetched);
}

asio::awaitable<Result<std::vector<ServiceInfo>>> Registry::Fetch(const std::string& name) {
  auto mine = std::make_shared<Entry>(ex_);
  std::shared_ptr<Entry> other;
  {
    std::lock_guard lock(mu_);
    // try_emplace decides who queries: the caller whose entry goes in does, and the others wait on
    // that entry.
    auto [it, inserted] = nameCache_.try_emplace(name, mine);
    if (!inserted) other = it->second;
  }
  if (other) {
    auto list = co_await other->Get();
    co_return list;
  }
  SelectInstancesParam param;
  param.Clusters = {cluster_};
  param.ServiceName = name;
  param.HealthyOnly = true;
  auto got = co_await client_->SelectInstances(param);
  // A service without instances counts as a success: it is cached empty and subscribed, so
  // instances that appear later are picked up. Other errors drop the entry, and the next lookup
  // queries again.
  if (!got && got.error().message() != kErrInstanceListEmpty) {
    {
      std::lock_guard lock(mu_);
      if (auto it = nameCache_.find(name); it != nameCache_.end() && it->second == mine) {
        nameCache_.erase(it);
      }
    }
    mine->Release();  // waiters get an empty list
    co_return Fail("failed to select instance: " + got.error().message());
  }
  std::vector<ServiceInfo> list = got ? Enabled(name, *got) : std::vector<ServiceInfo>{};
  {
    std::lock_guard lock(mine->mu);
    mine->list = list;
  }
  // The list must be stored before this, as waiters copy it at once. Subscribing comes last, so a
  // push finds an entry with a first list to compare with.
  mine->Release();
  Subscribe(name);
  co_return list;
}

void Registry::Subscribe(const std::string& name) {
  SubscribeParam p;
  p.ServiceName = name;
  p.Clusters = {cluster_};
  // The registry lives as long as the process; the naming client stops calling when
  // it is gone.
  p.Callback = [this, name](const std::vector<Instance>& list, const Error*) {
    OnPush(name, list);
  };
  auto id = client_->Subscribe(p);
  if (!id) {
    util::GetLogger()->Errorf("drovan.registry.nacos: failed to subscribe serivce {}: {}", name,
                              id.error().message());
    return;
  }
  std::lock_guard lock(mu_);
  subscribeParams_.emplace_back(name, *id);
}

// The callback is copied under mu_ and called with no lock held, so it may call back into the
// registry. It runs for a push that changed no key too, with an empty vector.
void Registry::OnPush(const std::string& name, const std::vector<Instance>& instances) {
  std::vector<ServiceInfo> fresh = Enabled(name, instances);
  std::shared_ptr<Entry> e;
  OnChangeFunc cb;
  {
    std::lock_guard lock(mu_);
    if (auto it = nameCache_.find(name); it != nameCache_.end()) e = it->second;
    cb = onChange_;
  }
  if (!e) return;
  std::vector<ServiceInfo> old;
  {
    std::lock_guard lock(e->mu);
    old = std::move(e->list);
    e->list = fresh;
  }
  if (cb) cb(ServicesDiffSet(old, fresh));
}

// Compares by Key alone. From {a, b} to {b, c}, b is erased from left, c is joined and a remains
// as gone. Joined records keep the order of newList; gone ones come in hash order.
std::vector<ServiceChanged> ServicesDiffSet(const std::vector<ServiceInfo>& oldList,
                                            const std::vector<ServiceInfo>& newList) {
  std::unordered_map<std::string, const ServiceInfo*> left;
  for (const auto& i : oldList) left[i.Key] = &i;
  std::vector<ServiceInfo> joined;
  for (const auto& i : newList) {
    if (left.erase(i.Key) == 0) joined.push_back(i);
  }
  std::vector<ServiceChanged> out;
  if (!joined.empty()) {
    // Copied before joined is moved away. Both lists are taken to be of one service, so the first
    // record's Name can stand for all.
    std::string key = joined.front().Name;
    out.push_back({ServiceChangedType::kJoin, {key, std::move(joined)}});
  }
  if (!left.empty()) {
    std::vector<ServiceInfo> gone;
    for (const auto& [k, i] : left) gone.push_back(*i);
    std::string key = gone.front().Name;
    out.push_back({ServiceChangedType::kLeave, {key, std::move(gone)}});
  }
  return out;
}

// Makes no request: an address not in the cache is accepted as given and remembered, so the result
// is never empty.
std::optional<ServiceInfo> Registry::GetService(std::string_view serviceName,
                                                std::string_view serviceAddr) {
  std::string key = std::string(serviceName) + "@" + std::string(serviceAddr);
  if (auto hit = addrCache_.Get(key)) return hit;
  ServiceInfo info{key, std::string(serviceName), std::string(serviceAddr), {}};
  addrCache_.Add(key, info);
  return info;
}

asio::awaitable<Status> Registry::Register(const ServiceInfo& instance) {
  std::string ip;
  std::uint64_t port = PortOf(instance.Addr, ip);
  if (port == 0) co_return Fail("invalid service addr: " + instance.Addr);
  RegisterInstanceParam p;
  p.Ip = ip;
  p.Port = port;
  // SelectInstances skips instances that are disabled or of weight 0, so both fields must be set
  // for lookups to find this one.
  p.Weight = 10;
  p.Enable = true;
  p.Healthy = true;
  p.ClusterName = cluster_;
  p.ServiceName = instance.Name;
  p.Ephemeral = true;
  auto ok = co_await client_->RegisterInstance(p);
  // The request itself can fail, or succeed with the answer false; both end as an error.
  if (!ok) co_return Fail(ok.error());
  if (!*ok) co_return Fail("failed to register service");
  co_return Status{};
}

// Sends the same ip, port, cluster, name and ephemeral flag as Register, so both calls describe
// the same instance.
asio::awaitable<Status> Registry::Deregister(const ServiceInfo& instance) {
  std::string ip;
  std::uint64_t port = PortOf(instance.Addr, ip);
  if (port == 0) co_return Fail("invalid service addr: " + instance.Addr);
  DeregisterInstanceParam p;
  p.Ip = ip;
  p.Port = port;
  p.Cluster = cluster_;
  p.ServiceName = instance.Name;
  p.Ephemeral = true;
  auto ok = co_await client_->DeregisterInstance(p);
  if (!ok) co_return Fail(ok.error());
  if (!*ok) co_return Fail("failed to deregister service");
  co_return Status{};
}

// Walks a snapshot of the entries, so services added meanwhile are left out. An entry whose first
// query is still running is waited for. A visitor returning false ends the whole walk, not just
// the current service.
asio::awaitable<void> Registry::Range(const RangeFunc& visitor) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, e] : nameCache_) entries.push_back(e);
  }
  for (const auto& e : entries) {
    auto list = co_await e->Get();
    for (const auto& i : list) {
      if (!visitor(i)) co_return;
    }
  }
}

void Registry::OnChange(OnChangeFunc callback) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(callback);
}

// Unsubscribes from a copy, so mu_ is free for a push that arrives meanwhile. A failure is logged
// and the loop goes on. Cached lists stay.
void Registry::Stop() {
  std::vector<std::pair<std::string, std::uint64_t>> subs;
  {
    std::lock_guard lock(mu_);
    subs = subscribeParams_;
  }
  for (const auto& [name, id] : subs) {
    if (auto s = client_->Unsubscribe(id); !s) {
      util::GetLogger()->Errorf("drovan.registry.nacos: failed to unsubscribe serivce {}: {}", name,
                                s.error().message());
    }
  }
}

}  // namespace drovan::registry::nacos
