// FNV-1a 64, the hash of the bounded map's text keys.
#include "pelkit/hashmap/limit_hash_map.h"

namespace pelkit::hashmap {

uint64_t Fnv1a64(std::string_view bytes) noexcept {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace pelkit::hashmap
