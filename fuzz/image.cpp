// Fuzz target: an image transform of the client file service: the query read
// into a transform, then the stored bytes transformed by the process's
// transcoder (decode, crop, scale, resize, colour and geometry steps, encode).
// The limits are those of a server configured with "maxside" 256 and
// "maxpixel" 65536, so that each run stays small. Input: the query (its
// leading '?' included) up to the first line feed, then the image.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pelkit/image/image.h"
#include "pelkit/util/shared_bytes.h"
#include "sys/conf.h"
#include "ux/imgquery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    sys::MaxSide = 256;
    sys::MaxPixel = 65536;
    sys::MaxSigma = sys::kDefaultMaxSigma;
    (void)pelkit::image::Register();
    ux::initImageCodec();
    return true;
  }();
  (void)ready;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  const ux::imageMode mode = ux::parseUriToImagemode(input.substr(0, eol));
  const auto stored = pelkit::util::SharedBytes::Own(std::string(input.substr(eol + 1)));
  (void)ux::transcode(stored, mode);
  return 0;
}
