// UUID64 over the identifier generator.
#include "pelkit/util/uuid64.h"

#include "pelkit/uuid/uuid.h"

namespace pelkit::util {

int64_t UUID64() { return uuid::NewUUID().Int64(); }

}  // namespace pelkit::util
