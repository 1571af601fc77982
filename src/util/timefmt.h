// Timestamps as the console's file list shows them.
#pragma once

#include <cstdint>
#include <string>

namespace util {

// `t` nanoseconds since 1970-01-01 UTC as local time "YYYY-MM-DD hh:mm:ss".
std::string TimestrampFormat(int64_t t);

}  // namespace util
