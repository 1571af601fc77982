// Ordinary work passes: every step a query may ask for, on a 12-megapixel
// photograph-like image as JPEG and as PNG, is done under the default limits
// and answers an image of the asked format and size
// (the CPU budget grows with the planned work; pixel caches past memory go to
// the scratch directory's mapped files) instead of answering the stored bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fixtures.h"

namespace pelkit::image {
namespace {

// 4000 x 3000 smooth colour fields with a little grain, as a camera gives.
Magick::Image PhotoImage() {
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
  std::string format;  // of the answer; empty: the source's
  size_t columns = 0, rows = 0;
};

void PrintTo(const Query& q, std::ostream* os) { *os << q.what; }

std::vector<Query> Queries() {
  auto with = [](auto set) { return imgtest::With<Options>(set); };
  return {
      {"thumbnail", 200, 200, 1, {}, "", 200, 200},
      {"fill", 640, 480, 1, {}, "", 640, 480},
      {"resize", 2000, 0, 0, {}, "", 2000, 1500},
      {"grey", 0, 0, 0, with([](Options& o) { o.gray = true; }), "", 4000, 3000},
      {"invert", 0, 0, 0, with([](Options& o) { o.invert = true; }), "", 4000, 3000},
      {"rotate 90", 0, 0, 0, with([](Options& o) { o.rotate = 90; }), "", 3000, 4000},
      {"rotate 45", 0, 0, 0, with([](Options& o) { o.rotate = 45; }), "", 4950, 4950},
      {"mirror", 0, 0, 0, with([](Options& o) { o.fliph = true; }), "", 4000, 3000},
      {"flip", 0, 0, 0, with([](Options& o) { o.flipv = true; }), "", 4000, 3000},
      {"blur 5", 0, 0, 0, with([](Options& o) { o.blur = 5; }), "", 4000, 3000},
      {"crop", 0, 0, 0, with([](Options& o) { o.cropA = {2000, 1500, 100, 100}; }), "", 2000, 1500},
      {"scale 800", 0, 0, 0, with([](Options& o) { o.scaleL = {800, 800}; }), "", 800, 600},
      {"as png", 0, 0, 0, with([](Options& o) { o.format = "png"; }), "PNG", 4000, 3000},
      {"as jpeg", 0, 0, 0, with([](Options& o) { o.format = "jpeg"; }), "JPEG", 4000, 3000},
      {"as webp", 0, 0, 0, with([](Options& o) { o.format = "webp"; }), "WEBP", 4000, 3000},
  };
}

// The photograph coded by `coder`, made once per process: its own image is
// gone before any transform, since it holds pixel memory too.
const util::SharedBytes& Stored(const std::string& coder) {
  static std::map<std::string, util::SharedBytes> made;
  auto it = made.find(coder);
  if (it == made.end()) it = made.emplace(coder, util::SharedBytes::Own(imgtest::Bytes(PhotoImage(), coder))).first;
  return it->second;
}

// One query on one coding of the photograph: a test of its own, so that each
// stays short on a slow machine.
class Photo : public ::testing::TestWithParam<std::tuple<std::string, Query>> {};

TEST_P(Photo, TransformsUnderTheDefaultBudget) {
  const auto& [coder, q] = GetParam();
  const util::SharedBytes& stored = Stored(coder);
  thrift::Result<util::SharedBytes> out = Image().Encode(stored, q.w, q.h, q.mode, &q.o);
  EXPECT_FALSE(out.err) << out.err.Text();
  ASSERT_NE(out.value.data(), stored.data()) << "answered the stored bytes";
  Magick::Image answer;
  answer.ping(Magick::Blob(out.value.data(), out.value.size()));
  EXPECT_EQ(answer.magick(), q.format.empty() ? coder : q.format);
  EXPECT_EQ(answer.columns(), q.columns);
  EXPECT_EQ(answer.rows(), q.rows);
  // The pixel caches that went to mapped files are gone with their images.
  EXPECT_TRUE(std::filesystem::is_empty(imgtest::kEnv->scratch().path()));
}

INSTANTIATE_TEST_SUITE_P(Steps, Photo, ::testing::Combine(::testing::Values(std::string("JPEG"), std::string("PNG")), ::testing::ValuesIn(Queries())),
                         [](const ::testing::TestParamInfo<Photo::ParamType>& info) {
                           std::string name = std::get<0>(info.param) + "_" + std::get<1>(info.param).what;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace pelkit::image
