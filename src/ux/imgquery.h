// The image transform query of the client file service: '?imageView2/1/w/200/h/100'
// and its kin read into an imageMode, within the configured limits ("maxside",
// "maxsigma", "maxpixel", read at each parse).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pelkit/image/image.h"
#include "pelkit/util/shared_bytes.h"

namespace ux {

// One parsed query; zero, false, empty or none means the transform is not asked for.
struct imageMode {
  int64_t mode = 0;    // "?mode", "?imageView", "?imageView2"
  int64_t width = 0;   // "w", "width"
  int64_t height = 0;  // "h", "height"
  bool gray = false;   // "g", "gray", "grey"
  bool invert = false; // "i", "invert"
  std::string format;  // "f", "format"
  int64_t rotate = 0;  // "r", "rotate"
  bool fliph = false;  // "fliph"
  bool flipv = false;  // "flipv"
  std::optional<std::array<int64_t, 4>> cropA;  // "c", "crop": W[xH][-X[-Y]] or aW...
  std::optional<std::array<int64_t, 4>> cropS;  // "c", "crop": sW[xH][-X[-Y]]
  double blur = 0;                              // "b", "blur"
  std::optional<std::array<int64_t, 3>> scaleU; // "s", "scale": W[xH]
  std::optional<std::array<int64_t, 3>> scaleL; // "s", "scale": sW[xH]

  bool operator==(const imageMode&) const = default;

  // The transcoder's options: every field but mode, width and height.
  pelkit::image::Options getOptions() const;
};

// A side (also a rotation): the value as a decimal integer, 0 when it is not one,
// capped at sys::MaxSide (no lower bound).
int64_t parseSide(std::string_view value);

// A blur sigma: the value as a decimal real, 0 when it is not one, capped at
// sys::MaxSigma.
double parseSigma(std::string_view value);

// A crop value '[a|s]W[xH][-X[-Y]]': kind 1 for a leading 's' (moved inside the
// image), else 0 (clipped at the edges); no list when every number is 0 or the
// value has more than three '-' pieces.
std::pair<int, std::optional<std::array<int64_t, 4>>> praseCrop(std::string_view value);

// A scale value '[s]W[xH]': kind 1 for a leading 's' (fit inside), else 0 (cover);
// the third number is sys::MaxPixel; no list when both sides are 0.
std::pair<int, std::optional<std::array<int64_t, 3>>> praseScale(std::string_view value);

// Reads a whole query (with its leading '?') as '/'-separated key/value pairs; keys
// compare case-sensitively, unknown keys and a last key without a value are ignored,
// and a later pair overwrites an earlier one. Every text yields a record.
imageMode parseUriToImagemode(std::string_view query);

// The process's one image transcoder. Its resampling filter is set once, by
// initImageCodec, before any web service listens; read-only afterwards.
extern pelkit::image::Image imageCodec;

// Sets imageCodec's filter from the configuration ("resample" 1: Lanczos, anything
// else: Mitchell-Netravali) and hands the transcoder the configured "maxpixel"
// limit. Only the first call does anything.
void initImageCodec();

// `stored` transformed as `m` asks, by imageCodec; `stored`
// itself whenever the transcoder cannot produce an image (a transform never fails
// a request).
pelkit::util::SharedBytes transcode(const pelkit::util::SharedBytes& stored, const imageMode& m);

}  // namespace ux
