// Striped locks: construction of the stripe set.
#include "pelkit/lock/numlock.h"

namespace pelkit::lock {

Numlock::Numlock(int64_t n)
    : n_(n < 1 ? 1 : static_cast<uint64_t>(n)), stripes_(std::make_unique<Padded[]>(n_)) {}

}  // namespace pelkit::lock
