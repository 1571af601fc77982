// Stored-content types: every type round-trips through the string, the
// exact-buffer and the caller-buffer paths; output caps hold against hostile
// headers and bombs; damage is reported.
#include "pelkit/compress/codec.h"

#include <gtest/gtest.h>

#include <climits>

#include "pelkit/compress/compress.h"
#include "pelkit/compress/testdata.h"

namespace pelkit::compress {
namespace {

using testing::Compressible;
using testing::Random;

// The largest size_t, a cap that no output reaches.
constexpr size_t kNoCap = SIZE_MAX;

// The list includes -1 and 12. UncompressedTypesAreNotCopied treats them as uncompressed types.
const int32_t kTypes[] = {-1, 0, 1, 2, 3, 7, 11, 12};

// The sizes are 0, 1, 300, 65536 and 1 MiB. The random block does not shrink, so it drives output
// toward the compression bound.
std::vector<std::string> Inputs() {
  return {"", "x", Compressible(300), Random(65536), Compressible(1 << 20)};
}

TEST(Codec, EveryTypeRoundTrips) {
  for (int32_t type : kTypes) {
    for (const std::string& in : Inputs()) {
      SCOPED_TRACE("type " + std::to_string(type) + " size " + std::to_string(in.size()));
      auto packed = Compress(type, in);
      ASSERT_FALSE(packed.err) << packed.err.Text();
      // Uncompressed types store the input unchanged.
      if (!IsCompressed(type)) {
        EXPECT_EQ(packed.value, in);
      }
      // The shrink check only covers inputs over 1000 bytes whose first byte is 's'.
      if (IsCompressed(type) && in.size() > 1000 && in[0] == 's') {
        EXPECT_LT(packed.value.size(), in.size() / 2) << "compressible input must shrink";
      }

      // Into a buffer of the bound, then back through each decoding path.
      std::string bounded(CompressBound(type, in.size()), '\0');
      // The buffer starts at CompressBound and is then cut to the length CompressInto reports.
      // Both this form and the one-call form must decode to the input.
      auto into = CompressInto(type, in, bounded);
      ASSERT_FALSE(into.err) << into.err.Text();
      bounded.resize(into.value);

      for (const std::string* stored : {&packed.value, &bounded}) {
        auto shared = Decompress(type, util::SharedBytes::Own(std::string(*stored)), in.size());
        ASSERT_FALSE(shared.err) << shared.err.Text();
        EXPECT_TRUE(shared.value.view() == in);

        // Seven spare bytes filled with '#' show that the returned count is the decoded length,
        // not the size of the buffer.
        std::string out(in.size() + 7, '#');
        auto n = DecompressInto(type, *stored, out);
        ASSERT_FALSE(n.err) << n.err.Text();
        EXPECT_EQ(n.value, in.size());
        EXPECT_TRUE(std::string_view(out).substr(0, n.value) == in);
      }

      const auto size = DecodedSize(type, packed.value);
      if (size) {
        EXPECT_EQ(*size, in.size());
      }
      // Types in the zlib range record no decoded size, so DecodedSize must give nothing for them
      // and the exact size for every other type.
      const bool sizeRecorded = type < kTypeZlibFirst || type > kTypeZlibLast;
      EXPECT_EQ(size.has_value(), sizeRecorded);
    }
  }
}

TEST(Codec, UncompressedTypesAreNotCopied) {
  auto owner = std::make_shared<std::string>("mapped bytes");
  std::string_view view(*owner);
  for (int32_t type : {0, -1, 12, INT32_MAX}) {
    // The cap of 1 is below the 12-byte content, yet uncompressed types still succeed. The result
    // points at the owner's own bytes.
    auto got = Decompress(type, util::SharedBytes(owner, view), 1);  // the cap is for decoders
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.value.data(), owner->data());
  }
}

TEST(Codec, KnownSizesAreDecodedIntoOneExactBuffer) {
  const std::string in = Compressible(100000);
  for (int32_t type : {kTypeSnappy, kTypeZstd}) {
    auto stored = Compress(type, in);
    auto got = Decompress(type, util::SharedBytes::Own(std::move(stored.value)), in.size());
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.value.size(), in.size());
    EXPECT_TRUE(got.value.view() == in);
  }
}

TEST(Codec, CallerBufferTooSmallFails) {
  const std::string in = Compressible(5000);
  for (int32_t type : kTypes) {
    auto stored = Compress(type, in);
    // A buffer one byte short of the content must fail for every type, including the stored-as-is
    // ones.
    std::string out(in.size() - 1, '\0');
    EXPECT_TRUE(DecompressInto(type, stored.value, out).err) << type;
  }
  // Compressing into less room than the result needs fails too.
  for (int32_t type : kTypes) {
    // 1000 random bytes cannot fit in 10 bytes, whatever the type.
    std::string out(10, '\0');
    EXPECT_TRUE(CompressInto(type, Random(1000), out).err) << type;
  }
}

TEST(Codec, CapsStopBombsAndHostileHeaders) {
  // 1 MiB of zeros packs very small. A cap of 1000 must therefore give the "limit" error, while a
  // cap equal to the content size passes, so the cap is inclusive.
  const std::string zeros(1 << 20, '\0');
  for (int32_t type : {kTypeSnappy, kTypeZstd, kTypeZlibFirst, kTypeZlibLast}) {
    auto stored = Compress(type, zeros);
    ASSERT_FALSE(stored.err);
    auto capped = Decompress(type, util::SharedBytes::Own(std::string(stored.value)), 1000);
    EXPECT_TRUE(capped.err) << type;
    EXPECT_NE(capped.err.Text().find("limit"), std::string::npos) << capped.err.Text();
    auto exact = Decompress(type, util::SharedBytes::Own(std::string(stored.value)), zeros.size());
    EXPECT_FALSE(exact.err) << type;
  }
  // Both zlib readers must refuse output that reaches one byte past the cap.
  EXPECT_TRUE(UnZlib(Compress(5, zeros).value, zeros.size() - 1).err);
  EXPECT_TRUE(UnZlibPrefix(Compress(5, zeros).value, zeros.size() - 1).err);

  // A Zstandard frame that announces 2^40 bytes and holds one empty block.
  const std::string zstdHeader("\x28\xB5\x2F\xFD\xC0\x00\x00\x00\x00\x00\x00\x01\x00\x00\x01\x00\x00",
                               17);
  // The announced size is far above the 1 MiB cap, so the failure must name the limit.
  auto z = UnZstd(zstdHeader, 1 << 20);
  ASSERT_TRUE(z.err);
  EXPECT_NE(z.err.Text().find("limit"), std::string::npos) << z.err.Text();
  // A Snappy block that announces 3.75 GiB.
  auto s = UnSnappy(std::string("\x80\x80\x80\x80\x0F", 5), 1 << 20);
  ASSERT_TRUE(s.err);
  EXPECT_NE(s.err.Text().find("limit"), std::string::npos) << s.err.Text();
}

TEST(Codec, DamageIsReported) {
  const std::string in = Compressible(20000);
  for (int32_t type : {kTypeSnappy, kTypeZstd, 8}) {
    const std::string stored = Compress(type, in).value;
    // For each type, a stream cut in half and plain text must both be reported as errors.
    EXPECT_TRUE(Decompress(type, util::SharedBytes::Own(stored.substr(0, stored.size() / 2)),
                           kNoCap).err)
        << type;
    EXPECT_TRUE(Decompress(type, util::SharedBytes::Own("not compressed at all"), kNoCap).err)
        << type;
  }
  // zlib carries a checksum: changed bytes are caught.
  std::string flipped = Compress(8, in).value;
  // The flipped bit lies in the last four bytes, after the compressed data.
  flipped[flipped.size() - 2] ^= 0x01;
  EXPECT_TRUE(Decompress(8, util::SharedBytes::Own(std::move(flipped)), kNoCap).err);
}

}  // namespace
}  // namespace pelkit::compress
