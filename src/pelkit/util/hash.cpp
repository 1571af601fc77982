// Hash64: XXH3 with a per-process random seed.
#include "pelkit/util/hash.h"

#include <chrono>

#include <sys/random.h>
#include <unistd.h>
#include <xxhash.h>

namespace pelkit::util {

namespace {

uint64_t DrawSeed() noexcept {
  uint64_t seed = 0;
  for (int tries = 0; seed == 0; ++tries) {
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed) || tries > 8) {
      // No random source: mix the clock and the process id instead.
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (static_cast<uint64_t>(getpid()) << 32) ^ 0x9E3779B97F4A7C15ull;
    }
  }
  return seed;
}

}  // namespace

uint64_t HashSeed() noexcept {
  static const uint64_t seed = DrawSeed();
  return seed;
}

uint64_t Hash64(std::string_view data) noexcept {
  return XXH3_64bits_withSeed(data.data(), data.size(), HashSeed());
}

}  // namespace pelkit::util
