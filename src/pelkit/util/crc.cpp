// CRC-64 from liblzma, CRC-32 from zlib, CRC-8 through a 256-entry table.
#include "pelkit/util/crc.h"

#include <array>

#include <lzma.h>
#include <zlib.h>

namespace pelkit::util {

namespace {

// Builds the table at compile time: entry i is the CRC of the single byte i, made by shifting it
// left eight times and XORing in the polynomial 0x07 whenever the top bit shifts out.
constexpr std::array<uint8_t, 256> MakeCrc8Table() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint8_t c = static_cast<uint8_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 0x80) ? static_cast<uint8_t>((c << 1) ^ 0x07) : static_cast<uint8_t>(c << 1);
    }
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint8_t, 256> kCrc8Table = MakeCrc8Table();

}  // namespace

uint64_t CRC64(std::string_view data, uint64_t crc) noexcept {
  return lzma_crc64(reinterpret_cast<const uint8_t*>(data.data()), data.size(), crc);
}

uint32_t CRC32(std::string_view data, uint32_t crc) noexcept {
  return static_cast<uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

uint8_t CRC8(std::string_view data) noexcept {
  uint8_t crc = 0;
  // The register is eight bits wide and not reflected, so XORing the byte in and looking it up
  // replaces eight bit steps; empty data gives 0.
  for (unsigned char b : data) crc = kCrc8Table[crc ^ b];
  return crc;
}

}  // namespace pelkit::util
