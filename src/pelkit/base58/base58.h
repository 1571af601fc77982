// Base58 text of 64-bit integers in the Bitcoin alphabet: the names of data files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelkit::base58 {

// `v` taken as unsigned, most significant digit first, no leading zero digit
// ('1'); 0 gives the empty text. At most 11 characters.
std::string EncodeForInt64(int64_t v);

// The value of `text` (wrapping silently past 64 bits); nothing when a character
// is outside the alphabet. The empty text gives 0.
std::optional<int64_t> DecodeForInt64(std::string_view text) noexcept;

}  // namespace pelkit::base58
