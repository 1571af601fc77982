// Zstandard frames. Encoder and one-shot decoder states are kept per thread and
// reused; a state that grew large on a big input is released after the call.
// Frames without a content size are decoded by a fresh streaming decoder.
#include <algorithm>
#include <string>

#include <zstd.h>

#include "pelkit/compress/compress.h"
#include "pelkit/compress/internal.h"

namespace pelkit::compress {

namespace internal {

namespace {

// States above this size are not kept between calls, so that a thread keeps at
// most a few hundred KiB. Reuse matters for small contents: a fresh encoder costs
// more than compressing 1 KiB.
constexpr size_t kKeepStateBytes = 256 << 10;

thrift::Error ZstdError(size_t code) {
  return thrift::Error(std::string("zstd: ") + ZSTD_getErrorName(code));
}

// An empty span or string may carry a null data pointer; this static byte gives the library a real
// address with zero capacity.
char* OutPtr(char* p) {
  static char none;
  return p ? p : &none;
}

// The calling thread's encoder, created on the first Get and freed at thread exit; Trim frees it
// after a call once it exceeds kKeepStateBytes, so the next Get creates a fresh one.
struct ThreadCCtx {
  ZSTD_CCtx* p = nullptr;
  ~ThreadCCtx() { ZSTD_freeCCtx(p); }
  ZSTD_CCtx* Get() {
    if (p == nullptr) p = ZSTD_createCCtx();
    return p;
  }
  void Trim() {
    if (p != nullptr && ZSTD_sizeof_CCtx(p) > kKeepStateBytes) {
      ZSTD_freeCCtx(p);
      p = nullptr;
    }
  }
};

// The decoder counterpart of ThreadCCtx, with the same lifetime and trimming.
struct ThreadDCtx {
  ZSTD_DCtx* p = nullptr;
  ~ThreadDCtx() { ZSTD_freeDCtx(p); }
  ZSTD_DCtx* Get() {
    if (p == nullptr) p = ZSTD_createDCtx();
    return p;
  }
  void Trim() {
    if (p != nullptr && ZSTD_sizeof_DCtx(p) > kKeepStateBytes) {
      ZSTD_freeDCtx(p);
      p = nullptr;
    }
  }
};

thread_local ThreadCCtx tCCtx;
thread_local ThreadDCtx tDCtx;

// Skippable frames begin with one of the magic numbers 0x184D2A50 to 0x184D2A5F.
bool IsSkippable(std::string_view in) noexcept {
  if (in.size() < 4) return false;
  uint32_t magic = 0;
  // Assembles the first four bytes little-endian: bytes 5A 2A 4D 18 give 0x184D2A5A, which the
  // mask reduces to 0x184D2A50.
  for (int i = 3; i >= 0; --i) magic = (magic << 8) | static_cast<unsigned char>(in[i]);
  return (magic & 0xFFFFFFF0u) == 0x184D2A50u;
}

}  // namespace

size_t ZstdBound(size_t n) noexcept { return ZSTD_compressBound(n); }

thrift::Result<size_t> ZstdInto(std::string_view in, std::span<char> out) {
  thrift::Result<size_t> res;
  ZSTD_CCtx* cctx = tCCtx.Get();
  if (cctx == nullptr) {
    res.err = thrift::Error("zstd: cannot create encoder");
    return res;
  }
  // Resetting session and parameters keeps no setting or partial frame from an earlier call on
  // this thread, so every call encodes with the defaults.
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  // Fails with a library error code when `out` is shorter than the frame.
  const size_t n = ZSTD_compress2(cctx, OutPtr(out.data()), out.size(), in.data(), in.size());
  if (ZSTD_isError(n)) {
    res.err = ZstdError(n);
  } else {
    res.value = n;
  }
  tCCtx.Trim();
  return res;
}

std::optional<size_t> ZstdDecodedSize(std::string_view in) noexcept {
  size_t total = 0;
  while (!in.empty()) {
    const size_t frame = ZSTD_findFrameCompressedSize(in.data(), in.size());
    // A zero length would loop forever, and a length past the input means a cut-off frame; both
    // give nothing.
    if (ZSTD_isError(frame) || frame == 0 || frame > in.size()) return std::nullopt;
    // Skippable frames add no bytes: frames stating 100 and 50 bytes sum to 150, while one frame
    // without a size makes the answer nothing.
    if (!IsSkippable(in)) {
      const unsigned long long content = ZSTD_getFrameContentSize(in.data(), in.size());
      if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) {
        return std::nullopt;
      }
      if (content > SIZE_MAX - total) return std::nullopt;
      total += static_cast<size_t>(content);
    }
    in.remove_prefix(frame);
  }
  return total;
}

thrift::Result<size_t> UnZstdInto(std::string_view in, std::span<char> out) {
  thrift::Result<size_t> res;
  ZSTD_DCtx* dctx = tDCtx.Get();
  if (dctx == nullptr) {
    res.err = thrift::Error("zstd: cannot create decoder");
    return res;
  }
  // Decodes every frame in `in` and fails when `out` is too small.
  const size_t n = ZSTD_decompressDCtx(dctx, OutPtr(out.data()), out.size(), in.data(), in.size());
  if (ZSTD_isError(n)) {
    res.err = ZstdError(n);
  } else {
    res.value = n;
  }
  tDCtx.Trim();
  return res;
}

thrift::Result<std::string> UnZstdStream(std::string_view in, size_t maxOut) {
  thrift::Result<std::string> res;
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (ds == nullptr) {
    res.err = thrift::Error("zstd: cannot create decoder");
    return res;
  }
  std::string& buf = res.value;
  // Starts at four times the input, at least 4096, capped at maxOut: a 100-byte input with a 1 MiB
  // cap gets 4096 bytes.
  buf.resize(std::min(maxOut, std::max<size_t>(in.size() * 4, 4096)));
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  size_t used = 0;
  for (;;) {
    // Grows only when full, by doubling plus 4096, never beyond maxOut; a full buffer at maxOut is
    // then given no room.
    if (used == buf.size() && buf.size() < maxOut) {
      buf.resize(std::min(maxOut, buf.size() * 2 + 4096));
    }
    ZSTD_outBuffer dst{OutPtr(buf.data()), buf.size(), used};
    const size_t inBefore = src.pos;
    const size_t hint = ZSTD_decompressStream(ds, &dst, &src);
    if (ZSTD_isError(hint)) {
      res.err = ZstdError(hint);
      break;
    }
    const bool progress = dst.pos != used || src.pos != inBefore;
    used = dst.pos;
    if (hint == 0 && src.pos == src.size) break;  // every frame decoded and flushed
    // A round with no progress means either the buffer is full at maxOut or the input ended inside
    // a frame; `used` tells which.
    if (!progress) {
      res.err = used == buf.size() ? OverLimit("zstd", maxOut)
                                   : thrift::Error("zstd: unexpected end of data");
      break;
    }
  }
  ZSTD_freeDStream(ds);
  buf.resize(res.err ? 0 : used);
  return res;
}

thrift::Result<size_t> UnZstdCount(std::string_view in, size_t maxOut) {
  thrift::Result<size_t> res;
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (ds == nullptr) {
    res.err = thrift::Error("zstd: cannot create decoder");
    return res;
  }
  // Every round decodes into the start of the same scratch, so only the count grows.
  char scratch[32 << 10];
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  size_t used = 0;
  for (;;) {
    ZSTD_outBuffer dst{scratch, sizeof scratch, 0};
    const size_t inBefore = src.pos;
    const size_t hint = ZSTD_decompressStream(ds, &dst, &src);
    if (ZSTD_isError(hint)) {
      res.err = ZstdError(hint);
      break;
    }
    used += dst.pos;
    // Checked after each round, so at most one scratch-full past the cap is decoded before
    // failing.
    if (used > maxOut) {
      res.err = OverLimit("zstd", maxOut);
      break;
    }
    if (hint == 0 && src.pos == src.size) break;  // every frame decoded and flushed
    // The scratch is empty at each round's start, so a round that neither reads nor writes means
    // the input stopped inside a frame.
    if (dst.pos == 0 && src.pos == inBefore) {
      res.err = thrift::Error("zstd: unexpected end of data");
      break;
    }
  }
  ZSTD_freeDStream(ds);
  res.value = res.err ? 0 : used;
  return res;
}

}  // namespace internal

thrift::Result<std::string> Zstd(std::string_view in) {
  thrift::Result<std::string> res;
  res.value.resize(internal::ZstdBound(in.size()));
  auto n = internal::ZstdInto(in, res.value);
  res.err = n.err;
  res.value.resize(n.value);
  return res;
}

thrift::Result<std::string> UnZstd(std::string_view in, size_t maxOut) {
  thrift::Result<std::string> res;
  // The empty input returns empty bytes with no error and no decoder.
  if (in.empty()) return res;
  const std::optional<size_t> size = internal::ZstdDecodedSize(in);
  // Frames without stated sizes, or input that is not a clean frame sequence, go to the growing
  // streaming decoder, which also reports the damage.
  if (!size) return internal::UnZstdStream(in, maxOut);
  if (*size > maxOut) {
    res.err = internal::OverLimit("zstd", maxOut);
    return res;
  }
  res.value.resize(*size);
  auto n = internal::UnZstdInto(in, res.value);
  if (!n.err && n.value != *size) n.err = thrift::Error("zstd: content size mismatch");
  res.err = n.err;
  if (res.err) res.value.clear();
  return res;
}

}  // namespace pelkit::compress
