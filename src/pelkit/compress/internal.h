// Codec cores shared by the one-call functions and the stored-content layer.
// Not for use outside this package.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/thrift/error.h"

namespace pelkit::compress::internal {

thrift::Error OverLimit(const char* codec, size_t maxOut);

// zlib
size_t ZlibBound(size_t n) noexcept;
// Fails with `writerFailed` set when the level is refused or no state can be made.
thrift::Result<size_t> ZlibInto(std::string_view in, int level, std::span<char> out,
                                bool* writerFailed);
thrift::Result<size_t> UnZlibInto(std::string_view in, std::span<char> out);
thrift::Result<std::string> UnZlibGrow(std::string_view in, size_t maxOut, bool lenient);
// The decoded length of a zlib stream, decoded through a small scratch buffer.
thrift::Result<size_t> UnZlibCount(std::string_view in, size_t maxOut);

// Zstandard
size_t ZstdBound(size_t n) noexcept;
thrift::Result<size_t> ZstdInto(std::string_view in, std::span<char> out);
// The sum of the frames' content sizes; nothing when a frame has none or the
// input is not a sequence of frames.
std::optional<size_t> ZstdDecodedSize(std::string_view in) noexcept;
thrift::Result<size_t> UnZstdInto(std::string_view in, std::span<char> out);
thrift::Result<std::string> UnZstdStream(std::string_view in, size_t maxOut);
// The decoded length of Zstandard frames, decoded through a small scratch buffer.
thrift::Result<size_t> UnZstdCount(std::string_view in, size_t maxOut);

// Snappy
size_t SnappyBound(size_t n) noexcept;
size_t SnappyInto(std::string_view in, std::span<char> out) noexcept;
std::optional<size_t> SnappyDecodedSize(std::string_view in) noexcept;
thrift::Result<size_t> UnSnappyInto(std::string_view in, std::span<char> out);

}  // namespace pelkit::compress::internal
