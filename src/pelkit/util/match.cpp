// MatchString over RE2.
#include "pelkit/util/match.h"

#include <re2/re2.h>

namespace pelkit::util {

bool MatchString(std::string_view pattern, std::string_view text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  // The pattern is compiled on every call; with logging off, a bad pattern only leaves ok() false.
  const RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
  return re.ok() && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace pelkit::util
