// Files made byte by byte for the hostile-input tests: well-formed headers that
// claim more pixels than their data holds, and files with many frames.
#pragma once

#include <cstdint>
#include <string>

#include "pelkit/util/bytes.h"
#include "pelkit/util/crc.h"

namespace pelkit::image::crafted {

using namespace std::string_literals;

using pelkit::util::Int16ToBytes;
using pelkit::util::Int32ToBytes;

inline std::string LE16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string LE32(uint32_t v) { return LE16(v) + LE16(v >> 16); }

inline std::string PngChunk(const std::string& type, const std::string& body) {
  return Int32ToBytes(static_cast<int32_t>(body.size())) + type + body +
         Int32ToBytes(static_cast<int32_t>(pelkit::util::CRC32(type + body)));
}

// A PNG whose header claims w x h RGB pixels, with almost no data.
inline std::string LyingPng(uint32_t w, uint32_t h) {
  return "\x89PNG\r\n\x1a\n"s + PngChunk("IHDR", Int32ToBytes(w) + Int32ToBytes(h) + "\x08\x02\x00\x00\x00"s) +
         PngChunk("IDAT", "\x78\x9c\x63\x00\x00\x00\x01\x00\x01"s) + PngChunk("IEND", "");
}

// One GIF image descriptor claiming w x h, with a few bytes of LZW data.
inline std::string LyingGifFrame(uint16_t w, uint16_t h) {
  return "\x2c"s + LE16(0) + LE16(0) + LE16(w) + LE16(h) + "\x00\x02\x02\x4c\x01\x00"s;
}

// A GIF whose screen and only frame claim w x h.
inline std::string LyingGif(uint16_t w, uint16_t h) {
  return "GIF89a"s + LE16(w) + LE16(h) + "\x80\x00\x00\x00\x00\x00\xff\xff\xff"s + LyingGifFrame(w, h) + "\x3b";
}

// `gif` (a whole file) with `n` frames claiming w x h added before its trailer.
inline std::string WithLyingGifFrames(std::string gif, int n, uint16_t w, uint16_t h) {
  gif.pop_back();  // the trailer
  for (int i = 0; i < n; ++i) gif += LyingGifFrame(w, h);
  return gif + "\x3b";
}

// A baseline JPEG whose frame header claims w x h, with no entropy-coded data.
inline std::string LyingJpeg(uint16_t w, uint16_t h) {
  const std::string dqt = "\xff\xdb"s + Int16ToBytes(67) + '\0' + std::string(64, '\1');
  const std::string sof = "\xff\xc0"s + Int16ToBytes(17) + '\x08' + Int16ToBytes(h) + Int16ToBytes(w) +
                          "\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00"s;
  const std::string sos = "\xff\xda"s + Int16ToBytes(12) + "\x03\x01\x00\x02\x00\x03\x00\x00\x3f\x00"s;
  return "\xff\xd8"s + dqt + sof + sos + std::string(16, '\0') + "\xff\xd9";
}

// A little-endian TIFF directory of a w x h grey page in one strip at `data`,
// followed by the offset of the next directory.
inline std::string TiffDirectory(uint32_t w, uint32_t h, uint32_t data, uint32_t next) {
  auto entry = [](uint16_t tag, uint16_t type, uint32_t value) {
    return LE16(tag) + LE16(type) + LE32(1) + (type == 3 ? LE16(value) + LE16(0) : LE32(value));
  };
  return LE16(9) + entry(256, 4, w) + entry(257, 4, h) + entry(258, 3, 8) + entry(259, 3, 1) + entry(262, 3, 1) +
         entry(273, 4, data) + entry(277, 3, 1) + entry(278, 4, h) + entry(279, 4, w * h) + LE32(next);
}
inline constexpr uint32_t kTiffDirectorySize = 2 + 9 * 12 + 4;

// A TIFF whose only page claims w x h, with 16 bytes of data.
inline std::string LyingTiff(uint32_t w, uint32_t h) {
  return "II*\0"s + LE32(8) + TiffDirectory(w, h, 8 + kTiffDirectorySize, 0) + std::string(16, '\0');
}

// `tiff` (a whole little-endian file whose first page is its last) with `n`
// pages claiming w x h chained after its first page.
inline std::string WithLyingTiffPages(std::string tiff, int n, uint32_t w, uint32_t h) {
  auto le32 = [&tiff](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(tiff[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(tiff[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(tiff[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(tiff[at + 3])) << 24;
  };
  const uint32_t first = le32(4);
  const uint32_t entries = static_cast<unsigned char>(tiff[first]) | static_cast<unsigned char>(tiff[first + 1]) << 8;
  const size_t nextAt = first + 2 + 12 * entries;
  const uint32_t data = static_cast<uint32_t>(tiff.size());
  tiff += std::string(16, '\0');
  tiff.replace(nextAt, 4, LE32(static_cast<uint32_t>(tiff.size())));
  for (int i = 0; i < n; ++i) {
    const uint32_t next = i + 1 < n ? static_cast<uint32_t>(tiff.size() + kTiffDirectorySize) : 0;
    tiff += TiffDirectory(w, h, data, next);
  }
  return tiff;
}

}  // namespace pelkit::image::crafted
