// Big-endian integer packing: the byte order of every integer inside metadata
// keys and values, dump files and record headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelkit::util {

// Writes the low `n` bytes of `v`, most significant first, to `dst`.
inline void PutBigEndian(char* dst, uint64_t v, size_t n) noexcept {
  for (size_t i = n; i > 0; --i) {
    dst[i - 1] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

// Reads up to `n` bytes of `src` as one big-endian number. A shorter input is
// read as if zero bytes stood in front of it; bytes after the first `n` are ignored.
inline uint64_t GetBigEndian(std::string_view src, size_t n) noexcept {
  const size_t take = src.size() < n ? src.size() : n;
  uint64_t v = 0;
  for (size_t i = 0; i < take; ++i) v = (v << 8) | static_cast<unsigned char>(src[i]);
  return v;
}

inline void PutInt64(char* dst, int64_t v) noexcept { PutBigEndian(dst, static_cast<uint64_t>(v), 8); }
inline void PutInt32(char* dst, int32_t v) noexcept {
  PutBigEndian(dst, static_cast<uint32_t>(v), 4);
}
inline void PutInt16(char* dst, int16_t v) noexcept {
  PutBigEndian(dst, static_cast<uint16_t>(v), 2);
}

// 8, 4 or 2 bytes (short strings: no allocation).
inline std::string Int64ToBytes(int64_t v) {
  std::string s(8, '\0');
  PutInt64(s.data(), v);
  return s;
}
inline std::string Int32ToBytes(int32_t v) {
  std::string s(4, '\0');
  PutInt32(s.data(), v);
  return s;
}
inline std::string Int16ToBytes(int16_t v) {
  std::string s(2, '\0');
  PutInt16(s.data(), v);
  return s;
}

inline int64_t BytesToInt64(std::string_view b) noexcept {
  return static_cast<int64_t>(GetBigEndian(b, 8));
}
inline int32_t BytesToInt32(std::string_view b) noexcept {
  return static_cast<int32_t>(static_cast<uint32_t>(GetBigEndian(b, 4)));
}
inline int16_t BytesToInt16(std::string_view b) noexcept {
  return static_cast<int16_t>(static_cast<uint16_t>(GetBigEndian(b, 2)));
}

}  // namespace pelkit::util
