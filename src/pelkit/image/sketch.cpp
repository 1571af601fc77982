// The steps of the transcoder by size: the images each one makes, the memory it
// holds and its work, as the image library does them.
#include "pelkit/image/sketch.h"

#include <algorithm>
#include <cmath>

namespace pelkit::image {
namespace {

// Bytes of one pixel in the library's pixel cache: four 16-bit samples, and a
// 16-bit palette index more for the images of palette formats.
constexpr uint64_t kPixelBytes = 8;
constexpr uint64_t kPalettePixelBytes = 10;

uint64_t Pixels(Size s) {
  uint64_t n = 0;
  if (s.w <= 0 || s.h <= 0) return 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(s.w), static_cast<uint64_t>(s.h), &n)) return UINT64_MAX;
  return n;
}

uint64_t Times(uint64_t a, uint64_t b) {
  uint64_t n = 0;
  return __builtin_mul_overflow(a, b, &n) ? UINT64_MAX : n;
}

uint64_t Plus(uint64_t a, uint64_t b) {
  uint64_t n = 0;
  return __builtin_add_overflow(a, b, &n) ? UINT64_MAX : n;
}

double Work(Size s, double perPixel) { return static_cast<double>(Pixels(s)) * perPixel; }

// Keeps the part `r`, as CropTo of steps.cpp does.
void Crop(Sketch& s, Rect r) {
  if (r.empty()) {
    s.Step(std::nullopt, std::nullopt, 1, 0);
    return;
  }
  if (r == Rect{0, 0, s.size().w, s.size().h}) return;
  s.Step(Size{r.w, r.h}, std::nullopt, 1, Work({r.w, r.h}, 1));
}

// Resamples to `out`, as ResizeTo of steps.cpp does: the library filters along
// the direction it shrinks more first, into an image between the two sizes,
// and spends about four operations a pixel of each of the three.
void ResizeTo(Sketch& s, Size out) {
  const Size in = s.size();
  if (out == in) return;
  const double xf = static_cast<double>(out.w) / static_cast<double>(in.w);
  const double yf = static_cast<double>(out.h) / static_cast<double>(in.h);
  const Size between = xf > yf ? Size{out.w, in.h} : Size{in.w, out.h};
  s.Step(out, between, 1, Work(in, 4) + Work(between, 4) + Work(out, 4));
}

// Operations a pixel costs to decode (one is about 3 ns of one core): PNG and
// WebP inflate and unfilter, GIF expands its codes, the others copy samples.
double DecodeWork(std::string_view type) {
  if (type == "png" || type == "webp") return 6;
  if (type == "gif") return 4;
  return 1;
}

// Operations a pixel costs to encode: PNG tries filters at a high zlib level,
// GIF quantises to a palette, lossless WebP searches hardest.
double EncodeWork(std::string_view format, bool namedWebp) {
  if (format == "webp") return namedWebp ? 240 : 40;
  if (format == "png" || format == "ico") return 150;
  if (format == "gif") return 200;
  if (format == "jpeg" || format == "jpg") return 3;
  return 2;
}

// Bytes a pixel of the image that the coder of `format` writes holds besides
// the image: the library's copy for the coder (a palette image for GIF) and,
// for WebP, libwebp's own buffers (ARGB samples, and for lossless coding its
// hash chains and backward references: about 24 bytes a pixel in all).
uint64_t EncodeBytes(std::string_view format, bool namedWebp) {
  if (format == "gif") return kPalettePixelBytes;
  if (format == "webp") return kPixelBytes + (namedWebp ? 24 : 8);
  return kPixelBytes;
}

}  // namespace

Sketch::Sketch(Size source, Size decoded, std::string_view type)
    : size_(decoded), bytesPerPixel_(type == "png" || type == "gif" ? kPalettePixelBytes : kPixelBytes), type_(type) {
  need_.pixels = Pixels(decoded);
  need_.bytes = Times(need_.pixels, bytesPerPixel_);
  // A scaled-down JPEG still reads every coefficient of the whole source.
  need_.work = Work(decoded, DecodeWork(type)) + std::max(0.0, Work(source, 0.25) - Work(decoded, 0.25));
}

void Sketch::Step(std::optional<Size> out, std::optional<Size> aside, int inputs, double work) {
  if (!size_) return;
  uint64_t held = Times(Times(Pixels(*size_), bytesPerPixel_), static_cast<uint64_t>(inputs));
  for (const std::optional<Size>& made : {aside, out}) {
    if (!made) continue;
    need_.pixels = std::max(need_.pixels, Pixels(*made));
    // A step that keeps no input works in place: the image keeps its pixel size.
    held = Plus(held, Times(Pixels(*made), inputs == 0 ? bytesPerPixel_ : kPixelBytes));
  }
  need_.bytes = std::max(need_.bytes, held);
  need_.work += work;
  if (inputs > 0) bytesPerPixel_ = kPixelBytes;
  size_ = out;
}

void Sketch::Encode(std::string_view format) {
  if (!size_) return;
  // A name that cannot be written falls back to the source type.
  const double named = format.empty() ? 0 : EncodeWork(format, true);
  need_.work += Work(*size_, std::max(named, EncodeWork(type_, false)));
  const uint64_t coder = std::max(format.empty() ? 0 : EncodeBytes(format, true), EncodeBytes(type_, false));
  need_.bytes = std::max(need_.bytes, Times(Pixels(*size_), bytesPerPixel_ + coder));
}

void cropImageByAnchor(Sketch& s, const std::vector<int64_t>& c) {
  if (!s) return;
  Crop(s, anchorCropRect(s.size().w, s.size().h, c[0], c[1], c[2], c[3]));
}

void cropImageBySide(Sketch& s, const std::vector<int64_t>& c) {
  if (!s) return;
  Crop(s, sideCropRect(s.size().w, s.size().h, c[0], c[1], c[2], c[3]));
}

void scaleImageWithRatio(Sketch& s, int64_t w, int64_t h, int64_t limit, bool fitInside) {
  if (!s) return;
  const Size to = scaleSize(s.size().w, s.size().h, w, h, limit, fitInside);
  resizeImage(s, to.w, to.h, Magick::LanczosFilter);
}

void resizeImage(Sketch& s, int64_t w, int64_t h, Magick::FilterTypes) {
  if (!s) return;
  const std::optional<Size> to = resizeSize(s.size().w, s.size().h, w, h);
  if (!to) {
    s.Step(std::nullopt, std::nullopt, 1, 0);
    return;
  }
  ResizeTo(s, *to);
}

void fillImage(Sketch& s, int64_t w, int64_t h, Magick::FilterTypes) {
  if (!s) return;
  const std::optional<FillPlan> plan = fillPlan(s.size().w, s.size().h, w, h);
  if (!plan) {
    s.Step(std::nullopt, std::nullopt, 1, 0);
    return;
  }
  ResizeTo(s, plan->scaled);
  Crop(s, plan->cut);
}

void rotateImage(Sketch& s, int64_t degrees) {
  if (!s || degrees == 0) return;
  const Size box = rotatedBox(s.size().w, s.size().h, static_cast<double>(degrees));
  if (degrees % 90 == 0) {
    s.Step(box, std::nullopt, 1, Work(box, 1));
    return;
  }
  // The library turns a copy of the image, interpolating every pixel of a
  // canvas a pixel or two wider than the bounding box, which is then cut out.
  const Size drawn{box.w + 2, box.h + 2};
  s.Step(drawn, std::nullopt, 2, Work(drawn, 16));
  s.Step(box, std::nullopt, 1, Work(box, 1));
}

void grayImage(Sketch& s) {
  if (s) s.Step(s.size(), std::nullopt, 0, Work(s.size(), 1));
}

void invertImage(Sketch& s) {
  if (s) s.Step(s.size(), std::nullopt, 0, Work(s.size(), 1));
}

void flopImage(Sketch& s) {
  if (s) s.Step(s.size(), std::nullopt, 1, Work(s.size(), 1));
}

void flipImage(Sketch& s) {
  if (s) s.Step(s.size(), std::nullopt, 1, Work(s.size(), 1));
}

void blurImage(Sketch& s, double sigma) {
  if (!s) return;
  // Two passes of a one-dimensional Gaussian kernel about ten sigmas wide; the
  // library keeps the first pass's image beside the input and the result.
  const double taps = 2 * (10 * std::min(sigma, 1e6) + 1);
  s.Step(s.size(), s.size(), 1, Work(s.size(), taps));
}

}  // namespace pelkit::image
