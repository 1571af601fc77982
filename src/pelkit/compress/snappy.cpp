// The Snappy block format.
#include <string>

#include <snappy.h>

#include "pelkit/compress/compress.h"
#include "pelkit/compress/internal.h"

namespace pelkit::compress {

namespace internal {

// The worst-case block length for an input of `n` bytes; SnappyInto needs at least this much room.
size_t SnappyBound(size_t n) noexcept { return snappy::MaxCompressedLength(n); }

// RawCompress does no bounds check on `out`, so `out` must hold at least SnappyBound(in.size())
// bytes; the returned count is the block's length.
size_t SnappyInto(std::string_view in, std::span<char> out) noexcept {
  size_t n = 0;
  snappy::RawCompress(in.data(), in.size(), out.data(), &n);
  return n;
}

std::optional<size_t> SnappyDecodedSize(std::string_view in) noexcept {
  size_t n = 0;
  // Reads only the varint preamble, so a damaged body is not detected here but only by
  // RawUncompress.
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &n)) return std::nullopt;
  return n;
}

thrift::Result<size_t> UnSnappyInto(std::string_view in, std::span<char> out) {
  thrift::Result<size_t> res;
  const std::optional<size_t> n = SnappyDecodedSize(in);
  if (!n) {
    res.err = thrift::Error("snappy: corrupt input");
  } else if (*n > out.size()) {
    res.err = thrift::Error("snappy: output buffer too small");
  } else if (char none; !snappy::RawUncompress(in.data(), in.size(),
                                                out.data() ? out.data() : &none)) {
    res.err = thrift::Error("snappy: corrupt input");
  } else {
    res.value = *n;
  }
  return res;
}

}  // namespace internal

std::string Snappy(std::string_view in) {
  std::string out;
  snappy::Compress(in.data(), in.size(), &out);
  return out;
}

thrift::Result<std::string> UnSnappy(std::string_view in, size_t maxOut) {
  thrift::Result<std::string> res;
  const std::optional<size_t> n = internal::SnappyDecodedSize(in);
  if (n && *n > maxOut) {
    res.err = internal::OverLimit("snappy", maxOut);
    return res;
  }
  // An unreadable preamble sizes the buffer to 0, and UnSnappyInto then reports it as corrupt
  // input.
  res.value.resize(n.value_or(0));
  auto got = internal::UnSnappyInto(in, res.value);
  res.err = got.err;
  // On failure no partial bytes are returned.
  if (res.err) res.value.clear();
  return res;
}

}  // namespace pelkit::compress
