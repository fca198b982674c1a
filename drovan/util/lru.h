// A bounded least-recently-used map; locks itself.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace drovan::util {

// The list runs from most to least recently used and the index maps each key to its list node;
// both change together under the one mutex.
template <class K, class V>
class Lru {
 public:
  // At least 1, so that Add never evicts the entry it has just put in.
  explicit Lru(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // splice relinks the node in place, so the iterator held in the index stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void Add(const K& key, V value) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_[key] = order_.begin();
    if (order_.size() > capacity_) {
      // The index entry goes first, because its key is read from the node that pop_back destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::pair<K, V>> order_;
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace drovan::util
