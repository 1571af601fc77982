// The fast keyed in-process hash: lock stripes and route-cache slots. Its values
// differ between processes and are never stored.
#pragma once

#include <cstdint>
#include <string_view>

namespace pelkit::util {

// XXH3 keyed with a seed drawn once per process from the random source (never 0).
uint64_t Hash64(std::string_view data) noexcept;

// The process's seed of Hash64.
uint64_t HashSeed() noexcept;

}  // namespace pelkit::util
