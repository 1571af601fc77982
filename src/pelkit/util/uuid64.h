// 64-bit unique ids: node and data-file ids, connection and WebSocket ids.
#pragma once

#include <cstdint>

namespace pelkit::util {

// The first half of a new pelkit::uuid::NewUUID as a signed big-endian integer
// (possibly negative).
int64_t UUID64();

}  // namespace pelkit::util
