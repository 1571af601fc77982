// The image library behind the transcoder: its one-time start, the limits and
// security policy it runs under, the gate on concurrent transforms, and the
// decoder that reads only what the sniffed type names.
#pragma once

// Before Magick++.h, which would otherwise declare assert's handler inside
// its own namespace.
#include <cassert>

#include <Magick++.h>

#include <cstdint>
#include <optional>
#include <string_view>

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

// Holds a share of the library's pixel memory for a transform whose decoded
// image is `decoded`: two images of that size (the decoded one and one step's
// product) at 8 bytes a pixel. Waits while the shares of other transforms
// leave too little; one transform alone always goes ahead. So a burst of large
// images queues instead of failing for want of memory.
class MemoryShare {
 public:
  explicit MemoryShare(Size decoded);
  ~MemoryShare();
  MemoryShare(const MemoryShare&) = delete;
  MemoryShare& operator=(const MemoryShare&) = delete;

 private:
  uint64_t bytes_;
};

// A source whose header was read: the coder of its sniffed type and its size.
struct Source {
  Magick::Blob blob;  // the data, as the library reads it
  const char* coder;
  Size size;
};

// Reads the header of `data` with the coder of the sniffed `type` ("png",
// "bmp", "jpeg", "gif", "tiff", "webp"); nothing for any other type, for a
// header that coder cannot read, and for a size past maxside or maxpixel.
std::optional<Source> Ping(std::string_view data, std::string_view type);

// Decodes the first frame of `src`; nothing for data the coder cannot read or
// reads only in part. The image has no metadata, no virtual canvas offset, and
// RGB or grey colours. A JPEG may be decoded at 1/2, 1/4 or 1/8 of its size
// (by its decoder, far cheaper than decoding whole) while both sides stay at
// least `atLeast`'s; a zero `atLeast` decodes whole.
std::optional<Magick::Image> Decode(const Source& src, Size atLeast = {});

// Resets the virtual canvas after a step that moves it (crop, rotate).
void Repage(Magick::Image& image);

}  // namespace pelkit::image::runtime
