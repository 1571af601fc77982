// The stored-content compression types over the codecs.
#include "pelkit/compress/codec.h"

#include <cstring>
#include <memory>

#include "pelkit/compress/compress.h"
#include "pelkit/compress/internal.h"

namespace pelkit::compress {

namespace internal {

// The message names the codec and the limit, as in "zstd: decoded size exceeds the limit of
// 1048576 bytes".
thrift::Error OverLimit(const char* codec, size_t maxOut) {
  return thrift::Error(std::string(codec) + ": decoded size exceeds the limit of " +
                       std::to_string(maxOut) + " bytes");
}

}  // namespace internal

namespace {

// A range of type codes selects zlib, and the compression level passed to zlib is the type minus
// 2.
bool IsZlib(int32_t type) { return type >= kTypeZlibFirst && type <= kTypeZlibLast; }

}  // namespace

// Worst-case output size for the type; any other type is a plain copy, so its bound is n.
size_t CompressBound(int32_t type, size_t n) noexcept {
  if (type == kTypeSnappy) return internal::SnappyBound(n);
  if (type == kTypeZstd) return internal::ZstdBound(n);
  if (IsZlib(type)) return internal::ZlibBound(n);
  return n;
}

// Snappy checks its room before encoding, while zstd and zlib report lack of room themselves. Any
// other type copies and needs out to be at least as long as in; empty input copies nothing and
// returns 0.
thrift::Result<size_t> CompressInto(int32_t type, std::string_view in, std::span<char> out) {
  thrift::Result<size_t> res;
  if (type == kTypeSnappy) {
    // The Snappy encoder needs its full bound of room.
    if (out.size() < internal::SnappyBound(in.size())) {
      res.err = thrift::Error("snappy: output buffer too small");
    } else {
      res.value = internal::SnappyInto(in, out);
    }
    return res;
  }
  if (type == kTypeZstd) return internal::ZstdInto(in, out);
  if (IsZlib(type)) {
    bool writerFailed = false;
    return internal::ZlibInto(in, type - 2, out, &writerFailed);
  }
  if (in.size() > out.size()) {
    res.err = thrift::Error("compress: output buffer too small");
  } else {
    if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
    res.value = in.size();
  }
  return res;
}

// Any type that is not Snappy, zstd or zlib returns a plain copy of the input.
thrift::Result<std::string> Compress(int32_t type, std::string_view in) {
  if (type == kTypeSnappy) return {Snappy(in), {}};
  if (type == kTypeZstd) return Zstd(in);
  if (IsZlib(type)) return ZlibLevel(in, type - 2);
  return {std::string(in), {}};
}

// Snappy and zstd read the size from the stored data, which may lack it. Zlib never records a
// size, and a plain type's size is its stored length.
std::optional<size_t> DecodedSize(int32_t type, std::string_view stored) noexcept {
  if (type == kTypeSnappy) return internal::SnappyDecodedSize(stored);
  if (type == kTypeZstd) return internal::ZstdDecodedSize(stored);
  if (IsZlib(type)) return std::nullopt;
  return stored.size();
}

// Any other type goes through CompressInto's plain-copy branch.
thrift::Result<size_t> DecompressInto(int32_t type, std::string_view stored, std::span<char> out) {
  if (type == kTypeSnappy) return internal::UnSnappyInto(stored, out);
  if (type == kTypeZstd) return internal::UnZstdInto(stored, out);
  if (IsZlib(type)) return internal::UnZlibInto(stored, out);
  return CompressInto(type, stored, out);  // a plain copy
}

// A type that is not compressed passes the stored bytes through without a copy.
thrift::Result<util::SharedBytes> Decompress(int32_t type, util::SharedBytes stored,
                                             size_t maxOut) {
  thrift::Result<util::SharedBytes> res;
  if (!IsCompressed(type)) {
    res.value = std::move(stored);
    return res;
  }
  // The recorded size is checked against maxOut before allocating, so data claiming a huge size is
  // refused without memory use. The buffer is left uninitialised because decoding overwrites it,
  // and a decoder writing fewer bytes than recorded fails.
  if (const std::optional<size_t> size = DecodedSize(type, stored.view())) {
    if (*size > maxOut) {
      res.err = internal::OverLimit(type == kTypeSnappy ? "snappy" : "zstd", maxOut);
      return res;
    }
    std::shared_ptr<char[]> buf = std::make_shared_for_overwrite<char[]>(*size);
    auto n = DecompressInto(type, stored.view(), std::span<char>(buf.get(), *size));
    if (!n.err && n.value != *size) n.err = thrift::Error("compress: decoded size mismatch");
    if (n.err) {
      res.err = n.err;
      return res;
    }
    std::string_view view(buf.get(), *size);
    res.value = util::SharedBytes(std::move(buf), view);
    return res;
  }
  // Snappy always records its size, so a missing one means the data is corrupt.
  if (type == kTypeSnappy) {
    res.err = thrift::Error("snappy: corrupt input");
    return res;
  }
  // The size is not recorded: decode into a growing buffer.
  auto grown = type == kTypeZstd ? UnZstd(stored.view(), maxOut) : UnZlib(stored.view(), maxOut);
  if (grown.err) {
    res.err = grown.err;
  } else {
    res.value = util::SharedBytes::Own(std::move(grown.value));
  }
  return res;
}

}  // namespace pelkit::compress
