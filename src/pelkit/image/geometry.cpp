// The size arithmetic of the modes, crops, scales, resizes and fills.
#include "pelkit/image/geometry.h"

#include <algorithm>
#include <cmath>

namespace pelkit::image {
namespace {

constexpr int64_t kBound = int64_t{1} << 53;

// Inputs are clamped to +-2^53 before they are added, which changes no result
// (images are far smaller) and keeps every sum in range.
int64_t Clamp(int64_t v) { return std::clamp(v, -kBound, kBound); }
double D(int64_t v) { return static_cast<double>(v); }

// The part inside an iw x ih image of the rectangle spanned by the corners
// (x0, y0) and (x1, y1), in either order; empty when they do not overlap.
Rect Clip(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t iw, int64_t ih) {
  int64_t left = std::max<int64_t>(std::min(x0, x1), 0), right = std::min(std::max(x0, x1), iw);
  int64_t top = std::max<int64_t>(std::min(y0, y1), 0), bottom = std::min(std::max(y0, y1), ih);
  if (right <= left || bottom <= top) return Rect{};
  return Rect{left, top, right - left, bottom - top};
}

// getMaxAndkeepRatio where a zero side of the box takes the other one.
Size MaxSquare(int64_t sw, int64_t sh, int64_t w, int64_t h) {
  if (w == 0) return getMaxAndkeepRatio(sw, sh, h, h);
  if (h == 0) return getMaxAndkeepRatio(sw, sh, w, w);
  return getMaxAndkeepRatio(sw, sh, w, h);
}

ModeTarget Resize(Size s) { return ModeTarget{s.w, s.h, kResize}; }
ModeTarget Fill(Size s) { return ModeTarget{s.w, s.h, kFill}; }

}  // namespace

int64_t TruncInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= D(kBound)) return kBound;
  if (v <= -D(kBound)) return -kBound;
  return static_cast<int64_t>(v);  // toward zero
}

ModeTarget praseMode(uint8_t mode, int64_t sw, int64_t sh, int64_t W, int64_t H) {
  // The request turned to the image's orientation.
  const int64_t LW = sw >= sh ? W : H, LH = sw >= sh ? H : W;
  if (sw < LW && sh < LH) return Resize({sw, sh});
  switch (mode) {
    case 0:
      return Resize(getMinAndkeepRatio(sw, sh, LW, LH));
    case 1:
      return Fill(getSideByThubnail(sw, sh, W, H));
    case 2:
      if (W == 0) return Resize(getMaxAndkeepRatio(sw, sh, TruncInt(D(H) * D(sw) / D(sh)), H));
      if (H == 0) return Resize(getMaxAndkeepRatio(sw, sh, W, TruncInt(D(W) / D(sw) * D(sh))));
      return Resize(getMaxAndkeepRatio(sw, sh, LW, LH));
    case 3:
      return Resize(MaxSquare(sw, sh, W, H));
    case 4:
      return Resize(MaxSquare(sw, sh, LW, LH));
    case 5:
      return Fill(getSideByThubnail(sw, sh, LW, LH));
    default:
      return Resize({sw, sh});
  }
}

Size getMinAndkeepRatio(int64_t sw, int64_t sh, int64_t w, int64_t h) {
  if (w == 0) w = sw;
  if (h == 0) h = sh;
  if (sw <= w && sh <= h) return {sw, sh};
  const double r = D(sw) / D(sh);
  const bool wide = sw > w, tall = sh > h;
  if (wide && tall) return h < w ? Size{TruncInt(r * D(h)), h} : Size{w, TruncInt(D(w) / r)};
  if (wide) return {w, TruncInt(D(w) / r)};
  return {TruncInt(r * D(h)), h};
}

Size getMaxAndkeepRatio(int64_t sw, int64_t sh, int64_t w, int64_t h) {
  if (w == 0) w = sw;
  if (h == 0) h = sh;
  if (sw <= w || sh <= h) return {sw, sh};
  const double r = D(sw) / D(sh);
  if (D(w) / D(sw) > D(h) / D(sh)) return {w, TruncInt(D(w) / r)};
  return {TruncInt(D(h) * r), h};
}

Size getSideByThubnail(int64_t sw, int64_t sh, int64_t w, int64_t h) {
  Size s{std::min(sw, w), std::min(sh, h)};
  if (s.w == 0) s.w = s.h;
  if (s.h == 0) s.h = s.w;
  return s;
}

Rect anchorCropRect(int64_t iw, int64_t ih, int64_t w, int64_t h, int64_t x, int64_t y) {
  w = Clamp(w), h = Clamp(h), x = Clamp(x), y = Clamp(y);
  // Shortened where it passes the right or bottom edge; a rectangle already
  // inside keeps its size, since then neither condition holds.
  if (x + w > iw) w = iw - x;
  if (y + h > ih) h = ih - y;
  return Clip(x, y, x + w, y + h, iw, ih);
}

Rect sideCropRect(int64_t iw, int64_t ih, int64_t w, int64_t h, int64_t x, int64_t y) {
  w = Clamp(w), h = Clamp(h), x = Clamp(x), y = Clamp(y);
  x = x < 0 ? 0 : std::min(x, iw - w);
  y = y < 0 ? 0 : std::min(y, ih - h);
  return Clip(x, y, x + w, y + h, iw, ih);
}

Size scaleSize(int64_t iw, int64_t ih, int64_t w, int64_t h, int64_t limit, bool fitInside) {
  const double r = D(iw) / D(ih);
  w = w == 0 ? 1 : Clamp(w);
  h = h == 0 ? 1 : Clamp(h);
  const bool wider = r > D(w) / D(h);
  if (fitInside == wider) {
    h = TruncInt(D(w) / r);
  } else {
    w = TruncInt(r * D(h));
  }
  if (limit > 0 && static_cast<__int128>(w) * h > limit) {
    const double s = std::sqrt(D(limit) / (D(w) * D(h)));
    w = TruncInt(D(w) * s);
    h = TruncInt(D(h) * s);
  }
  return {w, h};
}

std::optional<Size> resizeSize(int64_t sw, int64_t sh, int64_t w, int64_t h) {
  if (w < 0 || h < 0 || (w == 0 && h == 0) || sw <= 0 || sh <= 0) return std::nullopt;
  if (w == 0) w = std::max<int64_t>(1, TruncInt(std::floor(D(h) * D(sw) / D(sh) + 0.5)));
  if (h == 0) h = std::max<int64_t>(1, TruncInt(std::floor(D(w) * D(sh) / D(sw) + 0.5)));
  return Size{w, h};
}

std::optional<FillPlan> fillPlan(int64_t sw, int64_t sh, int64_t w, int64_t h) {
  if (w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return std::nullopt;
  w = Clamp(w), h = Clamp(h);
  // Scale by the side that makes the image cover the box, then cut the centre.
  const bool narrower = D(sw) / D(sh) < D(w) / D(h);
  const Size scaled = narrower ? *resizeSize(sw, sh, w, 0) : *resizeSize(sw, sh, 0, h);
  const int64_t x = (scaled.w - w) / 2, y = (scaled.h - h) / 2;
  return FillPlan{scaled, Clip(x, y, x + w, y + h, scaled.w, scaled.h)};
}

Size jpegScaledSize(Size source, Size atLeast) {
  if (atLeast.w <= 0 || atLeast.h <= 0) return source;
  const int64_t d = std::min(source.w / atLeast.w, source.h / atLeast.h);
  if (d <= 1) return source;
  const int64_t m = (8 + d - 1) / d;  // eighths
  return {(source.w * m + 7) / 8, (source.h * m + 7) / 8};
}

Size rotatedBox(int64_t w, int64_t h, double degrees) {
  const double rad = std::fmod(degrees, 360.0) * (M_PI / 180);
  const double c = std::fabs(std::cos(rad)), s = std::fabs(std::sin(rad));
  // A hair below the next whole number still counts as that number, so that
  // quarter turns give the sides exactly.
  constexpr double kSlack = 1e-9;
  return {TruncInt(std::ceil(D(w) * c + D(h) * s - kSlack)), TruncInt(std::ceil(D(w) * s + D(h) * c - kSlack))};
}

}  // namespace pelkit::image
