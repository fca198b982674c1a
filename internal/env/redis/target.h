// Where and how a Redis connection is made, and one pub/sub message.
#pragma once

#include <chrono>
#include <string>

namespace env::redis {

struct Target {
  std::string host;  // numeric address: the name is resolved before
  int port = 0;
  std::string addr;  // as configured, for error texts
  std::string password;
  int db = 0;
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds commandTimeout{3000};
};

struct Message {
  std::string channel;
  std::string pattern;  // set for pattern subscriptions
  std::string payload;
};

}  // namespace env::redis
