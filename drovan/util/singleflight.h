// One creation per key: concurrent callers of Get for a key that is being created
// wait for that one creation instead of starting their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "drovan/error.h"
#include "drovan/util/latch.h"

namespace drovan::util {

inline constexpr std::string_view kErrValueException = "value exception";

// V: a pointer-like value; an empty V means "no value".
template <class V>
class Group {
 public:
  using Creator = std::function<boost::asio::awaitable<Result<V>>()>;
  using Checker = std::function<bool(const V&)>;

  explicit Group(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // A cached value is used only while checker accepts it.
  void WithChecker(Checker checker) { checker_ = std::move(checker); }

  boost::asio::awaitable<Result<V>> Get(const std::string& key, const Creator& creator) {
    if (auto e = Find(key)) {
      V v = co_await Wait(e);
      if (v && (!checker_ || checker_(v))) co_return v;
      Erase(key, e);
    }
    auto mine = std::make_shared<Entry>(ex_);
    std::shared_ptr<Entry> other;
    {
      std::lock_guard lock(mu_);
      auto [it, inserted] = m_.try_emplace(key, mine);
      if (!inserted) other = it->second;
    }
    if (other) {
      V v = co_await Wait(other);
      if (v) co_return v;
      co_return Fail(std::string(kErrValueException));
    }
    Result<V> made = co_await creator();
    if (!made || !*made) {
      Erase(key, mine);
      Release(*mine, V{});
      if (!made) co_return Fail(made.error());
      co_return Fail(std::string(kErrValueException));
    }
    Release(*mine, *made);
    co_return *made;
  }

  // Removes the key whatever it holds.
  void Delete(const std::string& key) {
    std::lock_guard lock(mu_);
    m_.erase(key);
  }

 private:
  struct Entry {
    explicit Entry(const boost::asio::any_io_executor& ex) : latch(ex) {}
    Latch latch;
    V value{};
  };

  std::shared_ptr<Entry> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
  }
  void Erase(const std::string& key, const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(mu_);
    auto it = m_.find(key);
    if (it != m_.end() && it->second == e) m_.erase(it);
  }
  static void Release(Entry& e, V v) {
    e.value = std::move(v);
    e.latch.Release();
  }
  static boost::asio::awaitable<V> Wait(std::shared_ptr<Entry> e) {
    co_await e->latch.Wait();
    co_return e->value;
  }

  boost::asio::any_io_executor ex_;
  Checker checker_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> m_;
};

}  // namespace drovan::util
