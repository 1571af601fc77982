// Holding several stripes of one lock set at once: taken in ascending order and
// released in reverse, so that any two holders of overlapping sets never wait
// for each other in a cycle. StripeLocks are the engine's two sets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "pelkit/lock/numlock.h"

namespace stor {

class Stripes {
 public:
  Stripes(pelkit::lock::Numlock& set, std::initializer_list<int64_t> stripes)
      : Stripes(set, std::vector<int64_t>(stripes)) {}
  Stripes(pelkit::lock::Numlock& set, std::vector<int64_t> stripes) : set_(set), held_(std::move(stripes)) {
    std::sort(held_.begin(), held_.end());
    held_.erase(std::unique(held_.begin(), held_.end()), held_.end());
    for (int64_t s : held_) set_.Lock(s);
  }
  ~Stripes() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) set_.Unlock(*it);
  }
  Stripes(const Stripes&) = delete;
  Stripes& operator=(const Stripes&) = delete;

  // Every stripe of the set.
  static std::vector<int64_t> All(const pelkit::lock::Numlock& set) {
    std::vector<int64_t> all(static_cast<size_t>(set.Size()));
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int64_t>(i);
    return all;
  }

 private:
  pelkit::lock::Numlock& set_;
  std::vector<int64_t> held_;
};

// The engine's two sets of 512 stripes. An operation that changes a path takes
// the path stripes of the paths it touches, then the content stripes of every
// content whose record it changes, and holds them until its write is in the
// store. A key's stripe is Hash64(0x02 + key) mod 512.
struct StripeLocks {
  pelkit::lock::Numlock paths{512};
  pelkit::lock::Numlock contents{512};

  static int64_t of(std::string_view key);
};

}  // namespace stor
