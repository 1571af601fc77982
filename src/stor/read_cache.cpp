// The bounded, sharded LRU read cache.
#include "stor/read_cache.h"

#include <algorithm>

#include "pelkit/util/hash.h"

namespace stor {

// Example: 512 MiB with 256 MiB allocated gives 268435456 / 128 = 2097152, clamped down to
// 1048576.
int64_t CacheCapacity(int64_t memlimitMB, uint64_t allocatedBytes) {
  constexpr int64_t kMin = 1024, kMax = 1048576;
  if (memlimitMB <= 0) return kMin;
  uint64_t budget = static_cast<uint64_t>(memlimitMB) << 20;
  if (allocatedBytes >= budget) return kMin;
  int64_t n = static_cast<int64_t>((budget - allocatedBytes) / 128);
  return std::clamp(n, kMin, kMax);
}

ReadCache::ReadCache(int64_t capacity, size_t shards)
    : capacity_(std::max<int64_t>(capacity, 1)) {
  // Clamping to capacity_ keeps perShard_ at least 1. Integer division can leave a total below
  // capacity_: 1000 over 64 shards holds 64 × 15 = 960 entries.
  shards = std::clamp<size_t>(shards, 1, static_cast<size_t>(capacity_));
  perShard_ = static_cast<size_t>(capacity_) / shards;
  for (size_t i = 0; i < shards; ++i) {
    shards_.push_back(std::make_unique<Shard>());
    // A growing index would rehash the whole shard under its lock.
    shards_.back()->index.reserve(perShard_ + 1);
  }
}

ReadCache::Shard& ReadCache::shardOf(std::string_view key) {
  return *shards_[pelkit::util::Hash64(key) % shards_.size()];
}

std::optional<CacheValue> ReadCache::Get(std::string_view key) {
  Shard& s = shardOf(key);
  std::lock_guard lock(s.mu);
  // Index keys are views of the strings inside the list nodes. They stay valid because splice
  // moves nodes without copying them.
  auto it = s.index.find(key);
  if (it == s.index.end()) return std::nullopt;
  s.lru.splice(s.lru.begin(), s.lru, it->second);
  return it->second->second;
}

std::optional<CacheValue> ReadCache::GetOrLoad(std::string_view key,
                                               const std::function<std::optional<CacheValue>()>& loader) {
  Shard& s = shardOf(key);
  uint64_t epoch;
  {
    std::lock_guard lock(s.mu);
    auto it = s.index.find(key);
    if (it != s.index.end()) {
      s.lru.splice(s.lru.begin(), s.lru, it->second);
      return it->second->second;
    }
    // The epoch is taken under the lock before the loader runs. The loader itself runs unlocked so
    // that a slow load does not hold up the shard.
    epoch = s.epoch;
  }
  std::optional<CacheValue> v = loader();
  if (v) {
    Entries fresh, gone;  // allocated and freed outside the lock
    fresh.emplace_front(std::string(key), *v);
    std::lock_guard lock(s.mu);
    // Any Put or Del in the shard meanwhile, even for another key, discards this load. The loaded
    // value is still returned.
    if (s.epoch == epoch) insertLocked(s, fresh, gone);
  }
  return v;
}

void ReadCache::Put(std::string_view key, CacheValue value) {
  Shard& s = shardOf(key);
  Entries fresh, gone;
  fresh.emplace_front(std::string(key), std::move(value));
  std::lock_guard lock(s.mu);
  // Raising the epoch makes loads already under way in this shard drop their results.
  ++s.epoch;
  insertLocked(s, fresh, gone);
}

void ReadCache::Del(std::string_view key) {
  Shard& s = shardOf(key);
  Entries gone;
  std::lock_guard lock(s.mu);
  ++s.epoch;
  auto it = s.index.find(key);
  if (it == s.index.end()) return;
  auto node = it->second;
  s.index.erase(it);
  // gone is declared before the lock, so the node is freed after the mutex is released.
  gone.splice(gone.end(), s.lru, node);
}

void ReadCache::insertLocked(Shard& s, Entries& fresh, Entries& gone) {
  auto it = s.index.find(fresh.front().first);
  if (it != s.index.end()) {
    // For a key already present, the old value moves into `fresh` and is freed outside the lock.
    // The index keeps pointing at the existing node's key.
    std::swap(it->second->second, fresh.front().second);
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return;
  }
  s.lru.splice(s.lru.begin(), fresh);
  s.index.emplace(s.lru.front().first, s.lru.begin());
  // Evicts from the back, the least recently used entry.
  while (s.lru.size() > perShard_) {
    s.index.erase(s.lru.back().first);
    gone.splice(gone.end(), s.lru, std::prev(s.lru.end()));
  }
}

// Shards are locked one at a time, so concurrent writes can make the total mix earlier and later
// states.
int64_t ReadCache::Size() const {
  int64_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lock(s->mu);
    n += static_cast<int64_t>(s->lru.size());
  }
  return n;
}

}  // namespace stor
