// The platform simulator for the demo: a center and its parent on loopback.
//   platformsim [center-port [parent-port [hall-id:port | user:name:password:id |
//                                          other:name:id ...]]]
// The center listens on 9100 (the sample configuration's) unless told otherwise, the
// parent on a free port; halls are announced at 127.0.0.1 with the given port. The user
// server knows the accounts given, and "demo" / "demo-pass" (user id 10001); every guest
// logs in as user 20001; "other:" accounts answer outside-channel logins (21770) of that
// account name. The database server gives every role the account "guest_role" (user id
// 20002), accepts every account change (20507) and creates every account registered (20503)
// as user 30001, which the user server then knows as an outside-channel account.
#include <array>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "internal/pkg/runtime/io.h"
#include "tests/platform/dbserver.h"
#include "tests/platform/platformsim.h"
#include "tests/platform/userserver.h"

int main(int argc, char** argv) {
  auto port = [&](int i, std::uint16_t def) -> std::uint16_t {
    return argc > i ? static_cast<std::uint16_t>(std::strtoul(argv[i], nullptr, 10)) : def;
  };
  platformsim::Parent::Options popt;
  std::vector<std::array<std::string, 3>> accounts = {{"demo", "demo-pass", "10001"}};
  std::vector<std::pair<std::string, std::uint32_t>> others;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("user:")) {
      std::size_t p1 = a.find(':', 5), p2 = p1 == std::string::npos ? p1 : a.find(':', p1 + 1);
      if (p2 == std::string::npos) {
        std::fprintf(stderr, "bad account %s (want user:name:password:id)\n", argv[i]);
        return 2;
      }
      accounts.push_back({a.substr(5, p1 - 5), a.substr(p1 + 1, p2 - p1 - 1), a.substr(p2 + 1)});
      continue;
    }
    if (a.starts_with("other:")) {
      std::size_t p1 = a.rfind(':');
      if (p1 <= 6) {
        std::fprintf(stderr, "bad account %s (want other:name:id)\n", argv[i]);
        return 2;
      }
      others.emplace_back(a.substr(6, p1 - 6),
                          static_cast<std::uint32_t>(std::stoul(a.substr(p1 + 1))));
      continue;
    }
    std::size_t at = a.find(':');
    if (at == std::string::npos) {
      std::fprintf(stderr, "bad hall %s (want id:port)\n", argv[i]);
      return 2;
    }
    popt.halls.push_back({static_cast<std::uint32_t>(std::stoul(a.substr(0, at))), 5, 0x7F000001,
                          static_cast<std::uint16_t>(std::stoul(a.substr(at + 1)))});
  }
  runtime::IoRuntime io(2, 1);
  io.Start();
  platformsim::Center::Options copt;
  copt.parentPass = "demo-parent-pass";  // the parent takes any password
  auto pf = platformsim::Platform::Start(io.executor(), std::move(copt), std::move(popt),
                                         port(1, 9100), port(2, 0));
  if (!pf) {
    std::fprintf(stderr, "platformsim: %s\n", pf.error().message().c_str());
    return 1;
  }
  platformsim::UserServer users(pf->parent);
  for (const auto& [name, password, id] : accounts) {
    users.SetAccount(name, password, static_cast<std::uint32_t>(std::stoul(id)));
  }
  platformsim::GuestAccount guest;
  guest.userID = 20001;
  users.SetGuest("", guest);
  for (const auto& [name, id] : others) {
    platformsim::OtherAccount a;
    a.userID = id;
    users.SetOtherAccount(name, a);
  }
  platformsim::DatabaseServer db(pf->parent);
  db.SetAnswer({0, "guest_role", 20002});
  db.SetRegisterAnswer({.result = 0, .userID = 30001});
  db.OnRegistered([&users](const std::string& name, std::uint32_t userID) {
    platformsim::OtherAccount a;
    a.userID = userID;
    users.SetOtherAccount(name, a);
  });
  std::printf("center 127.0.0.1:%u parent 127.0.0.1:%u\n", pf->center->Port(), pf->parent->Port());
  std::fflush(stdout);
  std::promise<void> stop;
  boost::asio::signal_set signals(io.context(), SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { stop.set_value(); });
  stop.get_future().wait();
  pf->Stop();
  io.Stop();
  return 0;
}
