// Image transform queries read into imageMode records, with the configured limits.
#include "ux/imgquery.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "sys/conf.h"

namespace {

using Crop = std::array<int64_t, 4>;
using Scale = std::array<int64_t, 3>;

// The side, blur and pixel limits are process-wide, so each test starts and ends on the defaults.
class ImageQuery : public ::testing::Test {
 protected:
  void SetUp() override { sys::SetDefaults(); }
  void TearDown() override { sys::SetDefaults(); }
};

// Starts from a default record and applies set, so each case lists only the fields its query
// changes.
ux::imageMode with(auto&& set) {
  ux::imageMode m;
  set(m);
  return m;
}

// Under the default limits, sides and rotation clamp to 10000 and blur to 20, while negative
// values pass unchanged. A number is an optional sign and decimal digits. Anything else, or a key
// with no value, leaves the field at its default. Of repeated mode or format keys the last one
// wins. A crop with an s prefix fills cropS, otherwise cropA, and both kinds can be set together.
// A one-figure scale fills scaleU and an s-prefixed one fills scaleL, each with the pixel limit
// third.
TEST_F(ImageQuery, Queries) {
  const std::pair<std::string, ux::imageMode> cases[] = {
      {"?imageView2/1/w/200/h/100", with([](auto& m) { m.mode = 1, m.width = 200, m.height = 100; })},
      {"?mode/1/w/50000", with([](auto& m) { m.mode = 1, m.width = 10000; })},
      {"?mode/1/r/20000", with([](auto& m) { m.mode = 1, m.rotate = 10000; })},
      {"?mode/1/rotate/-90", with([](auto& m) { m.mode = 1, m.rotate = -90; })},
      {"?mode/1/w/-5", with([](auto& m) { m.mode = 1, m.width = -5; })},
      {"?mode/1/width/+7/height/08", with([](auto& m) { m.mode = 1, m.width = 7, m.height = 8; })},
      {"?mode/1/w/abc", with([](auto& m) { m.mode = 1; })},
      {"?mode/1/w/1e3", with([](auto& m) { m.mode = 1; })},
      {"?mode/1/w/99999999999999999999", with([](auto& m) { m.mode = 1; })},  // beyond 64 bits: not a number
      {"?mode/1/w", with([](auto& m) { m.mode = 1; })},
      {"?mode/x", ux::imageMode{}},
      {"?mode/300", with([](auto& m) { m.mode = 300; })},
      {"?mode/0/g/1/i/2", with([](auto& m) { m.gray = true; })},
      {"?mode/0/grey/true", ux::imageMode{}},
      {"?mode/0/gray/1/gray/0", with([](auto& m) { m.gray = true; })},  // only 1 sets, nothing clears
      {"?mode/0/invert/01/fliph/1/flipv/+1", with([](auto& m) { m.invert = m.fliph = m.flipv = true; })},
      {"?mode/0/f/webp/format/ico", with([](auto& m) { m.format = "ico"; })},
      {"?mode/0/f/", ux::imageMode{}},
      {"?mode/0/b/35.5", with([](auto& m) { m.blur = 20.0; })},
      {"?mode/0/blur/1.5", with([](auto& m) { m.blur = 1.5; })},
      {"?mode/0/b/x", ux::imageMode{}},
      {"?mode/0/b/nan", ux::imageMode{}},
      {"?mode/0/b/-3", with([](auto& m) { m.blur = -3; })},
      {"?mode/0/c/100x200", with([](auto& m) { m.cropA = Crop{100, 200, 0, 0}; })},
      {"?mode/0/crop/a100x200-5", with([](auto& m) { m.cropA = Crop{100, 200, 5, 0}; })},
      {"?mode/0/c/s100x200-10-20", with([](auto& m) { m.cropS = Crop{100, 200, 10, 20}; })},
      {"?mode/0/c/s20000x1x9-20000", with([](auto& m) { m.cropS = Crop{10000, 1, 10000, 0}; })},
      {"?mode/0/c/a0x0", ux::imageMode{}},
      {"?mode/0/c/x", ux::imageMode{}},
      {"?mode/0/c/1-2-3-4", ux::imageMode{}},
      {"?mode/0/c/1x1/c/s2x2", with([](auto& m) { m.cropA = Crop{1, 1, 0, 0}, m.cropS = Crop{2, 2, 0, 0}; })},
      {"?mode/0/s/300", with([](auto& m) { m.scaleU = Scale{300, 0, 300000000}; })},
      {"?mode/0/scale/s0x40", with([](auto& m) { m.scaleL = Scale{0, 40, 300000000}; })},
      {"?mode/0/s/sx0", ux::imageMode{}},
      {"?mode/0/s/a300", ux::imageMode{}},
      {"?imageView/1/?imageView2/3", with([](auto& m) { m.mode = 3; })},
      {"?mode/1/W/10/unknown/5", with([](auto& m) { m.mode = 1; })},  // keys are case-sensitive
      {"?Mode/1/w/10", with([](auto& m) { m.width = 10; })},
      {"", ux::imageMode{}},
  };
  for (const auto& [query, want] : cases) {
    EXPECT_EQ(ux::parseUriToImagemode(query), want) << query;
  }
}

// The limits are changed after SetUp and still apply, so each parse reads them anew. Width 400
// clamps to 300 while height 299 stays, and blur 3 drops to 2.5. Scale s500x20 becomes {300, 20,
// 1000}, and crop 400-400 clamps both figures to 300. With the side limit at the int64 maximum,
// both extremes pass, the minimum included.
TEST_F(ImageQuery, LimitsAreReadAtEachParse) {
  sys::MaxSide = 300;
  sys::MaxSigma = 2.5;
  sys::MaxPixel = 1000;
  ux::imageMode m = ux::parseUriToImagemode("?mode/2/w/400/h/299/b/3/s/s500x20/c/400-400");
  EXPECT_EQ(m.width, 300);
  EXPECT_EQ(m.height, 299);
  EXPECT_EQ(m.blur, 2.5);
  EXPECT_EQ(m.scaleL, (Scale{300, 20, 1000}));
  EXPECT_EQ(m.cropA, (Crop{300, 0, 300, 0}));
  sys::MaxSide = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(ux::parseSide("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ux::parseSide("-9223372036854775808"), std::numeric_limits<int64_t>::min());
}

// The first element marks the kind, 1 for an s prefix and 0 otherwise. It is kept even when the
// figures give no crop, as s0 shows. A scale's third entry is the pixel limit, 300000000 by
// default, even when the text has a third figure.
TEST_F(ImageQuery, CropAndScaleKinds) {
  EXPECT_EQ(ux::praseCrop(""), (std::pair<int, std::optional<Crop>>{0, std::nullopt}));
  EXPECT_EQ(ux::praseCrop("s0"), (std::pair<int, std::optional<Crop>>{1, std::nullopt}));
  EXPECT_EQ(ux::praseCrop("a5"), (std::pair<int, std::optional<Crop>>{0, Crop{5, 0, 0, 0}}));
  EXPECT_EQ(ux::praseScale("s5x6"), (std::pair<int, std::optional<Scale>>{1, Scale{5, 6, 300000000}}));
  EXPECT_EQ(ux::praseScale("5x6x7"), (std::pair<int, std::optional<Scale>>{0, Scale{5, 6, 300000000}}));
}

}  // namespace
