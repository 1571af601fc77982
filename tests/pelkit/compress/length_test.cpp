// Decoded lengths: for every stored form, damaged or capped ones included, the
// length (or the failure) is the one decoding gives.
#include "pelkit/compress/length.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include "pelkit/compress/codec.h"
#include "pelkit/compress/testdata.h"

namespace pelkit::compress {
namespace {

using testing::Compressible;
using testing::Random;

// A Zstandard frame that does not state its content size, as a streaming
// encoder writes it.
std::string UnsizedZstd(std::string_view in) {
  // With the content size flag off, the size stays out of the frame header, so a reader can only
  // learn the length by decoding.
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(in.size()), '\0');
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  // With ZSTD_e_end, a return of 0 means the frame is fully written. The loop repeats the call
  // until then, into an output buffer of ZSTD_compressBound size.
  while (ZSTD_compressStream2(c, &dst, &src, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  // dst.pos counts the bytes written, so the string keeps exactly the frame.
  out.resize(dst.pos);
  return out;
}

struct Case {
  std::string name;
  int32_t type;
  std::string stored;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // The same types as the codec tests, each over empty, one-byte, text-like, random and 1 MiB
  // input.
  for (int32_t type : {-1, 0, 1, 2, 3, 7, 11, 12}) {
    for (const std::string& in : {std::string(), std::string("x"), Compressible(300), Random(200000),
                                  Compressible(1 << 20)}) {
      const std::string stored = Compress(type, in).value;
      const std::string tag = "type " + std::to_string(type) + " of " + std::to_string(in.size());
      cases.push_back({tag, type, stored});
      // Only compressed forms longer than 8 bytes get a copy cut to half its length and a copy
      // whose middle byte is xored with 0x5A.
      if (IsCompressed(type) && stored.size() > 8) {
        cases.push_back({tag + " cut short", type, stored.substr(0, stored.size() / 2)});
        std::string flipped = stored;
        flipped[flipped.size() / 2] ^= 0x5A;
        cases.push_back({tag + " damaged", type, flipped});
      }
    }
  }
  const std::string big = Compressible(1 << 20), small = Random(70000);
  cases.push_back({"zstd without a size", 2, UnsizedZstd(big)});
  cases.push_back({"zstd sized then unsized frames", 2, Compress(2, small).value + UnsizedZstd(big)});
  // The first 3000 bytes of an unsized frame, well short of its end.
  cases.push_back({"zstd unsized cut short", 2, UnsizedZstd(big).substr(0, 3000)});
  cases.push_back({"zlib with bytes after its end", 5, Compress(5, big).value + "trailing"});
  // 4 MiB of zeros packs small but decodes past both the 1 MiB and the 1000-byte caps.
  cases.push_back({"zlib of zeros", 9, Compress(9, std::string(4 << 20, '\0')).value});
  cases.push_back({"snappy with a lying preamble", 1, std::string("\xff\xff\xff\xff\x0f", 5) + "abc"});
  cases.push_back({"not a zlib header", 3, "plain text"});
  return cases;
}

TEST(DecodedLength, IsTheDecodedSizeOrTheDecodersFailureForEveryForm) {
  for (const Case& c : Cases()) {
    // No cap, 1 MiB and 1000 bytes, so the larger contents trip the smaller caps.
    for (size_t cap : {SIZE_MAX, size_t{1} << 20, size_t{1000}}) {
      SCOPED_TRACE(c.name + ", cap " + std::to_string(cap));
      auto decoded = Decompress(c.type, util::SharedBytes::Own(std::string(c.stored)), cap);
      auto length = DecodedLength(c.type, c.stored, cap);
      // A form that states its length is not decoded: damage past the
      // statement goes unseen, and the statement is the answer.
      const std::optional<size_t> stated =
          IsCompressed(c.type) ? DecodedSize(c.type, c.stored) : std::optional<size_t>(c.stored.size());
      // If decoding succeeds, the length must equal the decoded size. If decoding fails and no
      // length is stated, the length must fail too. Where a length is stated, it may fail, but if
      // it succeeds it must equal the statement.
      if (!decoded.err) {
        ASSERT_FALSE(length.err) << length.err.Text();
        EXPECT_EQ(length.value, decoded.value.size());
      } else if (!stated) {
        EXPECT_TRUE(length.err) << "decoding fails with " << decoded.err.Text();
      } else if (!length.err) {
        EXPECT_EQ(length.value, *stated);
      }
    }
  }
}

TEST(DecodedLength, CapsAreExactAndCountedForms) {
  const std::string in = Compressible(1 << 20);
  for (int32_t type : {1, 2, 3, 11}) {
    // For type 2 an unsized frame is checked as well. For the other types the empty string means
    // there is no second form.
    for (const std::string& stored : {Compress(type, in).value, type == 2 ? UnsizedZstd(in) : std::string()}) {
      if (stored.empty()) continue;
      SCOPED_TRACE("type " + std::to_string(type));
      // The cap is inclusive: exactly the content size passes, and one byte less fails with
      // "limit".
      EXPECT_EQ(DecodedLength(type, stored, in.size()).value, in.size());
      auto over = DecodedLength(type, stored, in.size() - 1);
      ASSERT_TRUE(over.err);
      EXPECT_NE(over.err.Text().find("limit"), std::string::npos) << over.err.Text();
    }
  }
}

}  // namespace
}  // namespace pelkit::compress
