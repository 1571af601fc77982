// Decoded lengths of stored contents: stated by the form, or counted by the
// codecs' own decoders through a scratch buffer.
#include "pelkit/compress/length.h"

#include "pelkit/compress/codec.h"
#include "pelkit/compress/internal.h"

namespace pelkit::compress {

thrift::Result<size_t> DecodedLength(int32_t type, std::string_view stored, size_t maxOut) {
  thrift::Result<size_t> res;
  if (!IsCompressed(type)) {
    res.value = stored.size();  // stored as they are; the cap is for decoders
    return res;
  }
  if (const std::optional<size_t> size = DecodedSize(type, stored)) {
    if (*size > maxOut) res.err = internal::OverLimit(type == kTypeSnappy ? "snappy" : "zstd", maxOut);
    res.value = res.err ? 0 : *size;
    return res;
  }
  if (type == kTypeSnappy) {
    res.err = thrift::Error("snappy: corrupt input");
    return res;
  }
  return type == kTypeZstd ? internal::UnZstdCount(stored, maxOut) : internal::UnZlibCount(stored, maxOut);
}

}  // namespace pelkit::compress
