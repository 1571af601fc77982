// zlib streams (RFC 1950) through zlib's deflate and inflate.
#include <algorithm>
#include <climits>
#include <string>

#include <zlib.h>

#include "pelkit/compress/compress.h"
#include "pelkit/compress/internal.h"

namespace pelkit::compress {

namespace internal {

namespace {

uInt Chunk(size_t n) { return static_cast<uInt>(std::min<size_t>(n, UINT_MAX)); }

// zlib refuses a null output pointer even for zero bytes of room.
Bytef* OutPtr(char* p) {
  static Bytef none;
  return p ? reinterpret_cast<Bytef*>(p) : &none;
}

thrift::Error ZlibError(const z_stream& zs, const char* fallback) {
  return thrift::Error(std::string("zlib: ") + (zs.msg ? zs.msg : fallback));
}

// The 2-byte header: deflate method, a window of at most 32 KiB, a valid check
// and no preset dictionary (none is ever given).
thrift::Error CheckHeader(std::string_view in) {
  if (in.size() < 2) return thrift::Error("zlib: missing header");
  const unsigned cmf = static_cast<unsigned char>(in[0]);
  const unsigned flg = static_cast<unsigned char>(in[1]);
  if ((cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0) {
    return thrift::Error("zlib: invalid header");
  }
  if (flg & 0x20) return thrift::Error("zlib: stream needs a preset dictionary");
  return thrift::Error();
}

// Where Inflate writes: Window(used) is the room after the `used` bytes
// written so far (empty when the output takes no more); Full() is the error
// for output past what the caller accepts.

// An output that cannot grow.
struct FixedOut {
  std::span<char> span;
  std::span<char> Window(size_t used) { return span.subspan(used); }
  thrift::Error Full() const { return thrift::Error("zlib: output buffer too small"); }
};

// An output that doubles up to a limit.
struct GrowOut {
  std::string& buf;
  size_t maxOut;
  std::span<char> Window(size_t used) {
    if (used == buf.size() && buf.size() < maxOut) {
      buf.resize(std::min(maxOut, std::max<size_t>(buf.size() * 2, 4096)));
    }
    return std::span<char>(buf).subspan(used);
  }
  thrift::Error Full() const { return OverLimit("zlib", maxOut); }
};

// An output that only counts, up to a limit: every window is the same scratch.
struct CountOut {
  size_t maxOut;
  char scratch[32 << 10];
  std::span<char> Window(size_t used) { return {scratch, std::min(sizeof scratch, maxOut - used)}; }
  thrift::Error Full() const { return OverLimit("zlib", maxOut); }
};

// Inflates one stream into `out`. With `lenient`, damage after the header ends
// the output without an error. Returns the number of bytes written.
template <class Out>
thrift::Result<size_t> Inflate(std::string_view in, Out& out, bool lenient) {
  thrift::Result<size_t> res;
  if (auto err = CheckHeader(in)) {
    res.err = err;
    return res;
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    res.err = ZlibError(zs, "cannot create inflater");
    return res;
  }
  size_t inUsed = 0, used = 0;
  thrift::Error damage;
  for (;;) {
    const std::span<char> window = out.Window(used);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + inUsed));
    zs.avail_in = Chunk(in.size() - inUsed);
    zs.next_out = OutPtr(window.data());
    zs.avail_out = Chunk(window.size());
    const uInt inBefore = zs.avail_in, outBefore = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    inUsed += inBefore - zs.avail_in;
    used += outBefore - zs.avail_out;
    if (rc == Z_STREAM_END) break;  // bytes after the stream are ignored
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
      damage = ZlibError(zs, "corrupt data");
      break;
    }
    if (inBefore == zs.avail_in && outBefore == zs.avail_out) {
      if (inUsed == in.size()) {
        damage = thrift::Error("zlib: unexpected end of data");
      } else {
        res.err = out.Full();  // more output than the caller accepts: never lenient
      }
      break;
    }
  }
  inflateEnd(&zs);
  if (damage && !lenient) res.err = damage;
  res.value = res.err ? 0 : used;
  return res;
}

}  // namespace

size_t ZlibBound(size_t n) noexcept { return compressBound(static_cast<uLong>(n)); }

thrift::Result<size_t> ZlibInto(std::string_view in, int level, std::span<char> out,
                                bool* writerFailed) {
  thrift::Result<size_t> res;
  *writerFailed = false;
  z_stream zs{};
  if (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION) {
    *writerFailed = true;
    res.err = thrift::Error("zlib: invalid compression level " + std::to_string(level));
    return res;
  }
  if (deflateInit(&zs, level) != Z_OK) {
    *writerFailed = true;
    res.err = ZlibError(zs, "cannot create deflater");
    return res;
  }
  size_t inLeft = in.size(), outLeft = out.size();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.next_out = OutPtr(out.data());
  for (;;) {
    if (zs.avail_in == 0 && inLeft > 0) {
      zs.avail_in = Chunk(inLeft);
      inLeft -= zs.avail_in;
    }
    if (zs.avail_out == 0 && outLeft > 0) {
      zs.avail_out = Chunk(outLeft);
      outLeft -= zs.avail_out;
    }
    const int rc = deflate(&zs, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_out == 0 && outLeft == 0) {
      res.err = thrift::Error("zlib: output buffer too small");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      res.err = ZlibError(zs, "deflate failed");
      break;
    }
  }
  res.value = res.err ? 0 : static_cast<size_t>(zs.total_out);
  deflateEnd(&zs);
  return res;
}

thrift::Result<size_t> UnZlibInto(std::string_view in, std::span<char> out) {
  FixedOut fixed{out};
  return Inflate(in, fixed, /*lenient=*/false);
}

thrift::Result<std::string> UnZlibGrow(std::string_view in, size_t maxOut, bool lenient) {
  thrift::Result<std::string> res;
  // zlib's own ratio for typical content is around 3 to 4.
  res.value.resize(std::min(maxOut, std::max<size_t>(in.size() * 4, 1024)));
  GrowOut grow{res.value, maxOut};
  auto n = Inflate(in, grow, lenient);
  res.err = n.err;
  res.value.resize(n.value);
  return res;
}

thrift::Result<size_t> UnZlibCount(std::string_view in, size_t maxOut) {
  CountOut count{maxOut, {}};
  return Inflate(in, count, /*lenient=*/false);
}

}  // namespace internal

namespace {

thrift::Result<std::string> Deflate(std::string_view in, int level, bool* writerFailed) {
  thrift::Result<std::string> res;
  res.value.resize(internal::ZlibBound(in.size()));
  auto n = internal::ZlibInto(in, level, res.value, writerFailed);
  res.err = n.err;
  res.value.resize(n.value);
  return res;
}

}  // namespace

thrift::Result<std::string> Zlib(std::string_view in) {
  bool writerFailed = false;
  return Deflate(in, Z_DEFAULT_COMPRESSION, &writerFailed);
}

thrift::Result<std::string> ZlibLevel(std::string_view in, int level) {
  bool writerFailed = false;
  auto res = Deflate(in, level, &writerFailed);
  if (writerFailed) res.value.assign(in);
  return res;
}

thrift::Result<std::string> UnZlib(std::string_view in, size_t maxOut) {
  return internal::UnZlibGrow(in, maxOut, /*lenient=*/false);
}

thrift::Result<std::string> UnZlibPrefix(std::string_view in, size_t maxOut) {
  return internal::UnZlibGrow(in, maxOut, /*lenient=*/true);
}

}  // namespace pelkit::compress
