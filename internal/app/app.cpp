#include "internal/app/app.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <utility>

#include "api/checkversion/checkversion.h"
#include "api/helper/minigame.h"
#include "api/http/http.h"
#include "api/httptsm/resolvers.h"
#include "api/httpother/httpother.h"
#include "api/httpuser/httpuser.h"
#include "api/guest/guest.h"
#include "api/other/reply.h"
#include "api/username/username.h"
#include "badwords/badwords.h"
#include "configs/configs.h"
#include "gprotocol/pack.h"
#include "gprotocol/reassembly.h"
#include "internal/app/adapter_stores.h"
#include "internal/app/http_listeners.h"
#include "internal/center/center.h"
#include "internal/cmdline/console.h"
#include "internal/env/accmerge.h"
#include "internal/env/env.h"
#include "internal/env/init.h"
#include "internal/env/testusers.h"
#include "internal/hall/commands.h"
#include "internal/hall/hall.h"
#include "internal/pkg/circuitbreaker/rules.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "internal/pkg/log/log.h"
#include "internal/pkg/oss/oss.h"
#include "internal/pkg/prometheus/prometheus.h"
#include "internal/pkg/rate/rate.h"
#include "internal/pkg/runtime/io.h"
#include "internal/server/listeners.h"
#include "internal/thirdparty/register.h"
#include "tovname/name.h"

namespace app {

namespace asio = boost::asio;
using runtime::Fail;

namespace {

// Slots of the default concurrency limiter.
constexpr std::int64_t kDefaultRequestSlots = 300;
// Seconds between two checks of the bad-word list for a change.
constexpr int kDictionaryCheckSeconds = 600;
// How long the stop waits for queued account-merge rows to be written.
constexpr std::chrono::seconds kAccMergeDrainLimit{5};

std::atomic<bool> gStopped{false};

// Step 1 beyond the loader itself: breaker rules, then the substitution tables, the CA file.
runtime::Status InitConfigs(const Options& opt) {
  if (auto st = configs::Init(opt.mainFile, opt.thirdPartyFile); !st) return st;
  if (auto st = circuitbreaker::InitCircuitbreakers(); !st) return st;
  if (configs::Get().TessimUsernameBinding == "none") {
    logging::Warn("tessim_username_binding is none: \"/tessim/loginbyother\" takes the account "
                  "name of the login data unchecked");
  }
  if (const auto& mix = configs::Get().PackMix) {
    auto tables = configs::CheckPackMix(*mix);
    if (!tables) return Fail(tables.error());
    if (auto st = gprotocol::SetPackMix(tables->Encode, tables->Decode); !st) return st;
    logging::Info("pack_mix updated");
  }
  httpclient::SetTLSCAFile(configs::Get().TLSCAFile);
  return runtime::Ok();
}

// Without `local_name` the registered name comes from the name service over the RPC
// client that env::Init made.
void InstallNameLookup() {
  if (!configs::Get().LocalName.empty()) return;
  center::SetNameLookup(
      [](std::string appName,
         std::chrono::seconds deadline) -> asio::awaitable<runtime::Result<std::string>> {
        auto client = env::GetDrovanClient();
        if (!client) co_return Fail("rpc client not created");
        co_return co_await tovname::GetName(*client, appName, deadline);
      });
}

// A closing upstream link ends the process; what is queued is handed over first. Off the
// loop threads, so the account-merge writer can still run meanwhile.
void EndAfterFlush(int status) {
  std::thread([status] {
    FlushRecords();
    logging::Sync();
    std::fflush(nullptr);
    std::_Exit(status);
  }).detach();
}

// Kept for the life of the process: the console is never stopped.
std::shared_ptr<cmdline::Console>& Console() {
  static auto* c = new std::shared_ptr<cmdline::Console>();
  return *c;
}

server::ListenerOptions ListenerOptionsFrom(const configs::EnvOpt& cfg) {
  server::ListenerOptions o;
  o.tcpPort = cfg.TCPPort;
  o.wsPort = cfg.WsPort;
  o.timeout = cfg.Timeout;
  o.trustedProxies = cfg.TrustedProxies;
  o.httpMaxBodyBytes = cfg.HTTPMaxBodyBytes;
  return o;
}

}  // namespace

void Register() {
  thirdparty::RegisterAll();
  center::RegisterHandlers();
  // Client account requests: their packet handlers, route messages and HTTP routes.
  api::checkversion::Register();
  api::username::Register();
  api::guest::Register();
  api::other::Register();
  api::http::Register();
  api::httptsm::Register();
  api::httpuser::Register();
  api::httpother::Register();
}

asio::awaitable<runtime::Status> Start(Options opt) {
  if (auto st = InitConfigs(opt); !st) co_return Fail(st.error().Wrap("configs.Init:"));
  const configs::EnvOpt& cfg = configs::Get();
  gprotocol::SetReassemblyLimit(cfg.ReassemblyMaxBytes);

  if (auto st = co_await env::Init(); !st) co_return Fail(st.error().Wrap("env.Init:"));
  if (auto st = InstallAdapterStores(); !st) co_return Fail(st.error().Wrap("env.Init:"));

  hall::Init();
  // The directory knows nothing of the stores: the test-user set is handed to it here.
  hall::Default().SetTestUserCheck([](std::uint32_t userID) { return env::IsTestUser(userID); });
  if (auto st = helper::InitMiniGameDomainConfig(); !st)
    co_return Fail(st.error().Wrap("hall.Init:"));

  InstallNameLookup();
  center::SetLinkEnd({nullptr, EndAfterFlush});
  if (auto st = co_await center::Init(); !st) co_return Fail(st.error().Wrap("center.Init:"));

  auto self = center::GetLoginServer();
  const std::uint32_t serverID = self ? self->ID : 0;
  if (auto st = co_await hall::Fetch(serverID); !st) co_return Fail(st.error().Wrap("hall.Fetch:"));

  oss::Init(cfg.AliOss.AccessKey, cfg.AliOss.AccessSecret, cfg.AliOss.Domain, cfg.AliOss.Bucket);

  const auto& pm = cfg.PrometheusOpt;
  if (auto st = prom::Init(pm.Namespace, pm.Subsystem, cfg.RunMode, pm.Open); !st)
    co_return Fail(st.error().Wrap("prometheus.Init:"));
  if (auto port = StartMetricsListener(pm.Port); !port)
    logging::Error("metrics listener", {{"error", port.error().message()}});

  badwords::Config words = badwords::DefaultConfig(0);
  words.CheckInterval = kDictionaryCheckSeconds;
  words.SetDictURL(cfg.DictionaryURL);
  if (auto st = co_await badwords::Init(std::move(words)); !st)
    co_return Fail(st.error().Wrap("badwords.Init:"));

  if (cfg.OpenCmdline) {
    cmdline::ConsoleOptions console;
    console.hall = hall::Commands();
    Console() = cmdline::Start(runtime::Io().executor(), std::move(console));
  }

  rate::Init(kDefaultRequestSlots);

  if (auto st = server::Start(ListenerOptionsFrom(cfg)); !st) co_return st;

  if (auto port = StartHTTPListener(cfg.HTTPPort, cfg.HTTPMaxBodyBytes); !port)
    logging::Warn("http listener", {{"error", port.error().message()}});
  co_return runtime::Ok();
}

void Stop() {
  if (gStopped.exchange(true)) return;
  // From here a closing upstream link is the process ending, not a fault.
  center::DisarmLinkEnd();
  server::Stop();
  // The server's own deadline ends the drain; this bound only guards against a stuck loop.
  (void)server::WaitStopped(std::chrono::seconds(20));
  FlushRecords();
  logging::Sync();
}

void FlushRecords() {
  // Once at a time: the stop and a closing link may both get here.
  static std::mutex mu;
  std::lock_guard lock(mu);
  env::DrainAccMerge(kAccMergeDrainLimit);
  env::CloseKafkaProducer();
}

}  // namespace app
