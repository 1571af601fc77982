// Bytes as hex text, for expected values and failure messages in tests.
#pragma once

#include <string>
#include <string_view>

namespace kivtest {

// Lower-case pairs run together ("121c00").
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Upper-case pairs separated by blanks ("12 1C 00").
inline std::string SpacedHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace kivtest
