// The decoded length of a stored content, found without keeping its decoded
// bytes: listings report sizes at the cost of reading headers, not of decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavrin/thrift/error.h"

namespace pelkit::compress {

// The length that Decompress(type, stored, maxOut) would give, or its error.
// Forms that state their length (the raw types, Snappy's preamble, Zstandard
// frames with content sizes) are answered from that statement; zlib streams
// and Zstandard frames without sizes are decoded through a small scratch
// buffer and counted, damage and the cap failing as they would when decoded.
thrift::Result<size_t> DecodedLength(int32_t type, std::string_view stored, size_t maxOut);

}  // namespace pelkit::compress
