// Concurrent hash maps for keys written once and read many times: `Map`, and
// `MapL`, which also keeps an exact entry count.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pelkit::hashmap {

// Hashing and equality used by default. Text keys accept any text for lookup
// (std::string_view, string literals) without building a std::string.
template <class K>
struct DefaultHash : std::hash<K> {};
template <>
struct DefaultHash<std::string> {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class K>
struct DefaultEq : std::equal_to<K> {};
template <>
struct DefaultEq<std::string> : std::equal_to<> {};

// The map behind `Map` and `MapL`: the entries are spread over a fixed number of
// shards by key hash, each shard a hash table under its own reader-writer lock,
// so that operations on different keys rarely meet and reads of one key share
// their shard's lock without excluding each other.
//
// Concurrency: every operation may be called by any number of threads at once.
// Put and Del are each one atomic step on their key. Range holds no lock while
// the visitor runs: it copies one shard's entries under the shard's read lock,
// then visits the copies. An entry present for the whole walk is visited
// exactly once; an entry added, replaced or removed during the walk may or may
// not be visited (a removed one possibly with its old value); no key is visited
// twice. The visitor may call any operation of the same map, Del of the visited
// key included.
//
// Values are stored by copy (a pointer stays a pointer; the map does not own
// what it points to). A default-constructed map is empty and ready for use.
template <class K, class V, bool kCounted, class Hash = DefaultHash<K>, class Eq = DefaultEq<K>>
class BasicMap {
  static constexpr bool kTransparent =
      requires { typename Hash::is_transparent; typename Eq::is_transparent; };

 public:
  BasicMap() = default;
  BasicMap(const BasicMap&) = delete;
  BasicMap& operator=(const BasicMap&) = delete;

  // Stores the value under the key in one atomic swap. Returns the former value
  // and true when the key was present, otherwise an empty value and false.
  std::pair<V, bool> Put(K key, V value) {
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    auto [it, inserted] = s.table.try_emplace(std::move(key), std::move(value));
    if (inserted) {
      if constexpr (kCounted) len_.fetch_add(1, std::memory_order_relaxed);
      return {V{}, false};
    }
    std::swap(it->second, value);
    return {std::move(value), true};
  }

  // The stored value and true, or an empty value and false.
  std::pair<V, bool> Get(const K& key) const { return GetIn(key); }
  template <class Q>
    requires(kTransparent && !std::same_as<Q, K>)
  std::pair<V, bool> Get(const Q& key) const {
    return GetIn(key);
  }

  bool Has(const K& key) const { return HasIn(key); }
  template <class Q>
    requires(kTransparent && !std::same_as<Q, K>)
  bool Has(const Q& key) const {
    return HasIn(key);
  }

  // Removes the key in one atomic step; true when an entry was removed.
  bool Del(const K& key) { return DelIn(key); }
  template <class Q>
    requires(kTransparent && !std::same_as<Q, K>)
  bool Del(const Q& key) {
    return DelIn(key);
  }

  // Calls visitor(key, value) for the entries in no defined order until it
  // returns false (see the class comment for what a walk sees).
  template <class F>
    requires std::predicate<F&, const K&, const V&>
  void Range(F&& visitor) const {
    std::vector<std::pair<K, V>> copies;
    for (const Shard& s : shards_) {
      copies.clear();
      {
        std::shared_lock lock(s.mu);
        copies.assign(s.table.begin(), s.table.end());
      }
      for (const auto& [k, v] : copies) {
        if (!visitor(k, v)) return;
      }
    }
  }

  // The number of entries. It is exact whenever no Put or Del is under way;
  // while one is, it may be one step behind. Never negative.
  int64_t Len() const
    requires kCounted
  {
    return len_.load(std::memory_order_relaxed);
  }

 private:
  static constexpr size_t kShardBits = 5;

  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash, Eq> table;
  };

  template <class Q>
  Shard& ShardFor(const Q& key) const {
    // Fibonacci hashing: the high bits of the product mix every bit of the hash,
    // so keys that differ only in high bits (or only in low ones) still spread.
    uint64_t h = static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    return shards_[h >> (64 - kShardBits)];
  }

  template <class Q>
  std::pair<V, bool> GetIn(const Q& key) const {
    const Shard& s = ShardFor(key);
    std::shared_lock lock(s.mu);
    auto it = s.table.find(key);
    if (it == s.table.end()) return {V{}, false};
    return {it->second, true};
  }

  template <class Q>
  bool HasIn(const Q& key) const {
    const Shard& s = ShardFor(key);
    std::shared_lock lock(s.mu);
    return s.table.find(key) != s.table.end();
  }

  template <class Q>
  bool DelIn(const Q& key) {
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    auto it = s.table.find(key);
    if (it == s.table.end()) return false;
    s.table.erase(it);
    // Counted under the shard lock, so a Del never uncounts an entry before
    // the Put that made it has counted it.
    if constexpr (kCounted) len_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }

  mutable Shard shards_[size_t{1} << kShardBits];
  std::atomic<int64_t> len_{0};  // used by MapL only
};

template <class K, class V, class Hash = DefaultHash<K>, class Eq = DefaultEq<K>>
using Map = BasicMap<K, V, false, Hash, Eq>;

// Map with an exact entry count (`Len`).
template <class K, class V, class Hash = DefaultHash<K>, class Eq = DefaultEq<K>>
using MapL = BasicMap<K, V, true, Hash, Eq>;

template <class K, class V, class Hash = DefaultHash<K>, class Eq = DefaultEq<K>>
Map<K, V, Hash, Eq> NewMap() {
  return Map<K, V, Hash, Eq>();
}

template <class K, class V, class Hash = DefaultHash<K>, class Eq = DefaultEq<K>>
MapL<K, V, Hash, Eq> NewMapL() {
  return MapL<K, V, Hash, Eq>();
}

}  // namespace pelkit::hashmap
