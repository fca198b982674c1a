// Start-up and shutdown of the real process: which step stops it and with what text, the
// listeners it opens, and how it ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gprotocol/pack.h"
#include "tests/nacossim/nacossim.h"
#include "tests/process/fixture.h"
#include "tests/rpcsim/rpcsim.h"
#include "tests/support/kafka_mock.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace proctest {
namespace {

namespace fs = std::filesystem;

// Compared for equality with what WaitExit returns, so a process still alive at the limit
// ("running") fails the check just as a different status does.
constexpr std::string_view kExit2 = "exited with status 2";

// ---- Start-up steps that stop the process ----

struct FailCase {
  // Also becomes the test's name suffix through the generator at the end of the list, so it must
  // be unique and made of letters and digits.
  std::string name;
  // When false, the configuration points at nothing and `edit` receives a null Services pointer,
  // so a case whose edit uses that pointer must leave this true.
  bool platform = true;  // the simulator and the HTTP documents are there
  bool withMain = true;  // loginsvr.yaml is written
  // Runs after RunDir has filled in the sample and before the server is started on it. It may be
  // empty, as in MissingMainFile, where no main file is written at all.
  std::function<void(YAML::Node&, Services*)> edit;
  // Only a prefix where the rest depends on the system's error wording. A trailing newline in the
  // text pins the end of the line as well.
  std::string text;                 // the start-up error begins with this
  // Each one must appear ahead of the error. Their order among themselves is not checked.
  std::vector<std::string> before;  // lines written before it
};

// googletest finds this by argument-dependent lookup and prints the case's name in messages
// instead of a dump of the object's bytes.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// The instantiated cases register as the suite "Steps/StartFailure". The plain TESTs below that
// use the name StartFailure form a suite of their own and do not use this class.
class StartFailure : public ::testing::TestWithParam<FailCase> {};

// Builds the outside services if the case wants them, applies the case's edit, starts the process
// and lets it end by itself. The log is then searched for the error text, the lines due before it,
// and strings that must not be there.
TEST_P(StartFailure, StopsWithStatus2AndThePrefixedText) {
  const FailCase& c = GetParam();
  // Declared before the directory and the server, so the simulators are destroyed last and stay up
  // for the whole run.
  std::unique_ptr<Services> services;
  if (c.platform) services = std::make_unique<Services>();
  RunDir dir(services.get());
  if (c.edit) c.edit(dir.cfg(), services.get());
  Server s(dir, c.withMain);

  // Comes before the output is read, so the log examined below is that of a process that has
  // ended.
  ASSERT_EQ(s.WaitExit(), kExit2) << s.Output();
  std::string out = s.Output();
  // Takes the first occurrence, so a copy of the text in the middle of an earlier line fails the
  // line-start check below. That check tests for position 0 first because there is no character
  // before it to look at.
  auto at = out.find(c.text);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_TRUE(at == 0 || out[at - 1] == '\n') << "not at a line start:\n" << out;
  for (const auto& line : c.before) {
    auto b = out.find(line);
    EXPECT_TRUE(b != std::string::npos && b < at) << line << " missing before the error:\n" << out;
  }
  // The error has to stop start-up: a process that reports it and still announces success fails
  // here.
  EXPECT_EQ(out.find("start login success"), std::string::npos) << out;
  // Neither the center password nor the storage secret of the sample appears.
  EXPECT_EQ(out.find("center-dev-password"), std::string::npos) << out;
  EXPECT_EQ(out.find("dev-access-secret"), std::string::npos) << out;
  // Only the UnreachableMysql case puts this password into the configuration. For the other cases
  // the check holds trivially.
  EXPECT_EQ(out.find("mysql-secret-in-test"), std::string::npos) << out;
}

// Called by the cases that expect "init ..." progress lines before the error.
void DebugLog(YAML::Node& cfg) { cfg["log"]["level"] = "debug"; }

// Each case breaks one step and leaves the earlier ones able to pass, so the prefix (configs, env,
// center, hall, badwords) shows how far start-up got. Cases with `platform` false must fail no
// later than the point where the center is dialled.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartFailure,
    ::testing::Values(
        FailCase{.name = "MissingMainFile",
                 .platform = false,
                 .withMain = false,
                 .text = "configs.Init:"},
        FailCase{.name = "PackMixCheckedAfterTheBreakerRules",
                 .platform = false,
                 .edit =
                     [](YAML::Node& cfg, Services*) {
                       // A zero here yields the breaker rule error listed in `before`. That error
                       // does not stop start-up, so the pack_mix check is still reached and is the
                       // one that ends the process.
                       cfg["circuitbreaker"]["retry_timeout"] = 0;
                       // One entry short of 256 while the decode table has the full length, so a
                       // single table of the wrong size is enough for the error.
                       cfg["pack_mix"]["encode"] = std::vector<int>(255, 1);
                       cfg["pack_mix"]["decode"] = std::vector<int>(256, 1);
                     },
                 .text = "configs.Init:invalid pack_mix configs, both encode and decode table "
                         "must be of 256 bytes",
                 .before = {"load circuitbreaker rule error: "}},
        FailCase{.name = "UnknownUsernameBinding",
                 .platform = false,
                 .edit = [](YAML::Node& cfg,
                            Services*) { cfg["tessim_username_binding"] = "username"; },
                 .text = "configs.Init:"},
        FailCase{.name = "UnreadableLifetime",
                 .platform = false,
                 .edit =
                     [](YAML::Node& cfg, Services*) {
                       // The sample has no mysql section; assigning a key creates it, and with it
                       // the connection step runs. No server is needed, because the expected error
                       // is about the lifetime text and not about connecting.
                       cfg["mysql"]["host"] = "127.0.0.1";
                       cfg["mysql"]["connmaxlifetime"] = "forever";
                     },
                 .text = "env.Init:init mysql conn: invalid connmaxlifetime: forever\n"},
        FailCase{.name = "UnreadableIdleTime",
                 .platform = false,
                 .edit =
                     [](YAML::Node& cfg, Services*) {
                       // As with the lifetime, but the value starts with a number: "10 minutes"
                       // must be refused whole and quoted whole in the error.
                       cfg["mysql"]["host"] = "127.0.0.1";
                       cfg["mysql"]["connmaxidletime"] = "10 minutes";
                     },
                 .text = "env.Init:init mysql conn: invalid connmaxidletime: 10 minutes\n"},
        FailCase{.name = "UnreachableBusinessRedis",
                 .platform = false,
                 .edit =
                     [](YAML::Node& cfg, Services*) {
                       DebugLog(cfg);
                       // The app-info Redis is left as configured, so its progress line comes
                       // first and the failure belongs to the business client. The expected text
                       // below, "clien" included, must match the process's output letter for
                       // letter.
                       cfg["business_redis"]["addr"] =
                           "127.0.0.1:" + std::to_string(testsupport::ClosedPort());
                       cfg["business_redis"]["password"] = "redis-secret-in-test";
                     },
                 .text = "env.Init:init business redis client: init business redis clien error: ",
                 .before = {"init wechat app info redis client"}},
        FailCase{.name = "UnreachableMysql",
                 .platform = false,
                 .edit =
                     [](YAML::Node& cfg, Services*) {
                       DebugLog(cfg);
                       // Both Redis clients keep their working settings, so the business client's
                       // progress line is expected before this step fails.
                       cfg["mysql"]["host"] = "127.0.0.1";
                       cfg["mysql"]["port"] = testsupport::ClosedPort();
                       cfg["mysql"]["user"] = "loginsvr";
                       cfg["mysql"]["password"] = "mysql-secret-in-test";
                       cfg["mysql"]["schema"] = "loginsvr";
                     },
                 .text = "env.Init:init mysql conn: ",
                 .before = {"init business redis client"}},
        FailCase{.name = "UnreachableCenter",
                 .platform = false,
                 .edit = [](YAML::Node& cfg, Services*) { DebugLog(cfg); },
                 .text = "center.Init:",
                 .before = {"init wechat app info redis client", "init business redis client"}},
        FailCase{.name = "NameLookupWithoutNameService",
                 .edit =
                     [](YAML::Node& cfg, Services*) {
                       // An empty local name makes start-up ask for the name over drovan. With the
                       // Nacos port closed that lookup cannot succeed, although the platform
                       // simulator itself is running.
                       cfg["local_name"] = "";
                       cfg["drovan"]["nacos_port"] = testsupport::ClosedPort();
                     },
                 .text = "center.Init:",
                 .before = {"env.GetDrovanClient err:"}},
        FailCase{.name = "BadMiniGameDomainSuffix",
                 .platform = false,
                 .edit =
                     [](YAML::Node& cfg, Services*) {
                       // This case runs without the platform, yet expects hall.Init and not
                       // center.Init. It therefore also pins that the suffix is checked before the
                       // center is dialled.
                       cfg["hall"]["mini_game_domains"]["login_accelerate_domain_suffix"] = "(";
                     },
                 .text = "hall.Init:"},
        FailCase{.name = "HallGroupsNotServed",
                 .edit =
                     [](YAML::Node& cfg, Services* s) {
                       // The HTTP fake is up but has no document at this path, so the fetch gets
                       // an answer without the groups. Unlike hall.Init above, this step comes
                       // after the center and needs the platform.
                       cfg["hall"]["ip_group_url"] = s->http().BaseUrl() + "/none?hallid=%d";
                     },
                 .text = "hall.Fetch:"},
        FailCase{.name = "EmptyDictionaryURL",
                 .edit = [](YAML::Node& cfg, Services*) { cfg["dictionary_url"] = ""; },
                 .text = "badwords.Init:"},
        FailCase{
            .name = "DictionaryNotServed",
            .edit = [](YAML::Node& cfg,
                       Services* s) { cfg["dictionary_url"] = s->http().BaseUrl() + "/none.txt"; },
            .text = "badwords.Init:"}),
    [](const auto& info) { return info.param.name; });

// The app-info client is the first of the two Redis clients, so a null Services is enough:
// start-up ends before anything else is contacted.
TEST(StartFailure, UnreachableRedisErrorHoldsNoPassword) {
  RunDir dir(nullptr);
  dir.cfg()["wechat_app_info_redis"]["addr"] =
      "127.0.0.1:" + std::to_string(testsupport::ClosedPort());
  dir.cfg()["wechat_app_info_redis"]["password"] = "redis-secret-in-test";
  Server s(dir);
  ASSERT_EQ(s.WaitExit(), kExit2) << s.Output();
  std::string out = s.Output();
  // Checked before the password's absence, which would prove nothing if the process had failed at
  // some other step and never worded this error.
  EXPECT_NE(out.find("env.Init:init app info redis client: "), std::string::npos) << out;
  EXPECT_EQ(out.find("redis-secret-in-test"), std::string::npos) << out;
}

// The registered name looked up over drovan: the RPC simulator behind the Nacos simulator
// answers, and start-up words the answer once.
TEST(StartFailure, NameLookupTextsReachStartUpOnce) {
  // `reply` is how the RPC simulator answers the name request, and `text` is the full line
  // start-up must make of that answer.
  struct Case {
    std::string name;
    rpcsim::Handler reply;
    std::string text;
  } cases[] = {
      {"empty name",
       [](const auto& conn, const auto& req) { conn->Reply(rpcsim::ReplyHeader(req), ""); },
       "center.Init:dialCenterAndParent222 err:service name is empty"},
      {"call error",
       [](const auto& conn, const auto& req) {
         // The error travels in the reply's header with a non-zero status and an empty body. Its
         // message must come out at the end of the start-up line unchanged.
         auto h = rpcsim::ReplyHeader(req);
         h.set_error("no such app");
         h.set_status(1);
         conn->Reply(h, "");
       },
       "center.Init:dialCenterAndParent222 err:env.GetDrovanClient err:no such app\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Services services;
    rpcsim::RpcSim rpc(c.reply);
    nacossim::NacosSim nacos;
    const std::string addr = rpc.Addr();
    nacos.SetInstances(
        "tovname",
        {{.port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)))}});
    RunDir dir(&services);
    // Without this the configured name would be used and the simulator would not be asked.
    dir.cfg()["local_name"] = "";
    dir.cfg()["drovan"]["nacos_ip"] = nacos.Host();
    dir.cfg()["drovan"]["nacos_port"] = nacos.Port();
    Server s(dir);
    ASSERT_EQ(s.WaitExit(), kExit2) << s.Output();
    // The leading newline ties the text to the start of a line, so a second prefix put in front of
    // "center.Init:" would make this fail.
    EXPECT_NE(s.Output().find("\n" + c.text), std::string::npos) << s.Output();
    // Shows that the error came from a real exchange: at least one request arrived, and the first
    // was the name lookup.
    auto asked = rpc.Requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0].header.method(), "GetName");
  }
}

// ---- Running and stopping ----

// A unix socket file left by an earlier run.
void MakeStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Strictly less, so that the zeroed structure keeps a terminating null after the copied path.
  ASSERT_LT(path.size(), sizeof a.sun_path);
  std::copy(path.begin(), path.end(), a.sun_path);
  // Binding is what creates the file. Closing the descriptor afterwards does not remove it, which
  // leaves the stale socket the caller wants.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  ::close(fd);
}

TEST(Run, StartsWithoutKafkaAndMysqlAndStopsOnSigterm) {
  Services services;
  RunDir dir(&services);
  // These three guard the sample itself: if it gained one of the sections or turned the console
  // on, the test would no longer cover a start without them. An absent key reads as false in
  // yaml-cpp.
  ASSERT_FALSE(dir.cfg()["kafka"]);
  ASSERT_FALSE(dir.cfg()["mysql"]);
  ASSERT_FALSE(dir.cfg()["open_cmdline"].as<bool>());
  // Without the console its socket file is neither removed nor made.
  const std::string sock = dir.File("loginsvr.sock");
  MakeStaleSocket(sock);
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success")) << s.Output();

  std::string out = s.Output();
  for (const char* line : {"version: ", "buildtime: ", "goversion: g++ "})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // Checked while the server runs and again after it has ended, since either start-up or shutdown
  // could remove the file.
  EXPECT_TRUE(fs::is_socket(sock));
  EXPECT_EQ(s.Terminate(), "exited with status 0") << s.Output();
  out = s.Output();
  EXPECT_NE(out.find("stop login done"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_socket(sock));
  EXPECT_EQ(out.find("center-dev-password"), std::string::npos) << out;
}

TEST(Run, PackMixAppliedAfterTheBreakerRules) {
  Services services;
  RunDir dir(&services);
  // The built-in pair, so that the simulator still reads the server.
  const auto& enc = gprotocol::PackMixTable();
  const auto& dec = gprotocol::UnpackMixTable();
  dir.cfg()["pack_mix"]["encode"] = std::vector<int>(enc.begin(), enc.end());
  dir.cfg()["pack_mix"]["decode"] = std::vector<int>(dec.begin(), dec.end());
  // Provokes the breaker rule error, which is only logged here, to give the order check below its
  // first mark.
  dir.cfg()["circuitbreaker"]["retry_timeout"] = 0;
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success")) << s.Output();
  std::string out = s.Output();
  auto rules = out.find("load circuitbreaker rule error: ");
  auto mix = out.find("\tpack_mix updated");
  ASSERT_NE(mix, std::string::npos) << out;
  // If the rule error is missing, `rules` is npos, the largest value, so this one comparison
  // covers both absence and wrong order.
  EXPECT_LT(rules, mix) << out;
  EXPECT_EQ(s.Terminate(), "exited with status 0") << s.Output();
}

TEST(Run, ConsoleSocketMadeWhenOpenCmdline) {
  Services services;
  RunDir dir(&services);
  dir.cfg()["open_cmdline"] = true;
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success")) << s.Output();
  EXPECT_TRUE(fs::is_socket(dir.File("loginsvr.sock"))) << s.Output();
  EXPECT_EQ(s.Terminate(), "exited with status 0") << s.Output();
}

// A listener in the test holding a loopback port on every interface.
class HeldPort {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname writes the choice back into
  // the same structure. Listening on all interfaces makes a later bind of that port by the server
  // fail.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot hold a port");
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(Run, HttpPortInUseIsOnlyAWarning) {
  Services services;
  RunDir dir(&services);
  // Must outlive the server object, since the port has to stay taken for the whole run.
  HeldPort held;
  dir.cfg()["http_port"] = held.port();
  testsupport::ReservedPort reserved;
  // The test chooses this port itself so that it knows where to ask for the metrics. The WebSocket
  // port is left to the kernel and read from the log.
  const std::uint16_t metrics = reserved.port();
  dir.cfg()["prometheus"]["port"] = metrics;
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success")) << s.Output();
  std::string out = s.Output();
  EXPECT_NE(out.find("WARN"), std::string::npos) << out;
  EXPECT_NE(out.find("http listener"), std::string::npos) << out;

  // The other listeners serve: metrics, and the WebSocket listener's route table.
  std::string page = HttpGet(metrics, "/metrics");
  EXPECT_NE(page.find("200 OK"), std::string::npos) << page;
  EXPECT_NE(page.find("text/plain; version=0.0.4"), std::string::npos) << page;
  EXPECT_NE(page.find("loginsvr_dev_"), std::string::npos) << page;
  const std::uint16_t ws = PortAfter(out, "listening WS on: ");
  // PortAfter returns 0 when the line is absent, so this stops the test before it connects to a
  // meaningless port.
  ASSERT_NE(ws, 0) << out;
  EXPECT_NE(HttpGet(ws, "/").find("400 Bad Request"), std::string::npos);
  EXPECT_EQ(s.Terminate(), "exited with status 0") << s.Output();
}

TEST(Run, SecondHttpListenerServesTheRouteTable) {
  Services services;
  RunDir dir(&services);
  testsupport::ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  dir.cfg()["http_port"] = port;
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success")) << s.Output();
  // "/" is the WebSocket upgrade: a plain GET is refused there.
  EXPECT_NE(HttpGet(port, "/").find("400 Bad Request"), std::string::npos);
  EXPECT_EQ(s.Terminate(), "exited with status 0") << s.Output();
}

TEST(Run, UncheckedUsernameBindingWarnsAndBothPortsServeTheEnvelopeRoutes) {
  Services services;
  RunDir dir(&services);
  testsupport::ReservedPort reserved;
  const std::uint16_t port = reserved.port();
  dir.cfg()["http_port"] = port;
  dir.cfg()["tessim_username_binding"] = "none";
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success")) << s.Output();
  const std::string out = s.Output();
  const auto warn = out.find("tessim_username_binding is none");
  ASSERT_NE(warn, std::string::npos) << out;
  // Searches backwards from the message, because the level is written ahead of the text.
  EXPECT_NE(out.rfind("WARN", warn), std::string::npos) << out;
  EXPECT_LT(warn, out.find("start login success")) << out;
  const std::uint16_t ws = PortAfter(out, "listening WS on: ");
  ASSERT_NE(ws, 0) << out;
  // An empty body fails the envelope: each route's failure answer.
  for (std::uint16_t p : {ws, port}) {
    // The two routes word failure differently: this one as a Lua table with status 7, the next as
    // JSON with status 255. Only the start of each answer is matched.
    EXPECT_NE(HttpGet(p, "/tessim/loginbyother").find("return {status=7,"), std::string::npos);
    EXPECT_NE(HttpGet(p, "/tessim/loginbyusername").find("{\"status\":255,"), std::string::npos);
  }
  EXPECT_EQ(s.Terminate(), "exited with status 0") << s.Output();
}

TEST(Run, InterruptStopsTheListenersOnce) {
  Services services;
  RunDir dir(&services);
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success")) << s.Output();
  // The second signal, during shutdown, is not acted on.
  ::kill(s.pid(), SIGINT);
  ::kill(s.pid(), SIGTERM);
  // WaitExit is used because Terminate would send one more SIGTERM on top of the two signals
  // above.
  EXPECT_EQ(s.WaitExit(), "exited with status 0") << s.Output();
  std::string out = s.Output();
  auto done = out.find("stop login done");
  ASSERT_NE(done, std::string::npos) << out;
  // The search resumes one character past the first match, so a second shutdown pass would be
  // found.
  EXPECT_EQ(out.find("stop login done", done + 1), std::string::npos) << out;
  // Stop waits for the WebSocket server; the accept loop's line may come later or not at all.
  auto ws = out.find("close ws server done");
  // Both lines are in the finished log, so comparing positions proves that the WebSocket server
  // closed before the stop was reported done.
  EXPECT_TRUE(ws != std::string::npos && ws < done) << out;
}

TEST(Run, ParentClosingTheLinkEndsTheProcessWith255) {
  Services services;
  RunDir dir(&services);
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success")) << s.Output();
  // No signal is sent: losing the parent link alone must end the process. The status differs from
  // both a clean stop (0) and a start-up error (2), and the orderly stop's last line must be
  // absent.
  services.platform().parent->CloseLinks();
  EXPECT_EQ(s.WaitExit(10s), "exited with status 255") << s.Output();
  EXPECT_EQ(s.Output().find("stop login done"), std::string::npos);
}

// The server reaches the mock cluster over loopback.
struct MockKafka : testsupport::KafkaMock {
  // The topic name must be the same as the one UseKafka writes into the configuration.
  MockKafka() : KafkaMock("user_events") {}
};

// Points the configuration's user events at the mock cluster.
void UseKafka(RunDir& dir, const MockKafka& kafka) {
  dir.cfg()["kafka"]["topic"] = "user_events";
  // The key does not exist in the sample; appending to it makes yaml-cpp create the list with this
  // one broker.
  dir.cfg()["kafka"]["brokers"].push_back(kafka.bootstraps());
}

// One user-name login by loginclient on the server's TCP port.
Finished LoginOverTcp(const Server& s, const RunDir& dir) {
  const std::uint16_t tcp = PortAfter(s.Output(), "listening TCP on: ");
  // An EXPECT and not an ASSERT, because googletest's fatal checks can only be used in functions
  // that return void.
  EXPECT_NE(tcp, 0) << s.Output();
  return RunToEnd(LOGINCLIENT_BINARY, {"--tcp", "127.0.0.1:" + std::to_string(tcp)},
                  dir.File("client.log"));
}

TEST(Run, WithKafkaStartsAndStops) {
  // Created before the configuration takes its broker address, and destroyed after the server
  // object, so the cluster is there during shutdown as well.
  MockKafka kafka;
  Services services;
  RunDir dir(&services);
  dir.cfg()["log"]["level"] = "debug";
  UseKafka(dir, kafka);
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success")) << s.Output();
  EXPECT_NE(s.Output().find("init kafka producer"), std::string::npos) << s.Output();
  EXPECT_EQ(s.Terminate(), "exited with status 0") << s.Output();
  EXPECT_NE(s.Output().find("stop login done"), std::string::npos) << s.Output();
}

TEST(Run, WithMysqlStarts) {
  auto& db = testsupport::SharedMariaDb();
  auto schema = db.NewDatabase("login");
  ASSERT_TRUE(schema.has_value()) << schema.error().message();
  Services services;
  RunDir dir(&services);
  dir.cfg()["mysql"]["host"] = db.host();
  dir.cfg()["mysql"]["port"] = db.port();
  dir.cfg()["mysql"]["user"] = db.user();
  dir.cfg()["mysql"]["password"] = db.password();
  // The name to use is the one NewDatabase returned, not the "login" passed to it.
  dir.cfg()["mysql"]["schema"] = *schema;
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success", 40s)) << s.Output();
  EXPECT_EQ(s.Terminate(), "exited with status 0") << s.Output();
}

// Every record of `topic` (one partition) from the start, until one holds `text`.
std::vector<std::string> ReadTopic(const std::string& bootstraps, const char* topic,
                                   std::string_view text) {
  std::vector<std::string> out;
  // The condition looks only at the newest record each time, which is enough because it is asked
  // again as records arrive. The helper is called with its namespace since this function has the
  // same name.
  for (auto& r : testsupport::ReadTopic(bootstraps, topic, 1, 100, [text](const auto& got) {
         return !got.empty() && got.back().value.find(text) != std::string::npos;
       })) {
    // The records belong to the temporary list the loop runs over, so their values can be moved
    // out.
    out.push_back(std::move(r.value));
  }
  return out;
}

TEST(Run, LoginIsAnsweredAndItsRecordReachesKafkaBeforeExit) {
  MockKafka kafka;
  Services services;
  RunDir dir(&services);
  UseKafka(dir, kafka);
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success")) << s.Output();

  // The record now takes about a second to be accepted: only the flush on the way out
  // brings it in.
  kafka.RefuseProduce(10);
  auto client = LoginOverTcp(s, dir);
  EXPECT_EQ(client.exitText, "exited with status 0") << client.output;
  EXPECT_NE(client.output.find("login: message 3 (success)"), std::string::npos)
      << client.output << s.Output();
  EXPECT_NE(client.output.find("127.0.0.1:" + std::to_string(kHallPort)), std::string::npos)
      << client.output;

  // Stopped right after the login: the record is delivered on the way out.
  EXPECT_EQ(s.Terminate(), "exited with status 0") << s.Output();
  // Read only after the process has ended, so nothing but the delivery during shutdown can have
  // put the record there. The text searched for is the user's ID, 10001.
  auto records = ReadTopic(kafka.bootstraps(), "user_events", std::to_string(kUserID));
  ASSERT_FALSE(records.empty()) << s.Output();
  // Reading stops at the record holding the ID, so that record is the last one in the list.
  EXPECT_NE(records.back().find(std::to_string(kUserID)), std::string::npos) << records.back();
}

// A closing upstream link ends the process too: queued records are handed over first.
TEST(Run, LinkClosingHandsQueuedRecordsOverBeforeExit) {
  MockKafka kafka;
  Services services;
  RunDir dir(&services);
  UseKafka(dir, kafka);
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success")) << s.Output();
  // The broker refuses the record for longer than the process waits: the wait shows in the log.
  kafka.RefuseProduce(1000);
  auto client = LoginOverTcp(s, dir);
  EXPECT_NE(client.output.find("login: message 3 (success)"), std::string::npos)
      << client.output << s.Output();
  services.platform().parent->CloseLinks();
  // The limit is longer than the default because the process first waits for the refused record.
  // It must give up in the end and still exit with the status of a lost link.
  EXPECT_EQ(s.WaitExit(30s), "exited with status 255") << s.Output();
  EXPECT_NE(s.Output().find("kafka producer closed with undelivered records"), std::string::npos)
      << s.Output();
  EXPECT_EQ(s.Output().find("stop login done"), std::string::npos);
}

TEST(StartFailure, ClientListenerPortsInUse) {
  // Shared by both runs. Each run has its own block, so the first server and its directory are
  // gone before the second starts.
  Services services;
  HeldPort held;
  {
    // The TCP listener stops start-up with its own error.
    RunDir dir(&services);
    dir.cfg()["tcp_port"] = held.port();
    Server s(dir);
    ASSERT_EQ(s.WaitExit(), kExit2) << s.Output();
    // With port 40001 held, the expected text is "listen tcp :40001: bind: ", and the system's
    // reason follows it.
    std::string text = "listen tcp :" + std::to_string(held.port()) + ": bind: ";
    EXPECT_NE(s.Output().find(text), std::string::npos) << s.Output();
  }
  {
    // The WebSocket listener stops the process from its own task.
    RunDir dir(&services);
    dir.cfg()["ws_port"] = held.port();
    Server s(dir);
    // Status 1 and not 2: this failure does not go through the start-up error path of the TCP
    // case.
    EXPECT_EQ(s.WaitExit(), "exited with status 1") << s.Output();
    EXPECT_NE(s.Output().find("Address already in use"), std::string::npos) << s.Output();
  }
}

// The login data is sealed with the application's key from the application-info cache.
TEST(Run, LoginDataIsSealedWithTheApplicationKey) {
  Services services;
  RunDir dir(&services);
  // The key joins the application and channel IDs from the record, "1002" and "200", with an
  // underscore. It is stored before the server starts, so it is in place by the time of the login.
  ASSERT_TRUE(testsupport::SharedRedis().Command(
      {"SET", "app.1002_200",
       R"({"app_id":"1002","channel_id":"200","app_key":"0123456789abcdef0123456789abcdef"})"}));
  Server s(dir);
  ASSERT_TRUE(s.WaitFor("start login success")) << s.Output();
  auto client = LoginOverTcp(s, dir);
  EXPECT_NE(client.output.find("login: message 3 (success)"), std::string::npos) << client.output;
  EXPECT_NE(client.output.find("login data  \""), std::string::npos) << client.output;
  // The check above also matches an empty value, as it ends at the opening quote. This one rules
  // out two quotes in a row, so together they require data that is not empty.
  EXPECT_EQ(client.output.find("login data  \"\""), std::string::npos) << client.output;
  // A missing key would be reported in the server's log, not in the client's output, so the
  // server's side is checked as well.
  EXPECT_EQ(s.Output().find("appkey not exists"), std::string::npos) << s.Output();
  EXPECT_EQ(s.Terminate(), "exited with status 0") << s.Output();
}

}  // namespace
}  // namespace proctest
