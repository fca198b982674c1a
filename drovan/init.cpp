/*
 * Builds the client on a Nacos registry made from three configuration fields; if the registry
 * fails, no client is created.
 */
#include "drovan/init.h"

#include "drovan/registry/nacos/registry.h"

namespace drovan {

Result<std::shared_ptr<Client>> NewClientFromConfig(const configs::EntityDrovan& cfg) {
  auto reg = registry::nacos::NewRegistryWithDefaultConfig(cfg.Namespace, cfg.IP, cfg.Port);
  if (!reg) return Fail(reg.error());
  return NewClient({WithRegistry(*reg)});
}

}  // namespace drovan
