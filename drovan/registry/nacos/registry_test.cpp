/*
 * Checks the registry against a simulated naming service, and the diff function on its own. The
 * tests set the instances, delay or failure the server shows, run the registry's coroutines to
 * their end, and compare the returned addresses, the number of list queries and the captured log.
 * Where a server and a registry are needed, each test or case builds its own, so no cached list
 * passes from one to the next.
 */
#include "drovan/registry/nacos/registry.h"

#include <gtest/gtest.h>

#include "drovan/test_support_test.h"
#include "tests/nacossim/nacossim.h"

namespace drovan::registry::nacos {
namespace {

using namespace std::chrono_literals;
using testkit::RunCo;

// The default interval of 30 s keeps polls out of a short test, so the query counts below come
// from lookups alone. Tests of polling pass a small listenMs.
std::shared_ptr<Registry> RegistryFor(const nacossim::NacosSim& sim, std::string ns = "ns-1",
                                      std::uint64_t listenMs = 30000) {
  ClientConfig c;
  c.TimeoutMs = 5000;
  c.ListenInterval = listenMs;
  c.NamespaceId = std::move(ns);
  c.UpdateCacheWhenEmpty = true;
  ServerConfig s;
  s.IpAddr = sim.Host();
  s.Port = sim.Port();
  auto r = Registry::New(c, {s});
  EXPECT_TRUE(r);
  return *r;
}

// In list order: the order the naming service sent.
std::vector<std::string> Addrs(const std::vector<ServiceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.Addr);
  return out;
}

TEST(NacosRegistry, CreationMakesNoRequest) {
  nacossim::NacosSim sim;
  auto r = NewRegistryWithDefaultConfig("ns", sim.Host(), sim.Port());
  ASSERT_TRUE(r);
  EXPECT_TRUE(sim.Requests().empty());
  // Without a server there is nothing to ask, and creation fails at once instead of at the first
  // lookup.
  auto none = NewRegistry({}, {});
  ASSERT_FALSE(none);
}

TEST(NacosRegistry, FirstQueryKeepsHealthyEnabledInstancesAndEscapesTheQuery) {
  nacossim::NacosSim sim;
  // One instance for each reason to be left out: unhealthy, disabled and weight 0. The two good
  // ones are listed with the higher port first, so a result sorted by port would fail the order
  // check.
  sim.SetInstances("svc", {{.port = 1002},
                           {.port = 1001},
                           {.port = 1003, .healthy = false},
                           {.port = 1004, .enabled = false},
                           {.port = 1005, .weight = 0}});
  // The space, & and = would split or alter the query string if sent raw; the parsed value below
  // must come back unchanged.
  auto r = RegistryFor(sim, "a b&c=d");
  auto list = RunCo(r->GetServices("svc"));
  EXPECT_EQ(Addrs(list), (std::vector<std::string>{"127.0.0.1:1002", "127.0.0.1:1001"}));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].Key, "svc@" + list[0].Addr);
  EXPECT_EQ(list[0].Name, "svc");
  auto reqs = sim.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto q = nacossim::NacosSim::ParseQuery(reqs[0].query);
  EXPECT_EQ(q["namespaceId"], "a b&c=d");
  // No group was set, so the default one is put before the service name.
  EXPECT_EQ(q["serviceName"], "DEFAULT_GROUP@@svc");
  // Cached: no second query.
  EXPECT_EQ(Addrs(RunCo(r->GetServices("svc"))).size(), 2u);
  EXPECT_EQ(sim.ListQueries("svc"), 1u);
  int visited = 0;
  RunCo(r->Range([&](const ServiceInfo& i) {
    EXPECT_EQ(i.Name, "svc");
    // The first visit makes visited 1, and 1 < 1 is false, so the visitor stops the walk although
    // a second instance is cached.
    return ++visited < 1;  // stops after the first
  }));
  EXPECT_EQ(visited, 1);
  // A pinned address is trusted without a lookup.
  auto pinned = r->GetService("svc", "10.1.1.1:5");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->Key, "svc@10.1.1.1:5");
}

TEST(NacosRegistry, ConcurrentFirstLookupsShareOneQuery) {
  nacossim::NacosSim sim;
  sim.SetInstances("svc", {{.port = 2001}});
  // Holds the first query open long enough for the second lookup to arrive while it runs, which
  // makes that lookup wait on the entry.
  sim.SetDelay(200ms);
  auto r = RegistryFor(sim);
  // These coroutines are spawned directly on the runtime's executor, so it has to be running
  // before get() blocks this thread.
  runtime::Io().Start();
  const std::string svc = "svc";  // outlives both lookups
  auto a =
      boost::asio::co_spawn(runtime::Io().executor(), r->GetServices(svc), boost::asio::use_future);
  auto b =
      boost::asio::co_spawn(runtime::Io().executor(), r->GetServices(svc), boost::asio::use_future);
  auto la = a.get(), lb = b.get();
  EXPECT_EQ(Addrs(la), (std::vector<std::string>{"127.0.0.1:2001"}));
  EXPECT_EQ(la, lb);
  EXPECT_EQ(sim.ListQueries("svc"), 1u);
}

TEST(NacosRegistry, FailedFirstQueryIsLoggedAndNotCached) {
  testkit::ScopedCapture capture;
  nacossim::NacosSim sim;
  sim.SetInstances("svc", {{.port = 3001}});
  sim.SetFailStatus(500);
  auto r = RegistryFor(sim);
  EXPECT_TRUE(RunCo(r->GetServices("svc")).empty());
  // The whole log is compared, so a second line would fail the test too. The text shows the
  // layers: GetServices, then Fetch, then the naming client.
  EXPECT_EQ(capture.log->Joined(),
            "[ERROR] drovan.registry.nacos: failed to select instances, service: svc, error: "
            "failed to select instance: nacos: GET /v1/ns/instance/list answered 500: server is "
            "down\n");
  // With the failure lifted, the same registry must query again; a kept empty entry would answer
  // with no instances and leave the count at 1.
  sim.SetFailStatus(0);
  EXPECT_EQ(Addrs(RunCo(r->GetServices("svc"))), (std::vector<std::string>{"127.0.0.1:3001"}));
  EXPECT_EQ(sim.ListQueries("svc"), 2u);
}

TEST(NacosRegistry, EmptyServiceIsCachedAndPollingPicksUpChanges) {
  nacossim::NacosSim sim;
  // Polls every 20 ms, so changes made on the simulator arrive while Eventually is trying.
  auto r = RegistryFor(sim, "ns", 20);
  // The change callback runs from a poll, not from this thread, so events needs a lock.
  std::mutex mu;
  std::vector<ServiceChanged> events;
  r->OnChange([&](const std::vector<ServiceChanged>& c) {
    std::lock_guard lock(mu);
    events.insert(events.end(), c.begin(), c.end());
  });
  // This lookup creates the subscription; without it no poll would see the later changes.
  EXPECT_TRUE(RunCo(r->GetServices("svc")).empty());
  // Enabled instances join whatever their health; disabled ones do not.
  sim.SetInstances(
      "svc", {{.port = 4002, .healthy = false}, {.port = 4003, .enabled = false}, {.port = 4001}});
  // Of the three instances, 4003 is disabled, so two remain. The unhealthy 4002 is among them
  // because pushes are not filtered by health, unlike the first query.
  ASSERT_TRUE(testkit::Eventually([&] { return RunCo(r->GetServices("svc")).size() == 2; }));
  EXPECT_EQ(Addrs(RunCo(r->GetServices("svc"))),
            (std::vector<std::string>{"127.0.0.1:4002", "127.0.0.1:4001"}));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].Type, ServiceChangedType::kJoin);
    EXPECT_EQ(events[0].Changed.Key, "svc");
    EXPECT_EQ(events[0].Changed.Value.size(), 2u);
  }
  // The service empties: everything leaves.
  sim.SetInstances("svc", {});
  ASSERT_TRUE(testkit::Eventually([&] { return RunCo(r->GetServices("svc")).empty(); }));
  std::lock_guard lock(mu);
  // Both instances leave in a single event, which is the last one received.
  EXPECT_EQ(events.back().Type, ServiceChangedType::kLeave);
  EXPECT_EQ(events.back().Changed.Value.size(), 2u);
}

// Instance lists a broken or hostile naming service may send: nesting deeper than any
// real list is refused as a failed query (nothing reads it recursively); shallow
// metadata of any type still goes through.
TEST(NacosRegistry, DeeplyNestedListIsAFailedQuery) {
  // 200000 levels, enough to overflow the stack of a parser that calls itself for each level.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Left open on purpose: each case adds its metadata and the closing braces.
  const std::string host = R"({"ip":"127.0.0.1","port":7001,"weight":1,"healthy":true,"enabled":true,)";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"metadata value", R"({"hosts":[)" + host + R"("metadata":{"k":)" + deep + "}}]}", {}},
      {"hosts", R"({"hosts":)" + deep + "}", {}},
      {"unknown key", R"({"x":)" + deep + R"(,"hosts":[)" + host + R"("metadata":{}}]})", {}},
      {"shallow metadata", R"({"hosts":[)" + host + R"("metadata":{"k":[1,{"a":[2]}]}}]})",
       {"127.0.0.1:7001"}},
  };
  // The same nesting is placed in a field that is read, in the host list itself and under a key
  // nobody asks for, since skipping a value must not recurse either.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedCapture capture;
    testsupport::HttpFake fake;
    fake.Route("GET", "/nacos/v1/ns/instance/list", testsupport::HttpReply{.body = c.body});
    ClientConfig cfg;
    cfg.TimeoutMs = 5000;
    ServerConfig s;
    s.IpAddr = fake.host();
    s.Port = fake.port();
    auto r = Registry::New(cfg, {s});
    ASSERT_TRUE(r);
    EXPECT_EQ(Addrs(RunCo((*r)->GetServices("svc"))), c.want);
    // An empty result alone could also mean a service without instances; the log line proves that
    // the list was refused.
    if (c.want.empty()) {
      EXPECT_EQ(capture.log->Joined(),
                "[ERROR] drovan.registry.nacos: failed to select instances, service: svc, error: "
                "failed to select instance: nacos: instance list nested too deeply\n");
    }
  }
}

TEST(NacosRegistry, DiffSet) {
  ServiceInfo a{"s@a", "s", "a", {}}, b{"s@b", "s", "b", {}}, c{"s@c", "s", "c", {}};
  // The same keys in another order are no change.
  EXPECT_TRUE(ServicesDiffSet({a, b}, {b, a}).empty());
  auto d = ServicesDiffSet({a, b}, {b, c});
  ASSERT_EQ(d.size(), 2u);
  // The join event comes before the leave event, so a listener adds c before it drops a.
  EXPECT_EQ(d[0].Type, ServiceChangedType::kJoin);
  EXPECT_EQ(d[0].Changed.Value, std::vector<ServiceInfo>{c});
  EXPECT_EQ(d[1].Type, ServiceChangedType::kLeave);
  EXPECT_EQ(d[1].Changed.Value, std::vector<ServiceInfo>{a});
  EXPECT_EQ(ServicesDiffSet({}, {a}).size(), 1u);
}

TEST(NacosRegistry, RegisterAndDeregister) {
  nacossim::NacosSim sim;
  auto r = RegistryFor(sim);
  // In turn: no port, port 0, a port that is no number, and two colons. Register and Deregister
  // must refuse them with the same message.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:x", "a:1:2"}) {
    auto s = RunCo(r->Register({"", "me", bad, {}}));
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), std::string("invalid service addr: ") + bad);
    auto d = RunCo(r->Deregister({"", "me", bad, {}}));
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().message(), std::string("invalid service addr: ") + bad);
  }
  ASSERT_TRUE(RunCo(r->Register({"", "me", "127.0.0.1:5001", {}})));
  auto list = sim.Instances("me");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].port, 5001);
  // The weight is the fixed 10 that Register sends, not the simulator's default.
  EXPECT_EQ(list[0].weight, 10);
  EXPECT_TRUE(list[0].healthy && list[0].enabled);
  ASSERT_TRUE(RunCo(r->Deregister({"", "me", "127.0.0.1:5001", {}})));
  EXPECT_TRUE(sim.Instances("me").empty());
  // With a valid address, the error now comes from the request, and Register passes it on without
  // adding a prefix.
  sim.SetFailStatus(503);
  auto s = RunCo(r->Register({"", "me", "127.0.0.1:5001", {}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "nacos: POST /v1/ns/instance answered 503: server is down");
}

}  // namespace
}  // namespace drovan::registry::nacos
