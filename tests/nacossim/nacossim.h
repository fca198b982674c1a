// A Nacos naming-service simulator for tests, over the loopback HTTP fake: serves
// the instance list of each service (empty, healthy or not, enabled or not,
// changed at run time), can fail or answer slowly, and keeps instances registered
// through the open API.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_fake.h"

namespace nacossim {

struct SimInstance {
  std::string ip = "127.0.0.1";
  std::uint16_t port = 0;
  bool healthy = true;
  bool enabled = true;
  double weight = 1;
};

class NacosSim {
 public:
  NacosSim();

  std::string Host() const { return fake_.host(); }
  std::uint16_t Port() const { return fake_.port(); }

  // Replaces the instances of a service (group DEFAULT_GROUP).
  void SetInstances(const std::string& service, std::vector<SimInstance> list);
  // Non-zero: every request is answered with this status.
  void SetFailStatus(int status);
  // Every answer waits this long first.
  void SetDelay(std::chrono::milliseconds delay);

  // Instance-list queries so far for the service.
  std::size_t ListQueries(const std::string& service) const;
  std::vector<testsupport::HttpRequest> Requests() const { return fake_.Requests(); }
  std::vector<SimInstance> Instances(const std::string& service) const;

  // "a%20b" -> "a b", "+" -> " ".
  static std::map<std::string, std::string> ParseQuery(const std::string& query);

 private:
  testsupport::HttpReply List(const testsupport::HttpRequest& r);
  testsupport::HttpReply Change(const testsupport::HttpRequest& r, bool add);

  mutable std::mutex mu_;
  std::map<std::string, std::vector<SimInstance>> services_;
  std::map<std::string, std::size_t> listQueries_;
  int failStatus_ = 0;
  std::chrono::milliseconds delay_{0};
  testsupport::HttpFake fake_;  // last: stopped before the state its handlers use
};

}  // namespace nacossim
