/*
 * Accesses the header's metadata map; reading an absent key never inserts it, and writing an
 * existing one overwrites it.
 */
#include "drovan/message.h"

namespace drovan {

std::string GetMeta(const Header& h, const std::string& key) {
  auto it = h.metadata().find(key);
  return it == h.metadata().end() ? std::string() : it->second;
}

bool MetaIsExist(const Header& h, const std::string& key) { return h.metadata().contains(key); }

void SetMeta(Header& h, const std::string& key, const std::string& value) {
  (*h.mutable_metadata())[key] = value;
}

}  // namespace drovan
