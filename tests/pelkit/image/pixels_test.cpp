// The colour and geometry steps, checked on the pixels of PNG outputs: grey,
// invert (alpha kept), counter-clockwise rotation on a transparent canvas,
// mirrors, blur, and the order in which they run.
#include <gtest/gtest.h>

#include "fixtures.h"

namespace pelkit::image {
namespace {

using imgtest::Bytes;
using imgtest::GetPixel;
using imgtest::Rgba;
using imgtest::Solid;
using imgtest::With;

const Rgba kWhite{255, 255, 255, 255};
const Rgba kMarker{200, 30, 10, 255};

// A w x h white PNG with the marker in the top-left pixel, transformed by `o`.
Magick::Image MarkedThrough(size_t w, size_t h, const Options& o) {
  Magick::Image src = imgtest::Painted(w, h, [](size_t x, size_t y) { return x == 0 && y == 0 ? kMarker : kWhite; });
  thrift::Result<util::SharedBytes> out = imgtest::Transform(Bytes(src, "PNG"), 0, 0, 0, &o);
  EXPECT_FALSE(out.err) << out.err.Text();
  return imgtest::Decoded(out.value.view());
}

TEST(Steps, GreyUsesLumaWeights) {
  Options o;
  o.gray = true;
  Magick::Image got = MarkedThrough(4, 2, o);
  const int y = static_cast<int>(0.299 * 200 + 0.587 * 30 + 0.114 * 10 + 0.5);  // 78
  Rgba px = GetPixel(got, 0, 0);
  EXPECT_NEAR(px.r, y, 1);
  EXPECT_EQ(px.r, px.g);
  EXPECT_EQ(px.g, px.b);
  EXPECT_EQ(GetPixel(got, 3, 1), kWhite);
}

TEST(Steps, InvertKeepsAlpha) {
  Magick::Image src = Solid(3, 3, {10, 200, 30, 128});
  Options o;
  o.invert = true;
  thrift::Result<util::SharedBytes> out = imgtest::Transform(Bytes(src, "PNG"), 0, 0, 0, &o);
  ASSERT_FALSE(out.err);
  Rgba px = GetPixel(imgtest::Decoded(out.value.view()), 1, 1);
  EXPECT_EQ(px, (Rgba{245, 55, 225, 128}));
}

TEST(Steps, RotationIsCounterClockwise) {
  struct Case {
    int64_t degrees;
    size_t w, h;    // of the result
    size_t mx, my;  // where the top-left marker ends
  } cases[] = {
      {90, 2, 4, 0, 3},                                         // top-left goes to bottom-left
      {-90, 2, 4, 1, 0},                                        // clockwise: to top-right
      {180, 4, 2, 3, 1}, {270, 2, 4, 1, 0}, {450, 2, 4, 0, 3},  // a full turn more than 90
  };
  for (const Case& c : cases) {
    Options o;
    o.rotate = c.degrees;
    Magick::Image got = MarkedThrough(4, 2, o);
    ASSERT_EQ(got.columns(), c.w) << c.degrees;
    ASSERT_EQ(got.rows(), c.h) << c.degrees;
    EXPECT_EQ(GetPixel(got, c.mx, c.my), kMarker) << c.degrees;
  }
}

TEST(Steps, RotationByAnOddAngleLeavesTransparentCorners) {
  // A JPEG too: it has no alpha, so the canvas gets one and the PNG keeps it.
  for (const char* coder : {"PNG", "JPEG"}) {
    Options o;
    o.format = "png";
    o.rotate = 45;
    thrift::Result<util::SharedBytes> out = imgtest::Transform(Bytes(Solid(100, 100), coder), 0, 0, 0, &o);
    ASSERT_FALSE(out.err) << coder;
    Magick::Image got = imgtest::Decoded(out.value.view());
    // The bounding box of a 100 x 100 square turned by 45 degrees.
    EXPECT_EQ(got.columns(), 142u) << coder;
    EXPECT_EQ(got.rows(), 142u) << coder;
    EXPECT_EQ(GetPixel(got, 0, 0).a, 0) << coder;
    EXPECT_EQ(GetPixel(got, got.columns() - 1, got.rows() - 1).a, 0) << coder;
    EXPECT_EQ(GetPixel(got, got.columns() / 2, got.rows() / 2).a, 255) << coder;
  }
}

TEST(Steps, Mirrors) {
  Magick::Image h = MarkedThrough(4, 2, With<Options>([](Options& o) { o.fliph = true; }));
  EXPECT_EQ(GetPixel(h, 3, 0), kMarker);
  Magick::Image v = MarkedThrough(4, 2, With<Options>([](Options& o) { o.flipv = true; }));
  EXPECT_EQ(GetPixel(v, 0, 1), kMarker);
  Magick::Image both = MarkedThrough(4, 2, With<Options>([](Options& o) {
                                       o.fliph = true;
                                       o.flipv = true;
                                     }));
  EXPECT_EQ(GetPixel(both, 3, 1), kMarker);
}

TEST(Steps, RotationComesBeforeTheMirrors) {
  // Turned first (marker to bottom-left of a 2 x 4 image), then mirrored left
  // to right: bottom-right. Mirrored first it would end top-right.
  Magick::Image got = MarkedThrough(4, 2, With<Options>([](Options& o) {
                                      o.rotate = 90;
                                      o.fliph = true;
                                    }));
  EXPECT_EQ(GetPixel(got, 1, 3), kMarker);
}

TEST(Steps, BlurSoftensAnEdge) {
  // Black on the left half, white on the right.
  Magick::Image src = imgtest::Painted(20, 20, [](size_t x, size_t) { return x < 10 ? Rgba{0, 0, 0, 255} : kWhite; });
  for (double sigma : {0.0, -1.0, std::nan("")}) {
    Options o;
    o.blur = sigma;
    thrift::Result<util::SharedBytes> out = imgtest::Transform(Bytes(src, "PNG"), 0, 0, 0, &o);
    EXPECT_EQ(GetPixel(imgtest::Decoded(out.value.view()), 9, 10).r, 0) << "no blur for sigma " << sigma;
  }
  Options o;
  o.blur = 2.0;
  Magick::Image got = imgtest::Decoded(imgtest::Transform(Bytes(src, "PNG"), 0, 0, 0, &o).value.view());
  const int left = GetPixel(got, 9, 10).r, right = GetPixel(got, 10, 10).r;
  EXPECT_GT(left, 40);
  EXPECT_LT(right, 215);
  EXPECT_LT(GetPixel(got, 0, 10).r, 5) << "far from the edge it stays black";
}

TEST(Steps, LargeJpegThumbnailMatchesAWholeDecode) {
  // A JPEG that the mode shrinks eightfold is decoded at a fraction of its
  // size; the thumbnail must look like the one made from the whole image (here
  // the same pixels as a PNG, which is always decoded whole).
  Magick::Image smooth = imgtest::Painted(1600, 1200, [](size_t x, size_t y) {
    return Rgba{static_cast<int>(x * 255 / 1600), static_cast<int>(y * 255 / 1200), static_cast<int>((x + y) % 256),
                255};
  });
  const std::string jpeg = Bytes(smooth, "JPEG");
  Options o;
  o.format = "png";
  Magick::Image scaled = imgtest::Decoded(imgtest::Transform(jpeg, 100, 0, 1, &o).value.view());
  Magick::Image whole =
      imgtest::Decoded(imgtest::Transform(Bytes(imgtest::Decoded(jpeg), "PNG"), 100, 0, 1, &o).value.view());
  ASSERT_EQ(scaled.columns(), 100u);
  ASSERT_EQ(scaled.rows(), 100u);
  long total = 0;
  for (size_t y = 0; y < 100; ++y) {
    for (size_t x = 0; x < 100; ++x) {
      Rgba a = GetPixel(scaled, x, y), b = GetPixel(whole, x, y);
      total += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
    }
  }
  EXPECT_LT(static_cast<double>(total) / (100 * 100 * 3), 3.0);
}

TEST(Steps, CmykJpegIsInvertedInRgb) {
  Magick::Image src = Solid(8, 8, {200, 30, 10, 255});
  src.colorSpace(Magick::CMYKColorspace);
  Options o;
  o.format = "png";
  o.invert = true;
  thrift::Result<util::SharedBytes> out = imgtest::Transform(Bytes(src, "JPEG"), 0, 0, 0, &o);
  ASSERT_FALSE(out.err);
  Rgba px = GetPixel(imgtest::Decoded(out.value.view()), 4, 4);
  EXPECT_NEAR(px.r, 55, 12);
  EXPECT_NEAR(px.g, 225, 12);
  EXPECT_NEAR(px.b, 245, 12);
}

}  // namespace
}  // namespace pelkit::image
