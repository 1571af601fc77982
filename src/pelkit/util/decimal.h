// Signed decimal integers read from whole texts: option values, environment
// variables, pid files and stored ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelkit::util {

// The value of `text` when the whole text is one signed decimal integer: an
// optional '+' or '-', then one or more digits, and nothing else (no blank, no
// newline). Nothing otherwise, and nothing for a value outside the signed
// 64-bit range, which also sets *overflow when `overflow` is given.
std::optional<int64_t> ParseInt64(std::string_view text, bool* overflow = nullptr) noexcept;

}  // namespace pelkit::util
