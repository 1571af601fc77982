// One-call byte codecs: zlib (RFC 1950), Zstandard frames and the Snappy block
// format. Each call is independent and may run on any number of threads.
//
// Decoders take `maxOut`, the largest decoded size the caller accepts: a header
// that announces more, or a stream that inflates past it, fails before the
// output is allocated or grows further.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tavrin/thrift/error.h"

namespace pelkit::compress {

// One complete zlib stream at the default level.
thrift::Result<std::string> Zlib(std::string_view in);
// One complete zlib stream at `level` (-1 default, 0 to 9); any other level gives
// the input unchanged and an error.
thrift::Result<std::string> ZlibLevel(std::string_view in, int level);
// The inflated bytes; any damage (bad header, corrupt data, a stream cut short,
// a wrong Adler-32) is an error with no bytes. Bytes after the stream's end are
// ignored.
thrift::Result<std::string> UnZlib(std::string_view in, size_t maxOut);
// Like UnZlib, but damage after a valid header ends the output without an error:
// the bytes inflated before it are returned.
thrift::Result<std::string> UnZlibPrefix(std::string_view in, size_t maxOut);

// One Zstandard frame (with its content size) at the library's default level.
thrift::Result<std::string> Zstd(std::string_view in);
// The decoded bytes of every frame in `in`: concatenated frames, skippable frames
// and frames without a content size are accepted. The empty input decodes to
// nothing.
thrift::Result<std::string> UnZstd(std::string_view in, size_t maxOut);

// The Snappy block encoding of `in`; never fails.
std::string Snappy(std::string_view in);
thrift::Result<std::string> UnSnappy(std::string_view in, size_t maxOut);

}  // namespace pelkit::compress
