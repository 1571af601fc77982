// The stored-content compression types: 1 Snappy, 2 Zstandard, 3 to 11 zlib at
// level type - 2; any other type stores the bytes as they are. The functions
// here let the storage engine compress straight into a record and decompress
// straight into an exactly-sized or caller-provided buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelkit/util/shared_bytes.h"
#include "tavrin/thrift/error.h"

namespace pelkit::compress {

inline constexpr int32_t kTypeSnappy = 1;
inline constexpr int32_t kTypeZstd = 2;
inline constexpr int32_t kTypeZlibFirst = 3;  // level 1
inline constexpr int32_t kTypeZlibLast = 11;  // level 9

// False for the types that store bytes as they are.
constexpr bool IsCompressed(int32_t type) noexcept { return type >= 1 && type <= 11; }

// The stored form of `in`. For an uncompressed type it is a copy of `in`; callers
// that can store `in` itself test IsCompressed first.
thrift::Result<std::string> Compress(int32_t type, std::string_view in);

// The largest stored form an input of `n` bytes can have under `type`.
size_t CompressBound(int32_t type, size_t n) noexcept;
// Writes the stored form of `in` into `out` (at least CompressBound bytes long
// guarantees room) and returns its length.
thrift::Result<size_t> CompressInto(int32_t type, std::string_view in, std::span<char> out);

// The decoded size when the stored form records it (uncompressed types, Snappy,
// Zstandard frames with content sizes); nothing otherwise or for damaged input.
std::optional<size_t> DecodedSize(int32_t type, std::string_view stored) noexcept;

// Decodes `stored` into `out` and returns the decoded length; fails when the
// decoded bytes do not fit.
thrift::Result<size_t> DecompressInto(int32_t type, std::string_view stored, std::span<char> out);

// The decoded bytes of `stored`. An uncompressed type gives `stored` itself (no
// copy); a known decoded size is allocated exactly once and decoded into.
thrift::Result<util::SharedBytes> Decompress(int32_t type, util::SharedBytes stored, size_t maxOut);

}  // namespace pelkit::compress
