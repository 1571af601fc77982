// Decompression bombs: headers that claim more pixels than their data or the
// pixel memory holds, files whose later frames lie, and a few kilobytes that
// decode to millions of pixels. Each comes back as it was (the many-frame
// files as their first frame) without the large images ever being made.
#include <gtest/gtest.h>

#include "crafted.h"
#include "fixtures.h"

namespace pelkit::image {
namespace {

using imgtest::Bytes;
using imgtest::ExpectUnchanged;
using imgtest::ThreadCpuSeconds;
using imgtest::With;

class Bombs : public ::testing::Test {
 protected:
  void TearDown() override { SetLimits(Limits{}); }
};

TEST_F(Bombs, LyingHeadersComeBackUnchanged) {
  // 256 million pixels (within "maxpixel", past any memory here) and 25
  // million (that the data does not hold) in each type; single rows and
  // columns longer than any side a query may ask for.
  struct Case {
    std::string what;
    std::string data;
  };
  std::vector<Case> cases = {
      {"PNG of one row of 200 million pixels", crafted::LyingPng(200000000, 1)},
      {"TIFF of one column of 4 billion pixels", crafted::LyingTiff(1, 4000000000u)},
  };
  for (uint16_t side : {16000, 5000}) {
    const std::string n = std::to_string(side) + " x " + std::to_string(side);
    cases.push_back({"PNG claiming " + n, crafted::LyingPng(side, side)});
    cases.push_back({"GIF claiming " + n, crafted::LyingGif(side, side)});
    cases.push_back({"JPEG claiming " + n, crafted::LyingJpeg(side, side)});
    cases.push_back({"TIFF claiming " + n, crafted::LyingTiff(side, side)});
  }
  for (const Case& c : cases) imgtest::ExpectUnchangedEitherWay(c.data, c.what);
}

TEST_F(Bombs, LaterFramesAreNeverRead) {
  // A 64 x 64 red first frame followed by a thousand frames or pages that
  // each claim 16000 x 16000: reading any of them would pass the 8 MiB of
  // pixel memory and fail the transform.
  const Magick::Image red = imgtest::Solid(64, 64, {255, 0, 0, 255});
  const std::string files[] = {
      crafted::WithLyingGifFrames(Bytes(red, "GIF"), 1000, 16000, 16000),
      crafted::WithLyingTiffPages(Bytes(red, "TIFF"), 1000, 16000, 16000),
  };
  SetLimits(With<Limits>([](Limits& l) { l.memoryBytes = 8 << 20; }));
  Options toPng;
  toPng.format = "png";
  for (const std::string& in : files) {
    thrift::Result<util::SharedBytes> out = imgtest::Transform(in, 0, 0, 0, &toPng);
    ASSERT_FALSE(out.err) << imageType(in) << ": " << out.err.Text();
    ASSERT_EQ(imageType(out.value.view()), "png") << imageType(in);
    Magick::Image first = imgtest::Decoded(out.value.view());
    EXPECT_EQ(first.columns(), 64u) << imageType(in);
    EXPECT_EQ(imgtest::GetPixel(first, 10, 10), (imgtest::Rgba{255, 0, 0, 255})) << imageType(in);
  }
}

TEST_F(Bombs, AnImageThePixelMemoryCannotHoldIsNotDecoded) {
  // 9 million white pixels in a few kilobytes of WebP. With the default
  // memory a thumbnail is made; with 32 MiB its 72 MB of pixels cannot be
  // held, so the input comes back at once instead of after decoding.
  Magick::Image white = imgtest::Solid(8, 8, {255, 255, 255, 255});
  white.sample(Magick::Geometry(3000, 3000));
  const std::string webp = Bytes(white, "WEBP");
  ASSERT_LT(webp.size(), 64u << 10);
  double start = ThreadCpuSeconds();
  thrift::Result<util::SharedBytes> thumb = imgtest::Transform(webp, 50, 50, 1);
  const double decoded = ThreadCpuSeconds() - start;
  ASSERT_FALSE(thumb.err) << thumb.err.Text();
  EXPECT_EQ(imgtest::Decoded(thumb.value.view()).columns(), 50u);

  SetLimits(With<Limits>([](Limits& l) { l.memoryBytes = 32 << 20; }));
  start = ThreadCpuSeconds();
  ExpectUnchanged(webp, nullptr, "9 million pixels in 32 MiB");
  EXPECT_LT(ThreadCpuSeconds() - start, decoded / 10) << "no pixel was decoded, not even to read the size";
}

}  // namespace
}  // namespace pelkit::image
