/*
 * Keeps a table of service instances in memory under two indexes: a list for each service name and
 * a single entry for each address. Changes take the lock exclusively and update both indexes,
 * while lookups share it and return copies that stay valid after later changes. The awaitable
 * methods do their work without suspending, and Register and Deregister report success without
 * touching the table.
 */
#include "drovan/default_registry.h"

#include <mutex>

namespace drovan {

std::string ToString(ServiceChangedType t) {
  switch (t) {
    case ServiceChangedType::kJoin:
      return "JOIN";
    case ServiceChangedType::kLeave:
      return "LEAVE";
  }
  // Reached only for a value outside the enumerators, which is shown as its number.
  return std::to_string(static_cast<unsigned>(t));
}

DefaultRegistry::DefaultRegistry(const std::vector<ServiceInfo>& instances) {
  for (const auto& i : instances) {
    if (i.Name.empty() || i.Addr.empty()) continue;
    ServiceInfo info = i;
    if (info.Key.empty()) info.Key = info.Name + "@" + info.Addr;
    // No lock is taken, since no other thread can have the object while it is being constructed.
    AddLocked(std::move(info));
  }
}

// The caller holds the write lock, except during construction. The address index gets its copy
// first because the move then empties info. Adding the same name and address twice leaves two list
// entries but one address entry, the newer.
void DefaultRegistry::AddLocked(ServiceInfo info) {
  servicesAddr_[info.Addr] = info;
  services_[info.Name].push_back(std::move(info));
}

void DefaultRegistry::AddService(const std::string& name, const std::string& addr,
                                 const std::map<std::string, std::string>& meta, std::string key) {
  if (name.empty() || addr.empty()) return;
  std::unique_lock lock(mu_);
  // An empty key becomes name "@" address, so "s" and "a" give "s@a".
  ServiceInfo info{key.empty() ? name + "@" + addr : std::move(key), name, addr, meta};
  AddLocked(info);
  if (onChange_) {
    onChange_({ServiceChanged{ServiceChangedType::kJoin, ServiceInfoChanged{name, {info}}}});
  }
}

void DefaultRegistry::DelServices(const std::string& name) {
  std::unique_lock lock(mu_);
  std::vector<ServiceInfo> removed;
  if (auto it = services_.find(name); it != services_.end()) {
    removed = std::move(it->second);
    services_.erase(it);
  }
  for (const auto& i : removed) servicesAddr_.erase(i.Addr);
  // The event goes out even for an unknown name, with an empty list.
  if (onChange_) {
    onChange_({ServiceChanged{ServiceChangedType::kLeave, ServiceInfoChanged{name, removed}}});
  }
}

// Instances are stored as given, so an empty Key is not filled in here.
void DefaultRegistry::SetServices(ServiceMap services) {
  std::unique_lock lock(mu_);
  services_ = std::move(services);
  servicesAddr_.clear();
  for (const auto& [name, list] : services_) {
    for (const auto& i : list) servicesAddr_[i.Addr] = i;
  }
}

// The name is ignored: an address is found whichever service it was registered for.
std::optional<ServiceInfo> DefaultRegistry::GetService(std::string_view,
                                                       std::string_view serviceAddr) {
  std::shared_lock lock(mu_);
  auto it = servicesAddr_.find(std::string(serviceAddr));
  if (it == servicesAddr_.end()) return std::nullopt;
  return it->second;
}

std::vector<ServiceInfo> DefaultRegistry::Services(const std::string& serviceName) const {
  std::shared_lock lock(mu_);
  auto it = services_.find(serviceName);
  return it == services_.end() ? std::vector<ServiceInfo>{} : it->second;
}

// The body starts only when awaited, so the string behind serviceName must live until then.
boost::asio::awaitable<std::vector<ServiceInfo>> DefaultRegistry::GetServices(
    const std::string& serviceName) {
  co_return Services(serviceName);
}

// Returning false ends the whole walk, not just the current service. The visitor runs under the
// shared lock, so it must not call anything that changes this registry.
void DefaultRegistry::Visit(const RangeFunc& visitor) const {
  std::shared_lock lock(mu_);
  for (const auto& [name, list] : services_) {
    for (const auto& i : list) {
      if (!visitor(i)) return;
    }
  }
}

boost::asio::awaitable<void> DefaultRegistry::Range(const RangeFunc& visitor) {
  Visit(visitor);
  co_return;
}

void DefaultRegistry::OnChange(OnChangeFunc callback) {
  std::unique_lock lock(mu_);
  onChange_ = std::move(callback);
}

// Empties the table without a leave event and keeps the callback, so later additions are still
// announced.
void DefaultRegistry::Stop() {
  std::unique_lock lock(mu_);
  services_.clear();
  servicesAddr_.clear();
}

boost::asio::awaitable<Status> DefaultRegistry::Register(const ServiceInfo&) { co_return Status{}; }
boost::asio::awaitable<Status> DefaultRegistry::Deregister(const ServiceInfo&) {
  co_return Status{};
}

}  // namespace drovan
