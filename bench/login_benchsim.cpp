// The platform of the login benchmark: the simulator's center, parent, user server (every
// guest is user 20001) and database server (every role "bench_role", user 20002), and an
// HTTP fake serving the bad-word list, all on free loopback ports.
//   login_benchsim [--threads N] [--delay-ms D] [--account name:password:id]...
//                  [--other name:id]... [--hall id:port]...
// The hall IP groups document puts every hall in the group of clients without a weight.
// Prints "center <port> parent <port> http <base url>" once listening. SIGUSR1 switches the
// user server between answering at once and answering after D ms (it prints the new mode);
// SIGINT or SIGTERM stops it.
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/runtime/io.h"
#include "tests/platform/dbserver.h"
#include "tests/platform/platformsim.h"
#include "tests/platform/userserver.h"
#include "tests/support/http_fake.h"

namespace {

struct Account {
  std::string name, password;
  std::uint32_t id = 0;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "login_benchsim: %s\nusage: login_benchsim [--threads N] [--delay-ms D] "
               "[--account name:password:id]... [--other name:id]... [--hall id:port]...\n",
               why.c_str());
  std::exit(2);
}

unsigned long Number(std::string_view opt, const std::string& v) {
  char* end = nullptr;
  unsigned long n = std::strtoul(v.c_str(), &end, 10);
  if (v.empty() || *end != 0) Usage(std::string(opt) + ": not a number: " + v);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 2;
  long delayMs = 1000;
  std::vector<Account> accounts;
  std::vector<Account> others;  // outside-channel accounts (21770)
  platformsim::Parent::Options popt;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) Usage(std::string(a) + ": value missing");
    std::string v = argv[++i];
    if (a == "--threads") {
      threads = static_cast<unsigned>(Number(a, v));
    } else if (a == "--delay-ms") {
      delayMs = static_cast<long>(Number(a, v));
    } else if (a == "--account") {
      auto p1 = v.find(':'), p2 = v.rfind(':');
      if (p1 == std::string::npos || p1 == p2) Usage("--account: want name:password:id");
      accounts.push_back({v.substr(0, p1), v.substr(p1 + 1, p2 - p1 - 1),
                          static_cast<std::uint32_t>(Number(a, v.substr(p2 + 1)))});
    } else if (a == "--other") {
      auto at = v.rfind(':');
      if (at == std::string::npos || at == 0) Usage("--other: want name:id");
      others.push_back({v.substr(0, at), "", static_cast<std::uint32_t>(Number(a, v.substr(at + 1)))});
    } else if (a == "--hall") {
      auto at = v.find(':');
      if (at == std::string::npos) Usage("--hall: want id:port");
      popt.halls.push_back({static_cast<std::uint32_t>(Number(a, v.substr(0, at))), 5, 0x7F000001,
                            static_cast<std::uint16_t>(Number(a, v.substr(at + 1)))});
    } else {
      Usage("unknown option " + std::string(a));
    }
  }
  if (accounts.empty()) accounts.push_back({"bench", "bench-pass", 10001});
  if (popt.halls.empty()) {
    popt.halls.push_back({3001, 5, 0x7F000001, 9200});
    popt.halls.push_back({1001, 5, 0x7F000001, 9201});  // a mini-game hall for WebSocket clients
  }
  // Every hall in the group of clients without a weight, at the loopback address.
  std::string safeMode;
  for (const auto& h : popt.halls) {
    safeMode +=
        (safeMode.empty() ? "" : ",") + ("\"" + std::to_string(h.ID) + "\":[\"127.0.0.1\"]");
  }
  const std::string ipGroups = "{\"ipSafeMode\":{" + safeMode +
                               "},\"ipUnkownGroup\":{},\"ipWhiteGroup\":{},\"ipBlackGroup\":{}}";

  runtime::IoRuntime io(threads, 1);
  io.Start();
  platformsim::Center::Options copt;
  copt.parentPass = "bench-parent-pass";  // named to the login server; the parent takes any
  auto pf = platformsim::Platform::Start(io.executor(), std::move(copt), std::move(popt));
  if (!pf) {
    std::fprintf(stderr, "login_benchsim: %s\n", pf.error().message().c_str());
    return 1;
  }
  platformsim::UserServer users(pf->parent);
  for (const auto& acc : accounts) users.SetAccount(acc.name, acc.password, acc.id);
  platformsim::GuestAccount guest;
  guest.userID = 20001;
  users.SetGuest("", guest);
  platformsim::DatabaseServer db(pf->parent);
  db.SetAnswer({0, "bench_role", 20002});
  for (const auto& acc : others) {
    platformsim::OtherAccount o;
    o.userID = acc.id;
    users.SetOtherAccount(acc.name, o);
  }

  testsupport::HttpFake http;
  http.Route("GET", "/badwords.txt", {.status = 200, .body = "badword\n"});
  http.Route("GET", "/ipgroup", {.status = 200, .body = ipGroups});

  std::printf("center %u parent %u http %s\n", pf->center->Port(), pf->parent->Port(),
              http.BaseUrl().c_str());
  std::fflush(stdout);

  std::promise<void> stop;
  bool delayed = false;
  boost::asio::signal_set stopSignals(io.context(), SIGINT, SIGTERM);
  stopSignals.async_wait([&](auto, int) { stop.set_value(); });
  boost::asio::signal_set toggle(io.context(), SIGUSR1);
  std::function<void()> waitToggle = [&] {
    toggle.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      delayed = !delayed;
      if (delayed) {
        users.SetMode(platformsim::UserServer::Mode::Delayed, std::chrono::milliseconds(delayMs));
        std::printf("mode delayed %ld ms\n", delayMs);
      } else {
        users.SetMode(platformsim::UserServer::Mode::Answer);
        std::printf("mode answer\n");
      }
      std::fflush(stdout);
      waitToggle();
    });
  };
  waitToggle();
  stop.get_future().wait();
  toggle.cancel();
  pf->Stop();
  io.Stop();
  return 0;
}
