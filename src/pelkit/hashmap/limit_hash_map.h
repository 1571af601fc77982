// A bounded map in independently locked segments. When a segment is full, a
// new key first drops that segment's oldest insertion (first in, first out:
// neither reading nor updating an entry refreshes it). Entries are identified
// by a 64-bit hash of the key alone, so two keys with equal hashes are one
// entry. Suited to caches where losing an entry is acceptable.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/thrift/error.h"

namespace pelkit::hashmap {

// FNV-1a 64 of the bytes.
uint64_t Fnv1a64(std::string_view bytes) noexcept;

// The key types a LimitHashMap accepts: integers (not bool), float, double and
// text. Any other key type is refused when the map type is instantiated, with
// "unsupported hashedKey type".
template <class K>
concept LimitKey = (std::integral<K> && !std::same_as<K, bool>) || std::same_as<K, double> ||
                   std::same_as<K, float> || std::same_as<K, std::string>;

// The 64-bit hash of a key: unsigned integers zero-extended, signed integers
// sign-extended, a double's bit pattern, a float's bit pattern once converted
// to double, and FNV-1a 64 of a text's bytes.
template <LimitKey K>
uint64_t HashKey(const K& key) noexcept {
  if constexpr (std::same_as<K, std::string>) {
    return Fnv1a64(key);
  } else if constexpr (std::same_as<K, double>) {
    return std::bit_cast<uint64_t>(key);
  } else if constexpr (std::same_as<K, float>) {
    return std::bit_cast<uint64_t>(static_cast<double>(key));
  } else if constexpr (std::is_signed_v<K>) {
    return static_cast<uint64_t>(static_cast<int64_t>(key));
  } else {
    return static_cast<uint64_t>(key);
  }
}

template <class K, class V>
class LimitHashMap {
  static_assert(LimitKey<K>, "unsupported hashedKey type");

 public:
  // Room for capacity / segments entries per segment (integer division; a
  // bound of 0 or less keeps each segment's most recent insertion). segments
  // must be at least 1 (NewLimitHashMapWithSegment checks it).
  LimitHashMap(int64_t capacity, int64_t segments)
      : segment_number_(segments < 1 ? 1 : segments),
        capacity_(capacity / segment_number_),
        segments_(static_cast<size_t>(segment_number_)) {}

  LimitHashMap(const LimitHashMap&) = delete;
  LimitHashMap& operator=(const LimitHashMap&) = delete;

  // Inserts or replaces. Returns the former value when the key's entry was
  // present (its place in the eviction order stays), nothing otherwise.
  std::optional<V> Put(const K& key, V value) {
    const uint64_t h = HashKey(key);
    Segment& s = SegmentOf(h);
    std::unique_lock<std::shared_mutex> lk(s.mu);
    if (auto it = s.cache.find(h); it != s.cache.end()) {
      std::optional<V> former(std::move(it->second->value));
      it->second->value = std::move(value);
      return former;
    }
    if (static_cast<int64_t>(s.order.size()) >= capacity_ && !s.order.empty()) {
      s.cache.erase(s.order.back().hashed_key);
      s.order.pop_back();
    }
    s.order.push_front(Entry{h, key, std::move(value)});
    s.cache.emplace(h, s.order.begin());
    return std::nullopt;
  }

  std::optional<V> Get(const K& key) const {
    const uint64_t h = HashKey(key);
    const Segment& s = SegmentOf(h);
    std::shared_lock<std::shared_mutex> lk(s.mu);
    auto it = s.cache.find(h);
    if (it == s.cache.end()) return std::nullopt;
    return it->second->value;
  }

  bool Contains(const K& key) const {
    const uint64_t h = HashKey(key);
    const Segment& s = SegmentOf(h);
    std::shared_lock<std::shared_mutex> lk(s.mu);
    return s.cache.count(h) != 0;
  }

  // Removes the key's entry when there is one.
  void Del(const K& key) {
    const uint64_t h = HashKey(key);
    Segment& s = SegmentOf(h);
    std::unique_lock<std::shared_mutex> lk(s.mu);
    auto it = s.cache.find(h);
    if (it == s.cache.end()) return;
    s.order.erase(it->second);
    s.cache.erase(it);
  }

  // Empties every segment, one at a time.
  void Clear() {
    for (Segment& s : segments_) {
      std::unique_lock<std::shared_mutex> lk(s.mu);
      s.cache.clear();
      s.order.clear();
    }
  }

  // The number of entries, summed segment by segment (not a snapshot).
  int64_t Len() const {
    int64_t n = 0;
    for (const Segment& s : segments_) {
      std::shared_lock<std::shared_mutex> lk(s.mu);
      n += static_cast<int64_t>(s.order.size());
    }
    return n;
  }

  // The bound of each segment.
  int64_t Capacity() const noexcept { return capacity_; }
  int64_t SegmentNumber() const noexcept { return segment_number_; }

 private:
  struct Entry {
    uint64_t hashed_key;
    K key;
    V value;
  };
  struct Segment {
    mutable std::shared_mutex mu;
    std::list<Entry> order;  // newest insertion at the front
    std::unordered_map<uint64_t, typename std::list<Entry>::iterator> cache;
  };

  Segment& SegmentOf(uint64_t h) { return segments_[h % static_cast<uint64_t>(segment_number_)]; }
  const Segment& SegmentOf(uint64_t h) const {
    return segments_[h % static_cast<uint64_t>(segment_number_)];
  }

  const int64_t segment_number_;
  const int64_t capacity_;
  std::vector<Segment> segments_;
};

// A new empty map with `segments` segments of capacity / segments entries each;
// fewer than 1 segment is refused.
template <class K, class V>
thrift::Result<std::unique_ptr<LimitHashMap<K, V>>> NewLimitHashMapWithSegment(int64_t capacity,
                                                                               int64_t segments) {
  if (segments < 1) return {nullptr, thrift::Error("segments must be at least 1")};
  return {std::make_unique<LimitHashMap<K, V>>(capacity, segments), {}};
}

// A new empty map of 64 segments.
template <class K, class V>
std::unique_ptr<LimitHashMap<K, V>> NewLimitHashMap(int64_t capacity) {
  return std::make_unique<LimitHashMap<K, V>>(capacity, 64);
}

}  // namespace pelkit::hashmap
