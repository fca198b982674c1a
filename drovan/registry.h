// Where the client finds the instances of a service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovan/error.h"

namespace drovan {

struct ServiceInfo {
  std::string Key;   // Name "@" Addr
  std::string Name;  // service name
  std::string Addr;  // "ip:port"
  std::map<std::string, std::string> Meta;

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

enum class ServiceChangedType : std::uint8_t { kJoin = 0, kLeave = 1 };
// "JOIN", "LEAVE", else the decimal number.
std::string ToString(ServiceChangedType t);

struct ServiceInfoChanged {
  std::string Key;  // the service name
  std::vector<ServiceInfo> Value;
};

struct ServiceChanged {
  ServiceChangedType Type;
  ServiceInfoChanged Changed;
};

using OnChangeFunc = std::function<void(const std::vector<ServiceChanged>&)>;
using RangeFunc = std::function<bool(const ServiceInfo&)>;

// Arguments of the awaitable operations must outlive the awaited call.
class Registry {
 public:
  virtual ~Registry() = default;

  virtual boost::asio::awaitable<Status> Deregister(const ServiceInfo& instance) = 0;
  // One instance by address, or none.
  virtual std::optional<ServiceInfo> GetService(std::string_view serviceName,
                                                std::string_view serviceAddr) = 0;
  // The instances of a service (a copy; empty when unknown).
  virtual boost::asio::awaitable<std::vector<ServiceInfo>> GetServices(
      const std::string& serviceName) = 0;
  virtual void OnChange(OnChangeFunc callback) = 0;
  // Visits every known instance until visitor returns false.
  virtual boost::asio::awaitable<void> Range(const RangeFunc& visitor) = 0;
  virtual boost::asio::awaitable<Status> Register(const ServiceInfo& instance) = 0;
  virtual void Stop() = 0;
};

}  // namespace drovan
