// The stripe of a key.
#include "stor/stripes.h"

#include <string>

#include "pelkit/util/hash.h"

namespace stor {

int64_t StripeLocks::of(std::string_view key) {
  thread_local std::string tagged;
  tagged.assign(1, '\x02');
  tagged.append(key);
  return static_cast<int64_t>(pelkit::util::Hash64(tagged) % 512);
}

}  // namespace stor
