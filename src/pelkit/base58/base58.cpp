// Base58 over 64-bit integers.
#include "pelkit/base58/base58.h"

#include <array>

namespace pelkit::base58 {

namespace {

// 58 characters plus the terminating NUL, which the static_assert counts as 59.
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
static_assert(sizeof kAlphabet == 59);

// Reverse lookup built at compile time: the digit value of each byte, with −1 for bytes outside
// the alphabet.
constexpr std::array<int8_t, 256> MakeDigits() {
  std::array<int8_t, 256> digits{};
  for (auto& d : digits) d = -1;
  for (int i = 0; i < 58; ++i) digits[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return digits;
}

constexpr std::array<int8_t, 256> kDigits = MakeDigits();

}  // namespace

std::string EncodeForInt64(int64_t v) {
  char buf[11];
  size_t pos = sizeof buf;
  // Digits come out least significant first and fill the buffer from the back; 11 suffice because
  // 58^11 exceeds 2^64. For example, 58 = 1·58 + 0 gives '1' then '2', read as "21".
  for (uint64_t u = static_cast<uint64_t>(v); u != 0; u /= 58) buf[--pos] = kAlphabet[u % 58];
  return std::string(buf + pos, sizeof buf - pos);
}

std::optional<int64_t> DecodeForInt64(std::string_view text) noexcept {
  uint64_t v = 0;
  for (unsigned char c : text) {
    const int d = kDigits[c];
    if (d < 0) return std::nullopt;
    // Overflow wraps modulo 2^64 without error.
    v = v * 58 + static_cast<uint64_t>(d);
  }
  return static_cast<int64_t>(v);
}

}  // namespace pelkit::base58
