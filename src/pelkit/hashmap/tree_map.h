// An ordered map for many threads: an in-memory B-tree under one
// writer-preferring reader-writer lock, walked in ascending or descending order.
#pragma once

#include <concepts>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "absl/container/btree_map.h"
#include "pelkit/lock/rwmutex.h"

namespace pelkit::hashmap {

// Keys are ordered by `Less` (signed order for integer keys, so -1 comes
// before 0); the map holds at most one entry per key. Values are stored by copy.
//
// Concurrency: Get, Ascend and Descend may run in any number of threads at
// once; Put and Del exclude everything else. A waiting Put or Del goes before
// readers that arrive after it.
//
// Ascend and Descend hold the read lock for the whole walk, across every call
// of the visitor, so the visitor sees a map that does not change. The visitor
// may do slow work but must not call any operation of the same map: Put or Del
// would wait forever for the walk's own read lock, and a second read request
// waits forever once another thread's writer is queued. To change the map
// from a walk, collect the keys and change it after the walk returns.
// A visitor that throws releases the lock on its way out.
template <class K, class V, class Less = std::less<K>>
class TreeMap {
 public:
  TreeMap() = default;
  TreeMap(const TreeMap&) = delete;
  TreeMap& operator=(const TreeMap&) = delete;

  // Inserts the entry or replaces the value of the entry with this key (its
  // place in the order stays). Returns the former value and true, or an
  // empty value and false when the key was new.
  std::pair<V, bool> Put(const K& key, V value) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = tree_.try_emplace(key, std::move(value));
    if (inserted) return {V{}, false};
    std::swap(it->second, value);
    return {std::move(value), true};
  }

  // The value stored under the key and true, or an empty value and false.
  std::pair<V, bool> Get(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = tree_.find(key);
    if (it == tree_.end()) return {V{}, false};
    return {it->second, true};
  }

  // Removes the entry with this key; nothing happens when there is none.
  void Del(const K& key) {
    std::unique_lock lock(mu_);
    tree_.erase(key);
  }

  // Calls visitor(key, value) in ascending key order until it returns false.
  template <class F>
    requires std::predicate<F&, const K&, const V&>
  void Ascend(F&& visitor) const {
    std::shared_lock lock(mu_);
    for (auto it = tree_.begin(); it != tree_.end(); ++it) {
      if (!visitor(it->first, it->second)) return;
    }
  }

  // Calls visitor(key, value) in descending key order until it returns false.
  template <class F>
    requires std::predicate<F&, const K&, const V&>
  void Descend(F&& visitor) const {
    std::shared_lock lock(mu_);
    for (auto it = tree_.rbegin(); it != tree_.rend(); ++it) {
      if (!visitor(it->first, it->second)) return;
    }
  }

 private:
  absl::btree_map<K, V, Less> tree_;
  mutable lock::RWMutex mu_;
};

// An empty map, ready for use.
template <class K, class V, class Less = std::less<K>>
TreeMap<K, V, Less> NewTreeMap() {
  return TreeMap<K, V, Less>();
}

}  // namespace pelkit::hashmap
