// Ordinary work passes: every step a query may ask for, on a 12-megapixel
// photograph-like image as JPEG and as PNG, is done under the default limits
// (the CPU budget grows with the planned work) instead of answering the stored
// bytes. (A blur or an odd rotation of the whole 12 megapixels holds three
// images at once, more than the 256 MiB that Debian's policy of the library
// allows: those are refused up front by the memory plan, not by the budget.)
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixtures.h"

namespace pelkit::image {
namespace {

// 4000 x 3000 smooth colour fields with a little grain, as a camera gives.
Magick::Image Photo() {
  uint32_t seed = 7;
  auto grain = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>(seed >> 28) - 8;
  };
  auto clamp = [](double v) { return static_cast<int>(std::fmin(255, std::fmax(0, v))); };
  return imgtest::Painted(4000, 3000, [&](size_t x, size_t y) {
    const double fx = static_cast<double>(x), fy = static_cast<double>(y);
    return imgtest::Rgba{clamp(128 + 90 * std::sin(fx / 310) * std::cos(fy / 170) + grain()),
                         clamp(120 + 80 * std::cos((fx + fy) / 420) + grain()),
                         clamp(110 + 70 * std::sin(fy / 230 - fx / 530) + grain()), 255};
  });
}

struct Query {
  std::string what;
  int64_t w = 0, h = 0;
  uint8_t mode = 0;
  Options o;
};

std::vector<Query> Queries() {
  auto with = [](auto set) { return imgtest::With<Options>(set); };
  return {
      {"thumbnail", 200, 200, 1, {}},
      {"fill", 640, 480, 1, {}},
      {"resize", 2000, 0, 0, {}},
      {"grey", 0, 0, 0, with([](Options& o) { o.gray = true; })},
      {"invert", 0, 0, 0, with([](Options& o) { o.invert = true; })},
      {"rotate 90", 0, 0, 0, with([](Options& o) { o.rotate = 90; })},
      {"mirror", 0, 0, 0, with([](Options& o) { o.fliph = true; })},
      {"flip", 0, 0, 0, with([](Options& o) { o.flipv = true; })},
      {"blur of a tenth", 0, 0, 0, with([](Options& o) {
         o.scaleL = {400, 300};
         o.blur = 20;
       })},
      {"crop", 0, 0, 0, with([](Options& o) { o.cropA = {2000, 1500, 100, 100}; })},
      {"scale", 0, 0, 0, with([](Options& o) { o.scaleL = {3000, 3000}; })},
      {"as png", 0, 0, 0, with([](Options& o) { o.format = "png"; })},
      {"as webp", 0, 0, 0, with([](Options& o) { o.format = "webp"; })},
      {"as gif", 0, 0, 0, with([](Options& o) { o.format = "gif"; })},
  };
}

TEST(Photo, EveryStepTransformsUnderTheDefaultBudget) {
  const Magick::Image photo = Photo();
  for (const std::string coder : {"JPEG", "PNG"}) {
    const util::SharedBytes stored = util::SharedBytes::Own(imgtest::Bytes(photo, coder));
    for (const Query& q : Queries()) {
      thrift::Result<util::SharedBytes> out = Image().Encode(stored, q.w, q.h, q.mode, &q.o);
      EXPECT_FALSE(out.err) << coder << " " << q.what << ": " << out.err.Text();
      EXPECT_NE(out.value.data(), stored.data()) << coder << " " << q.what << " answered the stored bytes";
    }
  }
}

}  // namespace
}  // namespace pelkit::image
