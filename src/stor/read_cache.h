// The read cache: a bounded least-recently-used map in front of the metadata
// store for the two lookups of the read path (path record, content record).
// Shards, each under its own mutex, keep readers of different keys apart. A load
// after a miss is kept only when no write touched its shard meanwhile, so a slow
// reader never puts back a value that a writer has just replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace stor {

// Capacity from the memory budget: (memlimit MiB - allocated bytes) / 128
// entries, within 1024 to 1048576; 1024 when the budget is already spent.
int64_t CacheCapacity(int64_t memlimitMB, uint64_t allocatedBytes);

// Where a content's record lies.
struct ContentLoc {
  std::string node;  // data file name
  int64_t offset = 0;
  int64_t size = 0;  // stored length
  int32_t compressType = 0;
};

// A cached value: a content fingerprint (for a path record) or a location (for a
// content record).
struct CacheValue {
  std::string content;
  std::shared_ptr<const ContentLoc> loc;
};

class ReadCache {
 public:
  ReadCache(int64_t capacity, size_t shards = 64);

  std::optional<CacheValue> Get(std::string_view key);
  // The cached value, or the loader's on a miss (kept when the loader answers one
  // and no write touched the shard while it ran).
  std::optional<CacheValue> GetOrLoad(std::string_view key,
                                      const std::function<std::optional<CacheValue>()>& loader);
  void Put(std::string_view key, CacheValue value);
  void Del(std::string_view key);

  int64_t Size() const;
  int64_t Capacity() const { return capacity_; }

 private:
  using Entries = std::list<std::pair<std::string, CacheValue>>;
  struct Shard {
    std::mutex mu;
    uint64_t epoch = 0;  // raised by every write
    Entries lru;         // most recent first
    std::unordered_map<std::string_view, Entries::iterator> index;  // sized for a full shard up front
  };
  Shard& shardOf(std::string_view key);
  // Puts the one entry of `fresh` (made before the lock was taken) in place;
  // what leaves the shard goes to `gone`, to be freed after the lock is released.
  void insertLocked(Shard& s, Entries& fresh, Entries& gone);

  int64_t capacity_;
  size_t perShard_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace stor
