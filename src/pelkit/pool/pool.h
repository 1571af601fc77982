// A concurrent pool of reusable objects: a taken object is reset, a returned
// object is kept for reuse or dropped when enough are kept already.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pelkit::pool {

// A small number that stays the same for the calling thread; it spreads the
// threads of a process over the shards of every pool.
size_t ThreadSlot() noexcept;

template <class T>
class Pool {
 public:
  using Ptr = std::unique_ptr<T>;
  using Maker = std::function<Ptr()>;
  using Resetter = std::function<void(T&)>;

  // `make` builds a new object when none is free (a null `make` uses `new T()`);
  // `reset`, when given, is applied to every object that Get hands out.
  // At most `max_kept` returned objects are kept in all.
  explicit Pool(Maker make = nullptr, Resetter reset = nullptr, size_t max_kept = 1024)
      : make_(std::move(make)), reset_(std::move(reset)),
        per_shard_(max_kept / kShards == 0 ? 1 : max_kept / kShards) {}

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes a free object, or makes one when none is free, and resets it.
  Ptr Get() {
    const size_t home = ThreadSlot() % kShards;
    Ptr obj = Take(shards_[home], /*wait=*/true);
    // Objects often come back on another thread (a writer takes, a drainer
    // returns): look into the other shards before making a new one.
    for (size_t i = 1; !obj && i < kShards; ++i) obj = Take(shards_[(home + i) % kShards], false);
    if (!obj) obj = make_ ? make_() : std::make_unique<T>();
    if (obj && reset_) reset_(*obj);
    return obj;
  }

  // Returns the caller's object and clears the caller's reference. False (and
  // nothing changes) when the caller holds no object.
  bool Put(Ptr& obj) {
    if (!obj) return false;
    Shard& s = shards_[ThreadSlot() % kShards];
    Ptr mine = std::move(obj);
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.free.size() < per_shard_) s.free.push_back(std::move(mine));
    return true;  // an object not kept is destroyed as `mine` leaves scope
  }

 private:
  static constexpr size_t kShards = 8;
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<Ptr> free;
  };

  static Ptr Take(Shard& s, bool wait) {
    std::unique_lock<std::mutex> lk(s.mu, std::defer_lock);
    if (wait) {
      lk.lock();
    } else if (!lk.try_lock()) {
      return nullptr;
    }
    if (s.free.empty()) return nullptr;
    Ptr obj = std::move(s.free.back());
    s.free.pop_back();
    return obj;
  }

  Maker make_;
  Resetter reset_;
  size_t per_shard_;
  Shard shards_[kShards];
};

// A pool with this constructor and reset operation (either may be null).
template <class T>
Pool<T> NewPool(typename Pool<T>::Maker make, typename Pool<T>::Resetter reset) {
  return Pool<T>(std::move(make), std::move(reset));
}

}  // namespace pelkit::pool
