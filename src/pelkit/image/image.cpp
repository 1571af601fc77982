// The transcoder's pipeline: decode, option steps in a fixed order, encode.
#include <exception>
#include <utility>

#include "pelkit/image/geometry.h"
#include "pelkit/image/runtime.h"
#include "pelkit/image/steps.h"

namespace pelkit::image {
namespace {

// Crops, then ratio scales, each used only with its listed number of values.
void Reframe(Picture& p, const Options& o) {
  if (o.cropA.size() == 4) cropImageByAnchor(p, o.cropA);
  if (o.cropS.size() == 4) cropImageBySide(p, o.cropS);
  if (o.scaleU.size() >= 2) scaleImageWithRatio(p, o.scaleU[0], o.scaleU[1], o.scaleU.size() == 3 ? o.scaleU[2] : 0, false);
  if (o.scaleL.size() >= 2) scaleImageWithRatio(p, o.scaleL[0], o.scaleL[1], o.scaleL.size() == 3 ? o.scaleL[2] : 0, true);
}

// The resize or fill of the mode, with the transcoder's filter.
void ApplyMode(Picture& p, int64_t width, int64_t height, uint8_t mode, ResampleFilter filter) {
  if (!p || (width <= 0 && height <= 0)) return;
  const ModeTarget t = praseMode(mode, static_cast<int64_t>(p->columns()), static_cast<int64_t>(p->rows()), width, height);
  if (t.action == kFill) {
    fillImage(p, t.w, t.h, filterOf(filter));
  } else {
    resizeImage(p, t.w, t.h, filterOf(filter));
  }
}

// Colour and geometry steps, in this order.
void Retouch(Picture& p, const Options& o) {
  if (!p) return;
  if (o.gray) p->grayscale(Magick::Rec601LumaPixelIntensityMethod);
  if (o.invert) p->negate(false);  // colour channels only: alpha is kept
  rotateImage(p, o.rotate);
  if (o.fliph) p->flop();
  if (o.flipv) p->flip();
  if (o.blur > 0) p->blur(0, o.blur);  // radius chosen from sigma
}

// The encoded result, or nothing when the input must be answered as it is.
std::optional<std::string> Transform(std::string_view data, int64_t width, int64_t height, uint8_t mode,
                                     const Options* opts, ResampleFilter filter) {
  const std::string type = imageType(data);
  Picture p = runtime::Decode(data, type);
  if (!p) return std::nullopt;
  if (opts != nullptr) Reframe(p, *opts);
  ApplyMode(p, width, height, mode, filter);
  if (opts != nullptr) Retouch(p, *opts);
  // No encoder writes an image without pixels.
  if (!p) return std::nullopt;
  if (opts != nullptr && !opts->format.empty()) {
    thrift::Result<std::string> named = convertImageFormat(*p, opts->format);
    if (!named.err) return std::move(named.value);
  }
  return encodeSourceType(*p, type);
}

}  // namespace

thrift::Result<util::SharedBytes> Image::Encode(const util::SharedBytes& data, int64_t width, int64_t height,
                                                uint8_t mode, const Options* opts) const {
  runtime::Start();
  runtime::Slot slot;
  try {
    std::optional<std::string> out = Transform(data.view(), width, height, mode, opts, ResizeFilter);
    if (!out) return {data, {}};
    return {util::SharedBytes::Own(std::move(*out)), {}};
  } catch (const std::exception& e) {
    return {data, thrift::Error(e.what())};
  } catch (...) {
    return {data, thrift::Error("image: transform failed")};
  }
}

}  // namespace pelkit::image
