// zlib at the default level for the key store file: a damaged tail is tolerated
// on reading, so that what precedes it can still be used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tavrin/thrift/error.h"

namespace pelkit::util {

// One complete zlib stream of `in`. When no compressor can be made, the input
// comes back unchanged with the error; when compressing fails, no bytes and the error.
thrift::Result<std::string> Zlib(std::string_view in);

// The inflated bytes. A missing or invalid header is an error; damage after it
// ends the output without an error (the bytes inflated before it are returned).
// More than `maxOut` decoded bytes is an error.
thrift::Result<std::string> UnZlib(std::string_view in, size_t maxOut);

}  // namespace pelkit::util
