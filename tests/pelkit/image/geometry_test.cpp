// The transcoder's size arithmetic, as numbers: modes, crops, scales, resize
// and fill plans, and the range of the float-to-integer conversions.
#include "pelkit/image/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

namespace pelkit::image {
namespace {

// The limits of int64_t serve as extreme requests, and the tables expect them to come back
// unchanged where a function passes a side through (as kMin does in the last test).
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Results computed through a double that overflow come back as plus or minus this bound:
// TruncInt(1e300) is kBound and TruncInt(-1e300) is -kBound.
constexpr int64_t kBound = int64_t{1} << 53;  // where conversions saturate

}  // namespace

// Readable failure messages.
void PrintTo(const Size& s, std::ostream* os) { *os << s.w << "x" << s.h; }
// Printed as WxH+X+Y, while the braces in the tables below list a Rect as x, y, w, h.
void PrintTo(const Rect& r, std::ostream* os) { *os << r.w << "x" << r.h << "+" << r.x << "+" << r.y; }
void PrintTo(const ModeTarget& t, std::ostream* os) {
  *os << t.w << "x" << t.h << (t.action == kFill ? " fill" : " resize");
}

namespace {

// sw and sh are the source's sides, W and H the request, and want the target side pair with its
// action.
struct ModeCase {
  const char* what;
  uint8_t mode;
  int64_t sw, sh, W, H;
  ModeTarget want;
};

// In mode 2, 1000x500 asked for 400x300 has scales 0.4 and 0.6, so the larger, 0.6, gives 600x300.
// A negative width of -5 in mode 0 gives a height of -2.5, which comes back as -2, truncated
// toward zero.
TEST(PraseMode, Table) {
  const ModeCase cases[] = {
      {"smaller than the request on both sides keeps its size", 0, 100, 50, 400, 400, {100, 50, kResize}},
      {"smaller on both sides keeps its size whatever the mode", 1, 100, 50, 400, 400, {100, 50, kResize}},
      {"mode 0 landscape, width bound", 0, 1000, 500, 400, 400, {400, 200, kResize}},
      {"mode 0 portrait turns the request", 0, 500, 1000, 400, 200, {200, 400, kResize}},
      {"mode 0 only the height exceeds", 0, 1000, 500, 1200, 400, {800, 400, kResize}},
      {"mode 0 with no height bounds the width only", 0, 1000, 500, 400, 0, {400, 200, kResize}},
      {"mode 1 with no height fills a square", 1, 300, 300, 100, 0, {100, 100, kFill}},
      {"mode 1 fills the box, not turned", 1, 500, 1000, 400, 200, {400, 200, kFill}},
      {"mode 1 caps the box at the source", 1, 300, 200, 400, 100, {300, 100, kFill}},
      {"mode 2 width only", 2, 1000, 500, 400, 0, {400, 200, kResize}},
      {"mode 2 height only", 2, 1000, 500, 0, 100, {200, 100, kResize}},
      {"mode 2 both sides: the larger scale wins", 2, 1000, 500, 400, 300, {600, 300, kResize}},
      {"mode 2 a side already inside keeps the image", 2, 1000, 500, 400, 600, {1000, 500, kResize}},
      {"mode 3 width only counts as a square", 3, 1000, 500, 400, 0, {800, 400, kResize}},
      {"mode 3 height only counts as a square", 3, 1000, 800, 0, 400, {500, 400, kResize}},
      {"mode 3 both sides, not turned", 3, 500, 1000, 400, 200, {400, 800, kResize}},
      {"mode 4 both sides, turned", 4, 500, 1000, 400, 200, {200, 400, kResize}},
      {"mode 5 fills the turned box", 5, 500, 1000, 400, 200, {200, 400, kFill}},
      {"an unknown mode keeps the size", 6, 1000, 500, 100, 100, {1000, 500, kResize}},
      {"mode 255 keeps the size", 255, 1000, 500, 100, 100, {1000, 500, kResize}},
      {"a negative width passes through to the resize", 0, 1000, 500, -5, 0, {-5, -2, kResize}},
  };
  for (const ModeCase& c : cases) {
    EXPECT_EQ(praseMode(c.mode, c.sw, c.sh, c.W, c.H), c.want) << c.what;
  }
}

struct SizeCase {
  int64_t sw, sh, w, h;
  Size want;
};

// For 1000x500 in 400x300, the height bounds the result, giving 600x300 rather than the 400x200
// the width alone would give.
TEST(SizeRules, MinMaxAndThumbnail) {
  const SizeCase minCases[] = {
      {100, 50, 400, 400, {100, 50}},     // fits already
      {100, 50, 0, 0, {100, 50}},         // zero sides count as the source's
      {1000, 500, 300, 400, {300, 150}},  // both exceed, h not below w
      {1000, 500, 400, 300, {600, 300}},  // both exceed, h below w: by the height
      {1000, 500, 400, 600, {400, 200}},  // only the width exceeds
      {500, 1000, 600, 400, {200, 400}},  // only the height exceeds
  };
  for (const SizeCase& c : minCases) {
    EXPECT_EQ(getMinAndkeepRatio(c.sw, c.sh, c.w, c.h), c.want) << c.sw << "x" << c.sh << " in " << c.w << "x" << c.h;
  }
  // For 1000x500 to 100x400, the height scale of 0.8 beats the width scale of 0.1, giving 800x400.
  const SizeCase maxCases[] = {
      {1000, 500, 400, 200, {400, 200}}, {1000, 500, 1000, 100, {1000, 500}},  // width already within
      {1000, 500, 400, 100, {400, 200}},                                       // width scale is larger
      {1000, 500, 100, 400, {800, 400}},                                       // height scale is larger
      {1000, 500, 200, 300, {600, 300}},                                       // height scale is larger
      {1000, 500, 0, 300, {1000, 500}},                                        // zero width counts as the source's
  };
  for (const SizeCase& c : maxCases) {
    EXPECT_EQ(getMaxAndkeepRatio(c.sw, c.sh, c.w, c.h), c.want) << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h;
  }
  // A zero side takes the other side's value (100x0 on a square gives 100x100), a box past the
  // source keeps the source, 0x0 stays 0x0, and negative sides pass through.
  const SizeCase thumbCases[] = {
      {300, 300, 100, 0, {100, 100}}, {300, 300, 0, 50, {50, 50}},  {300, 200, 400, 500, {300, 200}},
      {300, 200, 0, 0, {0, 0}},       {300, 200, -4, 10, {-4, 10}},
  };
  for (const SizeCase& c : thumbCases) {
    EXPECT_EQ(getSideByThubnail(c.sw, c.sh, c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

// anchor is the expected anchorCropRect result and side the expected sideCropRect result, for an
// iw x ih image and the request w x h at (x, y).
struct CropCase {
  const char* what;
  int64_t iw, ih, w, h, x, y;
  Rect anchor, side;
};

// The anchor crop keeps its origin and clips to the image, so 50 wide at x 980 of 1000 leaves 20.
// The side crop moves the rectangle inside instead, to x 950. A negative side grows left or up: w
// -50 at x 100 becomes x 50, w 50.
TEST(Crops, Table) {
  const CropCase cases[] = {
      {"inside", 1000, 800, 50, 50, 10, 20, {10, 20, 50, 50}, {10, 20, 50, 50}},
      {"past the right edge", 1000, 800, 50, 50, 980, 0, {980, 0, 20, 50}, {950, 0, 50, 50}},
      {"past the bottom edge", 1000, 800, 50, 50, 0, 790, {0, 790, 50, 10}, {0, 750, 50, 50}},
      {"negative origin", 1000, 800, 50, 50, -20, -30, {0, 0, 30, 20}, {0, 0, 50, 50}},
      {"wholly outside", 1000, 800, 50, 50, 2000, 0, {}, {950, 0, 50, 50}},
      {"negative sides extend left and up", 1000, 800, -50, -40, 100, 100, {50, 60, 50, 40}, {50, 60, 50, 40}},
      {"larger than the image", 100, 80, 500, 500, 10, 10, {10, 10, 90, 70}, {0, 0, 100, 80}},
      {"extreme values stay in range", 100, 80, kMax, kMax, kMax, kMin, {}, {0, 0, 100, 80}},
      {"extreme negative sides", 100, 80, kMin, kMin, 50, 50, {0, 0, 50, 50}, {0, 0, 50, 50}},
  };
  for (const CropCase& c : cases) {
    EXPECT_EQ(anchorCropRect(c.iw, c.ih, c.w, c.h, c.x, c.y), c.anchor) << "anchor: " << c.what;
    EXPECT_EQ(sideCropRect(c.iw, c.ih, c.w, c.h, c.x, c.y), c.side) << "side: " << c.what;
  }
}

// cover is scaleSize with its last argument false, fit with it true; limit caps the pixel count,
// and 0 means no cap.
struct ScaleCase {
  const char* what;
  int64_t iw, ih, w, h, limit;
  Size cover, fit;
};

// For 1200x600 in 300x300, cover uses the larger scale, 0.5, to give 600x300, and fit the smaller,
// 0.25, to give 300x150. Under a limit of 10000 pixels, 1200x600 becomes 141x70, 9870 pixels. A
// box of 300x0 counts as 300x1: fit's scale of 1/600 gives 2x1.
TEST(Scales, Table) {
  const ScaleCase cases[] = {
      {"wide image", 1200, 600, 300, 300, 0, {600, 300}, {300, 150}},
      {"tall image", 600, 1200, 300, 300, 0, {300, 600}, {150, 300}},
      {"zero height counts as 1", 1200, 600, 300, 0, 0, {300, 150}, {2, 1}},
      {"pixel limit", 1200, 600, 300, 300, 10000, {141, 70}, {141, 70}},
      {"limit not reached", 1200, 600, 300, 300, 1000000, {600, 300}, {300, 150}},
      // A 1 x 100000 image covering a large box: the ratio makes a side far
      // beyond any image, which stays a plain number here (1e-5 is inexact).
      {"extreme ratio", 1, 100000, 10000, 10000, 0, {10000, 999999999}, {0, 10000}},
      {"extreme ratio under the pixel limit", 1, 100000, 10000, 10000, 300000000, {54, 5477225}, {0, 10000}},
      {"sides near 2^63 saturate", 2, 1, kMax, kMax, 0, {kBound, kBound}, {kBound, kBound / 2}},
  };
  for (const ScaleCase& c : cases) {
    EXPECT_EQ(scaleSize(c.iw, c.ih, c.w, c.h, c.limit, false), c.cover) << "cover: " << c.what;
    EXPECT_EQ(scaleSize(c.iw, c.ih, c.w, c.h, c.limit, true), c.fit) << "fit: " << c.what;
  }
}

// The missing side is rounded to nearest and kept at least 1. When neither side is given, or
// either is negative, there is no size.
TEST(Resize, ZeroSideKeepsTheRatio) {
  struct Case {
    int64_t sw, sh, w, h;
    std::optional<Size> want;
  } cases[] = {
      {1000, 500, 400, 200, Size{400, 200}}, {1000, 500, 0, 100, Size{200, 100}},
      {1000, 333, 100, 0, Size{100, 33}},  // 33.3 rounds down
      {1000, 335, 100, 0, Size{100, 34}},  // 33.5 rounds up
      {1000, 1, 100, 0, Size{100, 1}},     // at least 1
      {1000, 500, 0, 0, std::nullopt},       {1000, 500, -1, 10, std::nullopt},
      {1000, 500, 10, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resizeSize(c.sw, c.sh, c.w, c.h), c.want) << c.sw << "x" << c.sh << " to " << c.w << "x" << c.h;
  }
}

// The 1920x1080 source scales by 200/1080 to 355.6 wide, rounded to 356. The 200-wide centre cut
// then starts at (356 - 200) / 2 = 78.
TEST(Fill, ScalesToCoverAndCutsTheCentre) {
  EXPECT_EQ(fillPlan(300, 300, 100, 100), (FillPlan{{100, 100}, {0, 0, 100, 100}}));
  EXPECT_EQ(fillPlan(1000, 500, 100, 100), (FillPlan{{200, 100}, {50, 0, 100, 100}}));
  EXPECT_EQ(fillPlan(500, 1000, 100, 100), (FillPlan{{100, 200}, {0, 50, 100, 100}}));
  EXPECT_EQ(fillPlan(1920, 1080, 200, 200), (FillPlan{{356, 200}, {78, 0, 200, 200}}));
  EXPECT_EQ(fillPlan(300, 200, 300, 200), (FillPlan{{300, 200}, {0, 0, 300, 200}}));
  EXPECT_EQ(fillPlan(300, 200, 0, 100), std::nullopt);
  EXPECT_EQ(fillPlan(300, 200, 100, -1), std::nullopt);
}

// Each result is the source times a multiple of 1/8, with the trailing comment giving the ratio
// and the scale chosen. Fractions round up, so 1001/8 = 125.1 gives 126. A request the source does
// not exceed, or one of 0x0, keeps the full size.
TEST(JpegScaling, SmallestEighthsAtLeastTheRequest) {
  EXPECT_EQ(jpegScaledSize({1920, 1080}, {712, 400}), (Size{960, 540}));  // 2: 1/2
  EXPECT_EQ(jpegScaledSize({1600, 1200}, {266, 200}), (Size{400, 300}));  // 6: 2/8
  EXPECT_EQ(jpegScaledSize({1000, 1000}, {300, 300}), (Size{375, 375}));  // 3: 3/8
  EXPECT_EQ(jpegScaledSize({4000, 3000}, {100, 100}), (Size{500, 375}));  // 30: 1/8
  EXPECT_EQ(jpegScaledSize({1001, 999}, {100, 100}), (Size{126, 125}));   // rounded up
  EXPECT_EQ(jpegScaledSize({1920, 1080}, {1000, 600}), (Size{1920, 1080}));
  EXPECT_EQ(jpegScaledSize({1920, 1080}, {0, 0}), (Size{1920, 1080}));
}

// The box rounds up: 300x100 at 30 degrees gives 300*0.866 + 100*0.5 = 309.8, so 310 wide, and 150
// + 86.6 = 236.6, so 237 high. Angles equal modulo 360 give the same box, so -270 acts as 90.
TEST(Rotation, BoundingBox) {
  EXPECT_EQ(rotatedBox(100, 100, 45), (Size{142, 142}));
  EXPECT_EQ(rotatedBox(300, 100, 90), (Size{100, 300}));
  EXPECT_EQ(rotatedBox(300, 100, -270), (Size{100, 300}));
  EXPECT_EQ(rotatedBox(300, 100, 180), (Size{300, 100}));
  EXPECT_EQ(rotatedBox(300, 100, 30), (Size{310, 237}));
  EXPECT_EQ(rotatedBox(300, 100, 10000 * 360.0 + 30), (Size{310, 237}));
}

// Conversion truncates toward zero, NaN gives 0, infinities saturate at the bound, and values past
// the 32-bit range such as 2^31 keep their integer part.
TEST(TruncInt, RangeChecked) {
  EXPECT_EQ(TruncInt(2.9), 2);
  EXPECT_EQ(TruncInt(-2.9), -2);
  EXPECT_EQ(TruncInt(std::nan("")), 0);
  EXPECT_EQ(TruncInt(1e300), kBound);
  EXPECT_EQ(TruncInt(-1e300), -kBound);
  EXPECT_EQ(TruncInt(std::numeric_limits<double>::infinity()), kBound);
  EXPECT_EQ(TruncInt(2147483648.5), 2147483648);
}

TEST(PraseMode, ExtremeRequestsStayInRange) {
  // Ratios of a 1 x 100000 image and requests near the integer limits: every
  // result is a finite number the size check can refuse.
  EXPECT_EQ(praseMode(2, 1, 100000, 0, kMax), (ModeTarget{1, 100000, kResize}));
  // A request of kMax on one side with 0 on the other keeps the source, because mode 2 keeps the
  // image when a side is already inside.
  EXPECT_EQ(praseMode(2, 100000, 1, kMax, 0), (ModeTarget{100000, 1, kResize}));
  // The computed side of 10 / 100000 * kMin goes through a double and saturates at -kBound, while
  // the requested kMin comes back as it was given.
  EXPECT_EQ(praseMode(0, 100000, 1, 10, kMin), (ModeTarget{-kBound, kMin, kResize}));
  EXPECT_EQ(praseMode(0, 1, 100000, kMin, kMin), (ModeTarget{kMin, -kBound, kResize}));
}

}  // namespace
}  // namespace pelkit::image
