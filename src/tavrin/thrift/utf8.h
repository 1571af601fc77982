// UTF-8 for the rune operations of the buffered transport and the memory
// buffer: decoding the first rune of some bytes, and encoding one.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace thrift::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;  // stands for bytes that are no rune
inline constexpr size_t kMaxBytes = 4;

// The first rune of `s` and its size in bytes: (kRuneError, 1) for an invalid
// or cut-off encoding (overlong forms and surrogates included), (kRuneError, 0)
// for no bytes at all.
std::pair<char32_t, size_t> Decode(std::string_view s) noexcept;

// Whether `s` begins with a whole encoding; an invalid one counts as whole, as
// it decodes to kRuneError.
bool FullRune(std::string_view s) noexcept;

// Writes the encoding of `r` (that of kRuneError for a surrogate or a value
// past U+10FFFF) to `out` and answers its size.
size_t Encode(char32_t r, char out[kMaxBytes]) noexcept;

}  // namespace thrift::utf8
