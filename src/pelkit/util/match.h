// Regular-expression test (RE2 syntax, linear time).
#pragma once

#include <string_view>

namespace pelkit::util {

// True when `pattern` matches somewhere in `text`; false when it does not or
// when the pattern does not compile.
bool MatchString(std::string_view pattern, std::string_view text);

}  // namespace pelkit::util
