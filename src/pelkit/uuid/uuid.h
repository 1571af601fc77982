// 128-bit unique identifiers (version 4, RFC 4122 variant layout): a keyed hash
// of the process's identity and a sequence number in the first half, the
// sequence number itself in the second.
#pragma once

#include <array>
#include <cstdint>

namespace pelkit::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // Bytes 0 to 7 as a big-endian signed integer.
  int64_t Int64() const noexcept;
};

// A new identifier. Safe from any number of threads; never repeats the
// sequence half within one process.
UUID NewUUID();

}  // namespace pelkit::uuid
