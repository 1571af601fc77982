// A picture without pixels: what the transcoder's steps would make of a source
// of a known size, worked out from its header before anything is decoded. Each
// pixel step of steps.h has an overload here that reaches the same size by the
// same arithmetic, so the pipeline's one list of steps, run on a Sketch, plans
// the transform: its largest image, the most pixel memory it holds at once,
// and roughly how much pixel work it does.
#pragma once

// Before Magick++.h, which would otherwise declare assert's handler inside
// its own namespace.
#include <cassert>

#include <Magick++.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pelkit/image/geometry.h"

namespace pelkit::image {

// What a planned transform needs.
struct Footprint {
  uint64_t pixels = 0;  // the largest image it makes, the library's own intermediates included
  uint64_t bytes = 0;   // the most pixel memory (libwebp's encoder included) it holds at once
  double work = 0;      // pixel operations, roughly: one is about 3 ns of one core
};

class Sketch {
 public:
  // The image as its decoder gives it: `decoded`, which is `source` or, for a
  // JPEG, a scaled-down size of it; `type` is the sniffed source type.
  Sketch(Size source, Size decoded, std::string_view type);

  // False once a step has left no pixels; the later steps leave it so.
  explicit operator bool() const { return size_.has_value(); }
  // The current size; only while the sketch is not empty.
  Size size() const { return *size_; }

  // A step from the current image to `out` (none: the empty image) that also
  // makes an image of `aside` while it runs (none: no other image), holds the
  // input's pixels `inputs` times, and costs `work` operations.
  void Step(std::optional<Size> out, std::optional<Size> aside, int inputs, double work);
  // Encoding in a named `format` (empty: none asked), else in the source type:
  // its work, and the memory of the coder's copy of the image and of libwebp.
  void Encode(std::string_view format);

  Footprint footprint() const { return need_; }

 private:
  std::optional<Size> size_;
  uint64_t bytesPerPixel_;  // of the current image
  std::string_view type_;
  Footprint need_;
};

// The steps of steps.h, by size.
void cropImageByAnchor(Sketch& s, const std::vector<int64_t>& c);
void cropImageBySide(Sketch& s, const std::vector<int64_t>& c);
void scaleImageWithRatio(Sketch& s, int64_t w, int64_t h, int64_t limit, bool fitInside);
void resizeImage(Sketch& s, int64_t w, int64_t h, Magick::FilterTypes filter);
void fillImage(Sketch& s, int64_t w, int64_t h, Magick::FilterTypes filter);
void rotateImage(Sketch& s, int64_t degrees);
void grayImage(Sketch& s);
void invertImage(Sketch& s);
void flopImage(Sketch& s);
void flipImage(Sketch& s);
void blurImage(Sketch& s, double sigma);

inline Size sizeOf(const Sketch& s) { return s.size(); }

}  // namespace pelkit::image
