// The pixel steps: crops, scales, mode resize and fill, rotation.
#include "pelkit/image/steps.h"

#include <algorithm>

#include "pelkit/image/geometry.h"
#include "pelkit/image/runtime.h"

namespace pelkit::image {
namespace {

int64_t Columns(const Magick::Image& image) { return static_cast<int64_t>(image.columns()); }
int64_t Rows(const Magick::Image& image) { return static_cast<int64_t>(image.rows()); }

// Resamples to exactly `size`; an image already of that size is left as it is.
void ResizeTo(Magick::Image& image, Size size, Magick::FilterTypes filter) {
  if (size.w == Columns(image) && size.h == Rows(image)) return;
  runtime::CheckSize(size);
  Magick::Geometry g(static_cast<size_t>(size.w), static_cast<size_t>(size.h));
  g.aspect(true);  // exactly this size, whatever the ratio
  image.filterType(filter);
  image.resize(g);
}

// Keeps the part `r` of the picture; an empty `r` empties it.
void CropTo(Picture& p, Rect r) {
  if (r.empty()) {
    p.reset();
    return;
  }
  if (r == Rect{0, 0, Columns(*p), Rows(*p)}) return;
  p->crop(Magick::Geometry(static_cast<size_t>(r.w), static_cast<size_t>(r.h), r.x, r.y));
  runtime::Repage(*p);
}

}  // namespace

Magick::FilterTypes filterOf(ResampleFilter f) {
  static constexpr Magick::FilterTypes kFilters[] = {
      Magick::PointFilter,    Magick::BoxFilter,     Magick::TriangleFilter, Magick::HermiteFilter,
      Magick::MitchellFilter, Magick::CatromFilter,  Magick::SplineFilter,   Magick::GaussianFilter,
      Magick::BartlettFilter, Magick::LanczosFilter, Magick::HanningFilter,  Magick::HammingFilter,
      Magick::BlackmanFilter, Magick::WelshFilter,   Magick::CosineFilter,
  };
  if (f < 0 || f >= static_cast<int>(std::size(kFilters))) return Magick::MitchellFilter;
  return kFilters[f];
}

void cropImageByAnchor(Picture& p, const std::vector<int64_t>& c) {
  if (!p) return;
  CropTo(p, anchorCropRect(Columns(*p), Rows(*p), c[0], c[1], c[2], c[3]));
}

void cropImageBySide(Picture& p, const std::vector<int64_t>& c) {
  if (!p) return;
  CropTo(p, sideCropRect(Columns(*p), Rows(*p), c[0], c[1], c[2], c[3]));
}

void scaleImageWithRatio(Picture& p, int64_t w, int64_t h, int64_t limit, bool fitInside) {
  if (!p) return;
  const Size s = scaleSize(Columns(*p), Rows(*p), w, h, limit, fitInside);
  resizeImage(p, s.w, s.h, Magick::LanczosFilter);
}

void resizeImage(Picture& p, int64_t w, int64_t h, Magick::FilterTypes filter) {
  if (!p) return;
  const std::optional<Size> size = resizeSize(Columns(*p), Rows(*p), w, h);
  if (!size) {
    p.reset();
    return;
  }
  ResizeTo(*p, *size, filter);
}

void fillImage(Picture& p, int64_t w, int64_t h, Magick::FilterTypes filter) {
  if (!p) return;
  const std::optional<FillPlan> plan = fillPlan(Columns(*p), Rows(*p), w, h);
  if (!plan) {
    p.reset();
    return;
  }
  ResizeTo(*p, plan->scaled, filter);
  CropTo(p, plan->cut);
}

void rotateImage(Picture& p, int64_t degrees) {
  if (!p || degrees == 0) return;
  if (degrees % 90 != 0) {
    // Corners outside the rotated image are filled with the background.
    p->matte(true);
    p->backgroundColor(Magick::Color("none"));
  }
  const Size box = rotatedBox(Columns(*p), Rows(*p), static_cast<double>(degrees));
  p->rotate(-static_cast<double>(degrees));  // the library turns clockwise
  runtime::Repage(*p);
  // The library leaves a pixel or two of margin around an odd angle's result:
  // keep the centred bounding box.
  const int64_t w = Columns(*p), h = Rows(*p);
  if (w > box.w || h > box.h) {
    const Size keep{std::min(w, box.w), std::min(h, box.h)};
    CropTo(p, Rect{(w - keep.w) / 2, (h - keep.h) / 2, keep.w, keep.h});
  }
}

void grayImage(Picture& p) {
  if (p) p->grayscale(Magick::Rec601LumaPixelIntensityMethod);
}

void invertImage(Picture& p) {
  if (p) p->negate(false);  // colour channels only
}

void flopImage(Picture& p) {
  if (p) p->flop();
}

void flipImage(Picture& p) {
  if (p) p->flip();
}

void blurImage(Picture& p, double sigma) {
  if (p) p->blur(0, sigma);
}

Size sizeOf(const Picture& p) { return {Columns(*p), Rows(*p)}; }

}  // namespace pelkit::image
