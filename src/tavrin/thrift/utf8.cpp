// UTF-8 decoding and encoding.
#include "tavrin/thrift/utf8.h"

namespace thrift::utf8 {

namespace {

// What a leading byte announces: the encoding's size and the range of its
// second byte (the others are plain continuation bytes). Size 0: no leading byte.
struct Lead {
  size_t size;
  unsigned char lo, hi;
};

Lead leadOf(unsigned char b) noexcept {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
  return {0, 0, 0};
}

bool fits(unsigned char b, unsigned char lo, unsigned char hi) noexcept { return b >= lo && b <= hi; }

}  // namespace

std::pair<char32_t, size_t> Decode(std::string_view s) noexcept {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] < 0x80) return {p[0], 1};
  const Lead lead = leadOf(p[0]);
  if (lead.size == 0 || s.size() < lead.size || !fits(p[1], lead.lo, lead.hi)) return {kRuneError, 1};
  char32_t r = p[0] & (0x7F >> lead.size);
  for (size_t i = 1; i < lead.size; ++i) {
    if (i > 1 && !fits(p[i], 0x80, 0xBF)) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, lead.size};
}

bool FullRune(std::string_view s) noexcept {
  if (s.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const Lead lead = leadOf(p[0]);
  if (p[0] < 0x80 || lead.size == 0 || s.size() >= lead.size) return true;
  // Cut off: whole only when what is there is already invalid.
  if (s.size() > 1 && !fits(p[1], lead.lo, lead.hi)) return true;
  return s.size() > 2 && !fits(p[2], 0x80, 0xBF);
}

size_t Encode(char32_t r, char out[kMaxBytes]) noexcept {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

}  // namespace thrift::utf8
