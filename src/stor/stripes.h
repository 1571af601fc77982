// Holding several stripes of one lock set at once: taken in ascending order and
// released in reverse, so that any two holders of overlapping sets never wait
// for each other in a cycle. StripeLocks are the engine's two sets.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "pelkit/lock/numlock.h"

namespace stor {

class Stripes {
 public:
  // A few stripes (an operation's own) are held without allocating.
  Stripes(pelkit::lock::Numlock& set, std::initializer_list<int64_t> stripes) : set_(set) {
    if (stripes.size() <= kInline) {
      n_ = stripes.size();
      std::copy(stripes.begin(), stripes.end(), inline_.begin());
    } else {
      many_.assign(stripes.begin(), stripes.end());
    }
    lockAll();
  }
  Stripes(pelkit::lock::Numlock& set, std::vector<int64_t> stripes) : set_(set), many_(std::move(stripes)) {
    lockAll();
  }
  ~Stripes() {
    for (auto it = end(); it != begin();) set_.Unlock(*--it);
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
  static constexpr size_t kInline = 4;
  int64_t* begin() { return many_.empty() ? inline_.data() : many_.data(); }
  int64_t* end() { return begin() + (many_.empty() ? n_ : many_.size()); }
  // Sorts, drops repeats, and locks in ascending order.
  void lockAll() {
    std::sort(begin(), end());
    int64_t* last = std::unique(begin(), end());
    if (many_.empty()) {
      n_ = static_cast<size_t>(last - inline_.data());
    } else {
      many_.erase(many_.begin() + (last - many_.data()), many_.end());
    }
    for (int64_t* s = begin(); s != end(); ++s) set_.Lock(*s);
  }

  pelkit::lock::Numlock& set_;
  std::array<int64_t, kInline> inline_{};
  size_t n_ = 0;
  std::vector<int64_t> many_;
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
