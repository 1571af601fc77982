// The pixel steps of the transcoder and its encoders, on Magick++ images. A
// step that leaves no pixels (a crop outside the image, a resize to 0 x 0)
// makes the picture empty; every later step leaves an empty picture alone.
#pragma once

// Before Magick++.h, which would otherwise declare assert's handler inside
// its own namespace.
#include <cassert>

#include <Magick++.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelkit/image/geometry.h"
#include "pelkit/image/image.h"
#include "tavrin/thrift/error.h"

namespace pelkit::image {

using Picture = std::optional<Magick::Image>;

// The library's filter for a filter index (Mitchell for an unknown index).
Magick::FilterTypes filterOf(ResampleFilter f);

// Crop clipped at the edges; `c` is width, height, x, y.
void cropImageByAnchor(Picture& p, const std::vector<int64_t>& c);
// Crop moved inside the image; `c` is width, height, x, y.
void cropImageBySide(Picture& p, const std::vector<int64_t>& c);
// Ratio scale to cover (or fit inside) w x h, capped at `limit` pixels when
// limit > 0, with the Lanczos filter.
void scaleImageWithRatio(Picture& p, int64_t w, int64_t h, int64_t limit, bool fitInside);
// Resize to w x h (a zero side keeps the ratio).
void resizeImage(Picture& p, int64_t w, int64_t h, Magick::FilterTypes filter);
// Scale to cover w x h and keep the centred w x h part.
void fillImage(Picture& p, int64_t w, int64_t h, Magick::FilterTypes filter);
// Counter-clockwise; the canvas grows to the rotated image's bounding box and
// what the image does not cover is transparent.
void rotateImage(Picture& p, int64_t degrees);
// Grey by Rec. 601 luma.
void grayImage(Picture& p);
// The colour channels inverted; alpha is kept.
void invertImage(Picture& p);
// Mirrored left to right.
void flopImage(Picture& p);
// Mirrored top to bottom.
void flipImage(Picture& p);
// Gaussian blur of `sigma`, the radius chosen from it.
void blurImage(Picture& p, double sigma);

// The size of a picture that is not empty.
Size sizeOf(const Picture& p);

// The image in a named format: "jpg"/"jpeg" (quality 95), "png", "gif", "bmp",
// "tif"/"tiff" (Deflate, horizontal predictor), "webp" (lossless), "ico".
// Error "unsupported image format: <name>" for any other name, and an error
// when the encoder fails.
thrift::Result<std::string> convertImageFormat(const Magick::Image& image, std::string_view format);

// The image in its source type: "jpeg" (quality 75), "png", "gif", "bmp",
// "tiff" (uncompressed), "webp" (lossy, quality 90); nothing for another type
// or when the encoder fails.
std::optional<std::string> encodeSourceType(const Magick::Image& image, std::string_view type);

}  // namespace pelkit::image
