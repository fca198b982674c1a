// Command line of loginclient.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/username/client.h"
#include "internal/pkg/runtime/error.h"
#include "tools/loginclient/conn.h"

namespace loginclient {

// What the client says in check version and in the user-name login.
struct LoginParams {
  bool v1 = false;  // message 0 instead of 19
  std::uint64_t version = 1;
  std::uint32_t appID = 1002;
  std::uint32_t channelID = 200;
  std::uint16_t clientType = 1;
  std::string deviceCode;
  std::string host;  // sent as the login host when not empty
  std::uint32_t gameShortName = 0;
  std::uint8_t platformFlag = 0;
  api::username::client::Credentials creds;
  // The request after check version: the user-name login (message 17), a guest login by
  // this guest id (message 9) or a role allocation with this nickname (message 14).
  std::optional<std::array<std::uint8_t, 16>> guestID;
  std::optional<std::string> allocRole;
  std::uint32_t brand = 0, avatar = 0, recommend = 0;  // of the role allocation
};

struct Options {
  Target target;
  LoginParams login;
  // Not empty: the login is a URL-style request (message 22) with this URL and query.
  std::string url;
  std::string query;
  // Not empty: the load is HTTP POSTs of `httpBody` to this path on kept-alive connections.
  std::string httpPath;
  std::string httpBody;
  // Not empty: every HTTP request is signed for this content provider with `cpSecret`
  // (read from the environment variable LOGINCLIENT_CP_SECRET, kept off the command line).
  std::string cpID;
  std::string cpSecret;
  std::string config;  // loginsvr.yaml whose pack_mix the client uses
  std::chrono::milliseconds timeout{15000};
  int threads = 4;

  // Load generator: `concurrency` connections share `requests` logins, after
  // `checkRequests` check-version round trips on the same connections.
  int concurrency = 0;
  long requests = 0;
  long checkRequests = -1;  // -1: as many as `requests`
  bool heartbeatProbe = false;
  bool busyProbe = false;  // the probe sends URL-style requests and times the busy refusals

  // Idle connections: opened, checked in, and held while the server's memory is read.
  int idle = 0;
  pid_t serverPid = 0;
  double settleSeconds = 2;
  double holdSeconds = 0;
  // What every idle connection does once checked in: nothing; a split message cut off after
  // its first 40 bytes (declaring a megabyte); heartbeats without ever reading the answers.
  enum class Attack { None, Split, Heartbeat } attack = Attack::None;

  bool help = false;
};

// Parses argv[1..]; an unknown option or a bad value is an error naming it.
runtime::Result<Options> ParseArgs(std::span<const std::string_view> args);
std::string Usage();

}  // namespace loginclient
