/*
 * Answers instance-list, register and deregister requests from an in-memory table of services. The
 * constructor binds three routes of the HTTP fake to List and Change, which parse the query
 * string, strip the group prefix from the service name and then work on the shared maps under mu_.
 * Test code changes the same state through the setters, so a new instance list or failure status
 * shows up in the next request handled.
 */
#include "tests/nacossim/nacossim.h"

#include <nlohmann/json.hpp>

namespace nacossim {

namespace {

// Decodes one key or value. "%2F" takes the two characters after the percent sign, reads them as
// hex 47 and appends "/". A percent sign with fewer than two characters after it is copied as it
// stands.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "DEFAULT_GROUP@@svc" -> "svc".
std::string ServiceOf(const std::string& name) {
  auto at = name.find("@@");
  return at == std::string::npos ? name : name.substr(at + 2);
}

}  // namespace

// Splits on "&" and "=" before decoding, so an escaped "%26" inside a value does not start a new
// pair. A pair without "=" gets an empty value, and a repeated key keeps its last value.
std::map<std::string, std::string> NacosSim::ParseQuery(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // The bound includes size() so that an empty query or a trailing "&" still gets one pass, which
  // finds an empty pair and leaves through the break.
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      out[Unescape(pair.substr(0, eq))] =
          eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

NacosSim::NacosSim() {
  fake_.Route("GET", "/nacos/v1/ns/instance/list",
              [this](const testsupport::HttpRequest& r) { return List(r); });
  fake_.Route("POST", "/nacos/v1/ns/instance",
              [this](const testsupport::HttpRequest& r) { return Change(r, true); });
  fake_.Route("DELETE", "/nacos/v1/ns/instance",
              [this](const testsupport::HttpRequest& r) { return Change(r, false); });
}

void NacosSim::SetInstances(const std::string& service, std::vector<SimInstance> list) {
  std::lock_guard lock(mu_);
  services_[service] = std::move(list);
}

void NacosSim::SetFailStatus(int status) {
  std::lock_guard lock(mu_);
  failStatus_ = status;
}

void NacosSim::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::size_t NacosSim::ListQueries(const std::string& service) const {
  std::lock_guard lock(mu_);
  auto it = listQueries_.find(service);
  return it == listQueries_.end() ? 0 : it->second;
}

std::vector<SimInstance> NacosSim::Instances(const std::string& service) const {
  std::lock_guard lock(mu_);
  auto it = services_.find(service);
  return it == services_.end() ? std::vector<SimInstance>{} : it->second;
}

testsupport::HttpReply NacosSim::List(const testsupport::HttpRequest& r) {
  auto q = ParseQuery(r.query);
  std::string service = ServiceOf(q["serviceName"]);
  std::lock_guard lock(mu_);
  // Counted before the failure check, so ListQueries includes the queries that were answered with
  // an error.
  ++listQueries_[service];
  if (failStatus_) return {.status = failStatus_, .body = "server is down", .delay = delay_};
  bool healthyOnly = q["healthyOnly"] == "true";
  nlohmann::json hosts = nlohmann::json::array();
  // Indexing creates an empty entry for an unknown service, so the answer is a normal 200 with no
  // hosts.
  for (const auto& i : services_[service]) {
    if (healthyOnly && !i.healthy) continue;
    hosts.push_back({{"instanceId", i.ip + "#" + std::to_string(i.port)},
                     {"ip", i.ip},
                     {"port", i.port},
                     {"weight", i.weight},
                     {"healthy", i.healthy},
                     {"enabled", i.enabled},
                     {"ephemeral", true},
                     {"clusterName", "DEFAULT"},
                     {"serviceName", "DEFAULT_GROUP@@" + service},
                     {"metadata", nlohmann::json::object()}});
  }
  nlohmann::json body = {{"name", "DEFAULT_GROUP@@" + service},
                         {"groupName", "DEFAULT_GROUP"},
                         {"clusters", q["clusters"]},
                         {"cacheMillis", 10000},
                         {"hosts", hosts},
                         {"valid", true}};
  return {.status = 200,
          .headers = {{"Content-Type", "application/json"}},
          .body = body.dump(),
          .delay = delay_};
}

testsupport::HttpReply NacosSim::Change(const testsupport::HttpRequest& r, bool add) {
  auto q = ParseQuery(r.query);
  std::string service = ServiceOf(q["serviceName"]);
  std::lock_guard lock(mu_);
  if (failStatus_) return {.status = failStatus_, .body = "server is down"};
  if (q["ip"].empty() || q["port"].empty()) return {.status = 400, .body = "missing ip or port"};
  auto port = static_cast<std::uint16_t>(std::stoul(q["port"]));
  auto& list = services_[service];
  // Removing the same ip and port first makes a repeated registration replace the old entry
  // instead of adding a duplicate. Deregistering an instance that is not listed still answers ok.
  std::erase_if(list, [&](const SimInstance& i) { return i.ip == q["ip"] && i.port == port; });
  if (add) {
    // Only the exact text "false" clears healthy or enabled; an absent parameter reads as empty
    // and leaves the flag true.
    list.push_back({.ip = q["ip"],
                    .port = port,
                    .healthy = q["healthy"] != "false",
                    .enabled = q["enable"] != "false",
                    .weight = std::stod(q["weight"])});
  }
  return {.status = 200, .body = "ok"};
}

}  // namespace nacossim
