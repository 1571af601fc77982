// The image library behind the transcoder: its one-time start, the limits and
// security policy it runs under, the gate on concurrent transforms, and the
// decoder that reads only what the sniffed type names.
#pragma once

#include <optional>
#include <string_view>

#include <Magick++.h>

#include "pelkit/image/geometry.h"
#include "pelkit/image/image.h"

namespace pelkit::image::runtime {

// Starts the library once (with default limits when Register has not run).
void Start();

// The limits in force.
Limits Current();

// Throws (a Magick::ErrorResourceLimit) when an image of `size` would pass
// maxside or maxpixel; images are made only after this check.
void CheckSize(Size size);

// Holds one of the Limits::maxConcurrent transform slots; waits for a free one.
class Slot {
 public:
  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// The first frame of `data` decoded by the coder of the sniffed `type` ("png",
// "bmp", "jpeg", "gif", "tiff", "webp"); nothing for any other type, for data
// that coder cannot read or reads only in part, and for an image whose header
// passes maxside or maxpixel (checked before any pixel is decoded). The image
// has no metadata, no virtual canvas offset, and RGB or grey colours.
std::optional<Magick::Image> Decode(std::string_view data, std::string_view type);

// Resets the virtual canvas after a step that moves it (crop, rotate).
void Repage(Magick::Image& image);

}  // namespace pelkit::image::runtime
