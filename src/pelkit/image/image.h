// The image transcoder: decodes a stored image, crops, scales, resizes or fills
// it, applies colour and geometry operations and encodes the result in a named
// format or again in the source's own. Whatever cannot be transformed comes
// back as the input bytes, so a request never fails because of a transform.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelkit/util/shared_bytes.h"
#include "tavrin/thrift/error.h"

namespace pelkit::image {

// Resampling filter of the mode resize and fill, by index: 0 nearest neighbour,
// 1 box, 2 linear, 3 Hermite, 4 Mitchell-Netravali, 5 Catmull-Rom, 6 cubic
// B-spline, 7 Gaussian, 8 Bartlett, 9 Lanczos (3 lobes), 10 Hann, 11 Hamming,
// 12 Blackman, 13 Welch, 14 cosine; any other value selects 4.
using ResampleFilter = int;
inline constexpr ResampleFilter kMitchell = 4;
inline constexpr ResampleFilter kLanczos = 9;

// Transform options; an empty or zero field leaves its step out.
struct Options {
  bool gray = false;
  bool invert = false;
  std::string format;           // target format; empty keeps the source's
  int64_t rotate = 0;           // degrees counter-clockwise
  bool fliph = false;           // mirror left to right
  bool flipv = false;           // mirror top to bottom
  std::vector<int64_t> cropA;   // width, height, x, y: clipped at the edges
  std::vector<int64_t> cropS;   // width, height, x, y: moved inside the image
  double blur = 0;              // Gaussian sigma, used when > 0
  std::vector<int64_t> scaleU;  // width, height[, pixel limit]: cover the box
  std::vector<int64_t> scaleL;  // width, height[, pixel limit]: fit inside it
};

// Process-wide limits of the transcoder.
struct Limits {
  int64_t maxPixel = 300000000;  // largest pixel count of a source or of any image in a transform
  int maxConcurrent = 0;         // transforms running at once in each of the two lanes (small
                                 // and large); 0: the number of cores this process may use
  uint64_t memoryBytes = 0;      // pixel memory of all transforms, and as much again in mapped files
                                 // with a scratch directory (UseScratch); 0: half the physical memory
  std::chrono::milliseconds cpuBudget{5000};  // CPU time of one transform, and as much again for each
                                              // 400 million operations it plans (sketch.h); past it
                                              // the input is answered
};

// The package's registration: starts the image library once and installs its
// security policy (only the six coders used here may read or write), under the
// default limits. An error says the policy could not be installed; the coders
// are then still chosen only from the sniffed type. Transforms that run before
// it start the library themselves.
thrift::Error Register();

// Lets the library keep pixel caches that do not fit in memory in files of the
// directory `dir` (made when missing; files a killed process left there are
// removed), mapped into memory, within Limits::memoryBytes more (or less where
// the system policy of the library says so). Call it once, before any
// transform runs and after the process owns `dir`. Without it pixels never
// leave memory.
thrift::Error UseScratch(const std::string& dir);

// Replaces the limits (starting the library when needed). The service that
// reads "maxpixel" sets them before it serves transforms.
void SetLimits(const Limits& limits);

class Image {
 public:
  ResampleFilter ResizeFilter = kMitchell;

  // Transforms `data` (see the steps in image.cpp). The result is the new image,
  // or `data` itself (no copy) whenever decoding or encoding is not possible,
  // the source type cannot be written, or the transform would make an image
  // past Limits::maxPixel or need more pixel memory than there is. An error
  // comes only from a failure inside a pixel operation or a transform that
  // spent its CPU budget; its value is `data` as well. `opts` may be null:
  // then only the mode step runs. Any number of threads may call it at once;
  // they are admitted as runtime.h's Admission tells, the others wait.
  thrift::Result<util::SharedBytes> Encode(const util::SharedBytes& data, int64_t width, int64_t height, uint8_t mode,
                                           const Options* opts) const;
};

// The source type named by the leading bytes: "png", "bmp", "jpeg", "gif",
// "tiff", "webp" (any RIFF), "psd", "ico", "avif"; "" when none matches or
// `data` is shorter than 8 bytes.
std::string imageType(std::string_view data);

}  // namespace pelkit::image
