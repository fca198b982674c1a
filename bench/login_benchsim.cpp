// The platform of the login benchmark: the simulator's center, parent, user server (every
// guest is user 20001) and database server (every role "bench_role", user 20002; every
// account query answered with the nickname "bench"), and an HTTP fake serving the bad-word
// list, all on free loopback ports.
//   login_benchsim [--threads N] [--delay-ms D] [--silent] [--account name:password:id]...
//                  [--other name:id]... [--hall id:port]...
// The hall IP groups document puts every hall in the group of clients without a weight.
// Prints "center <port> parent <port> http <base url>" once listening. SIGUSR1 switches the
// user server between answering at once and answering after D ms (default 1000; never, with
// --silent). Lines on standard input set the upstream at run time, each acknowledged on
// standard output:
//   users answer | users delay MS | users silent   ->  "mode users ..."
//   db answer | db silent      (account queries)   ->  "mode db ..."
//   count                                          ->  "count users N db M" (requests so far)
// SIGINT or SIGTERM stops it.
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
               "login_benchsim: %s\nusage: login_benchsim [--threads N] [--delay-ms D] [--silent] "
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

// What the upstream does, set by signals and command lines; prints every change.
class Upstream {
 public:
  Upstream(platformsim::UserServer& users, platformsim::DatabaseServer& db)
      : users_(users), db_(db) {
    SetDb(false);
  }
  // "answer", "silent" or a delay in milliseconds (0 answers at once).
  void SetUsers(std::optional<long> delayMs) {
    std::lock_guard lock(mu_);
    if (!delayMs) {
      users_.SetMode(platformsim::UserServer::Mode::Silent);
      Say("mode users silent");
      return;
    }
    if (*delayMs == 0) {
      users_.SetMode(platformsim::UserServer::Mode::Answer);
      Say("mode users answer");
    } else {
      users_.SetMode(platformsim::UserServer::Mode::Delayed, std::chrono::milliseconds(*delayMs));
      Say("mode users delayed " + std::to_string(*delayMs) + " ms");
    }
    // Replies held while silent go now (late: the login server drops them).
    users_.ReleaseHeld();
  }
  void SetDb(bool silent) {
    std::lock_guard lock(mu_);
    db_.SetAccountAnswer("", {.result = 0, .nickname = u"bench", .userID = 20003,
                              .silent = silent});
    if (said_) Say(silent ? "mode db silent" : "mode db answer");
    said_ = true;
  }
  void Count() {
    std::lock_guard lock(mu_);
    Say("count users " + std::to_string(users_.Count()) + " db " +
        std::to_string(db_.AccountCount()));
  }
  // One command line; false for an unknown one.
  bool Command(const std::string& line) {
    std::istringstream in(line);
    std::string who, what;
    in >> who >> what;
    if (who == "count" && what.empty()) {
      Count();
    } else if (who == "users" && what == "answer") {
      SetUsers(0);
    } else if (who == "users" && what == "silent") {
      SetUsers(std::nullopt);
    } else if (long ms = -1; who == "users" && what == "delay" && (in >> ms) && ms >= 0) {
      SetUsers(ms);
    } else if (who == "db" && (what == "answer" || what == "silent")) {
      SetDb(what == "silent");
    } else {
      return false;
    }
    return true;
  }

 private:
  static void Say(const std::string& s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
  }
  std::mutex mu_;
  platformsim::UserServer& users_;
  platformsim::DatabaseServer& db_;
  bool said_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = 2;
  long delayMs = 1000;
  bool silent = false;
  std::vector<Account> accounts;
  std::vector<Account> others;  // outside-channel accounts (21770)
  platformsim::Parent::Options popt;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--silent") {
      silent = true;
      continue;
    }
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
  Upstream upstream(users, db);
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
  bool switched = false;
  boost::asio::signal_set stopSignals(io.context(), SIGINT, SIGTERM);
  stopSignals.async_wait([&](auto, int) { stop.set_value(); });
  boost::asio::signal_set toggle(io.context(), SIGUSR1);
  std::function<void()> waitToggle = [&] {
    toggle.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      switched = !switched;
      if (!switched) {
        upstream.SetUsers(0);
      } else if (silent) {
        upstream.SetUsers(std::nullopt);
      } else {
        upstream.SetUsers(delayMs);
      }
      waitToggle();
    });
  };
  waitToggle();
  // Commands until standard input ends; the reader is left blocked at exit.
  std::thread([&upstream] {
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.empty() && !upstream.Command(line))
        std::fprintf(stderr, "login_benchsim: unknown command: %s\n", line.c_str());
    }
  }).detach();
  stop.get_future().wait();
  toggle.cancel();
  pf->Stop();
  io.Stop();
  std::fflush(stdout);
  // The command reader may still use the upstream objects: end without destroying them.
  std::_Exit(0);
}
