// The size arithmetic of the transcoder: target sizes of the modes, the two
// crops, the two ratio scales, resize and fill plans. Numbers only, no pixels.
// Divisions are in floating point; every float-to-integer conversion goes
// through TruncInt, so no input (however large or negative) overflows.
#pragma once

#include <cstdint>
#include <optional>

namespace pelkit::image {

struct Size {
  int64_t w = 0;
  int64_t h = 0;
  bool operator==(const Size&) const = default;
};

// A rectangle inside an image; a side of 0 or less is the empty image.
struct Rect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t w = 0;
  int64_t h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  bool operator==(const Rect&) const = default;
};

// Toward zero, saturated at +-2^53 (the sum of two results cannot overflow and
// converts to a double exactly); NaN gives 0.
int64_t TruncInt(double v);

// The step of the mode: a target size and what to do with it.
inline constexpr int kResize = 0;
inline constexpr int kFill = 1;
struct ModeTarget {
  int64_t w = 0;
  int64_t h = 0;
  int action = kResize;
  bool operator==(const ModeTarget&) const = default;
};

// Target of mode `mode` for an image sw x sh and a request W x H.
ModeTarget praseMode(uint8_t mode, int64_t sw, int64_t sh, int64_t W, int64_t H);

// Fits sw x sh into w x h keeping the ratio (a zero side counts as the source's).
Size getMinAndkeepRatio(int64_t sw, int64_t sh, int64_t w, int64_t h);
// Shrinks sw x sh until one side meets w x h keeping the ratio; unchanged when a
// side is already within (a zero side counts as the source's).
Size getMaxAndkeepRatio(int64_t sw, int64_t sh, int64_t w, int64_t h);
// The thumbnail box: each side at most the source's; a zero side takes the other.
Size getSideByThubnail(int64_t sw, int64_t sh, int64_t w, int64_t h);

// The crop clipped at the edges (w, h, x, y) of an image iw x ih.
Rect anchorCropRect(int64_t iw, int64_t ih, int64_t w, int64_t h, int64_t x, int64_t y);
// The crop moved inside the image (w, h, x, y), then clipped.
Rect sideCropRect(int64_t iw, int64_t ih, int64_t w, int64_t h, int64_t x, int64_t y);

// Size of the ratio scale of an image iw x ih to the box w x h: covering it, or
// fitting inside it; a limit > 0 caps the pixel count.
Size scaleSize(int64_t iw, int64_t ih, int64_t w, int64_t h, int64_t limit, bool fitInside);

// The size a resize of sw x sh to w x h makes: a zero side keeps the ratio
// (nearest, halves up, at least 1); nothing (the empty image) for 0 x 0 or a
// negative side.
std::optional<Size> resizeSize(int64_t sw, int64_t sh, int64_t w, int64_t h);

// A fill of sw x sh to w x h: resize to `scaled` (covering w x h), then keep `cut`.
struct FillPlan {
  Size scaled;
  Rect cut;
  bool operator==(const FillPlan&) const = default;
};
// Nothing (the empty image) when a side of w x h is 0 or less.
std::optional<FillPlan> fillPlan(int64_t sw, int64_t sh, int64_t w, int64_t h);

// The size a JPEG decoder gives a `source` image asked to come out at least
// `atLeast`: it scales by the smallest M/8 that is at least 1/d, d the whole
// number of times `atLeast` fits into `source` (the smaller of the two sides).
Size jpegScaledSize(Size source, Size atLeast);

// The bounding box of a w x h rectangle turned by `degrees`.
Size rotatedBox(int64_t w, int64_t h, double degrees);

}  // namespace pelkit::image
