// Writes an image as an icon file: a 6-byte header, one 16-byte entry per
// image, then the images themselves, each PNG-coded at the entry's size. The
// image library must have been started (pelkit::image::Register does that).
#pragma once

// Before Magick++.h, which would otherwise declare assert's handler inside
// its own namespace.
#include <cassert>

#include <Magick++.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/thrift/error.h"

namespace favik {

// The file header; all fields little-endian.
struct icoHeader {
  uint16_t Reserved = 0;
  uint16_t ImageType = 1;  // icon
  uint16_t Count = 0;      // number of entries
  static constexpr size_t Size() { return 6; }
  std::string Bytes() const;
};

// One directory entry; all fields little-endian.
struct icoEntry {
  uint8_t Width = 0;
  uint8_t Height = 0;
  uint8_t ColorCount = 0;
  uint8_t Reserved = 0;
  uint16_t Planes = 1;
  uint16_t BitsPerPixel = 32;
  uint32_t SizeInBytes = 0;  // length of the entry's PNG data
  uint32_t Offset = 0;       // where that data starts, from the start of the file
  static constexpr size_t Size() { return 16; }
  std::string Bytes() const;
};

// An entry's width and height.
using SizePair = std::pair<uint8_t, uint8_t>;

// Receives the file's bytes in order; a failure ends the encoding.
using Writer = std::function<thrift::Error(std::string_view)>;

// Writes the icon file of `image` to `w`: one entry per pair of `sizes` (each
// the image stretched to that size), then one of the image at its own size,
// scaled down proportionally when a side passes 255 (no side below 1). That
// last pair is appended to `sizes` when given; with no list a fresh one is used.
// Fails when a write fails or an entry's PNG cannot be made.
thrift::Error Encode(const Writer& w, const Magick::Image& image, std::vector<SizePair>* sizes);

// `image` resized to exactly `size` with the Mitchell-Netravali filter, as an
// RGBA PNG at the default compression; an error for a side of 0.
thrift::Result<std::string> getImageByThumbnails(const Magick::Image& image, SizePair size);

}  // namespace favik
