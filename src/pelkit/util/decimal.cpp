// ParseInt64 over std::from_chars.
#include "pelkit/util/decimal.h"

#include <charconv>
#include <system_error>

namespace pelkit::util {

std::optional<int64_t> ParseInt64(std::string_view text, bool* overflow) noexcept {
  if (overflow) *overflow = false;
  // from_chars takes a '-' but no '+'; one sign at most.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check rejects trailing characters, so overflow is flagged only for texts made wholly
  // of digits; a lone "+" becomes empty here.
  if (end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    if (overflow) *overflow = true;
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace pelkit::util
