// Decoded lengths of stored contents: stated by the form, or counted through a
// scratch buffer that is overwritten as it goes.
#include "pelkit/compress/length.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <zlib.h>
#include <zstd.h>

#include "pelkit/compress/codec.h"
#include "pelkit/compress/internal.h"

namespace pelkit::compress {

namespace {

constexpr size_t kScratch = 64 << 10;

// Counts the bytes one zlib stream inflates to; bytes after the stream's end
// are ignored, as the decoder ignores them.
thrift::Result<size_t> CountZlib(std::string_view in, size_t maxOut) {
  thrift::Result<size_t> res;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    res.err = thrift::Error("zlib: cannot create inflater");
    return res;
  }
  auto scratch = std::make_unique_for_overwrite<Bytef[]>(kScratch);
  size_t inUsed = 0, total = 0;
  for (;;) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + inUsed));
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size() - inUsed, UINT_MAX));
    zs.next_out = scratch.get();
    zs.avail_out = static_cast<uInt>(kScratch);
    const uInt inBefore = zs.avail_in;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    inUsed += inBefore - zs.avail_in;
    total += kScratch - zs.avail_out;
    if (total > maxOut) {
      res.err = internal::OverLimit("zlib", maxOut);
      break;
    }
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      res.err = thrift::Error(std::string("zlib: ") + (zs.msg ? zs.msg : "corrupt data"));
      break;
    }
    if (inBefore == zs.avail_in && zs.avail_out == kScratch) {
      res.err = thrift::Error("zlib: unexpected end of data");
      break;
    }
  }
  inflateEnd(&zs);
  res.value = res.err ? 0 : total;
  return res;
}

// Counts the bytes a sequence of Zstandard frames decodes to.
thrift::Result<size_t> CountZstd(std::string_view in, size_t maxOut) {
  thrift::Result<size_t> res;
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (ds == nullptr) {
    res.err = thrift::Error("zstd: cannot create decoder");
    return res;
  }
  auto scratch = std::make_unique_for_overwrite<char[]>(kScratch);
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  size_t total = 0;
  for (;;) {
    ZSTD_outBuffer dst{scratch.get(), kScratch, 0};
    const size_t inBefore = src.pos;
    const size_t hint = ZSTD_decompressStream(ds, &dst, &src);
    if (ZSTD_isError(hint)) {
      res.err = thrift::Error(std::string("zstd: ") + ZSTD_getErrorName(hint));
      break;
    }
    total += dst.pos;
    if (total > maxOut) {
      res.err = internal::OverLimit("zstd", maxOut);
      break;
    }
    if (hint == 0 && src.pos == src.size) break;  // every frame decoded and flushed
    if (dst.pos == 0 && src.pos == inBefore) {
      res.err = thrift::Error("zstd: unexpected end of data");
      break;
    }
  }
  ZSTD_freeDStream(ds);
  res.value = res.err ? 0 : total;
  return res;
}

}  // namespace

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
  return type == kTypeZstd ? CountZstd(stored, maxOut) : CountZlib(stored, maxOut);
}

}  // namespace pelkit::compress
