// The part of an image file that places its pixels, without what only
// describes them, so that no decoder ever reads (or inflates) metadata.
#pragma once

#include <string>
#include <string_view>

namespace pelkit::image {

// `data` of the sniffed `type` in one linear pass, with its metadata dropped:
//  - PNG: only IHDR, PLTE, IDAT, IEND, the other critical chunks, and the
//    first tRNS, gAMA, cHRM and sRGB are kept (no text, zTXt, iCCP, eXIf,
//    private or animation chunks); nothing after IEND;
//  - JPEG: APPn segments (but the first APP0 and the Adobe APP14, which tells
//    the colour transform) and comments are dropped; nothing after EOI;
//  - GIF: comment, plain-text and application extensions and every frame
//    after the first are dropped;
//  - WebP: ICCP, EXIF, XMP and unknown chunks are dropped (and their flags in
//    VP8X cleared).
// What is kept stays byte for byte. Where the structure cannot be followed
// (a file cut short, a length past the end) the rest is kept as it is: the
// decoder then meets what it would have met. Other types come back whole.
std::string stripMetadata(std::string_view data, std::string_view type);

}  // namespace pelkit::image
