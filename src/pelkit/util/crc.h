// Checksums: CRC-64/XZ (content and path fingerprints), CRC-32/ISO-HDLC (cookie
// names) and CRC-8/SMBUS (the node-id check byte).
#pragma once

#include <cstdint>
#include <string_view>

namespace pelkit::util {

// CRC-64/XZ. Pass the previous result as `crc` to continue over more bytes.
uint64_t CRC64(std::string_view data, uint64_t crc = 0) noexcept;

// CRC-32 with the IEEE polynomial. Continues from `crc` like CRC64.
uint32_t CRC32(std::string_view data, uint32_t crc = 0) noexcept;

// CRC-8/SMBUS: polynomial 0x07, initial value 0, not reflected, no final XOR.
uint8_t CRC8(std::string_view data) noexcept;

}  // namespace pelkit::util
