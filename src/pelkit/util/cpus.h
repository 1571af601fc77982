// The number of processors this process may run on.
#pragma once

namespace pelkit::util {

// The processors in the process's affinity set; where that cannot be read,
// the machine's logical processors. Never less than 1.
int UsableCpus() noexcept;

}  // namespace pelkit::util
