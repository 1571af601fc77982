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
  auto limit = [](const std::vector<int64_t>& s) { return s.size() == 3 ? s[2] : 0; };
  if (o.scaleU.size() >= 2) scaleImageWithRatio(p, o.scaleU[0], o.scaleU[1], limit(o.scaleU), false);
  if (o.scaleL.size() >= 2) scaleImageWithRatio(p, o.scaleL[0], o.scaleL[1], limit(o.scaleL), true);
}

// The mode's target, when the header already tells it: a mode step is asked
// for and no option step changes the size before it.
std::optional<ModeTarget> PlannedTarget(Size source, int64_t width, int64_t height, uint8_t mode, const Options* o) {
  if (width <= 0 && height <= 0) return std::nullopt;
  if (o != nullptr &&
      (o->cropA.size() == 4 || o->cropS.size() == 4 || o->scaleU.size() >= 2 || o->scaleL.size() >= 2)) {
    return std::nullopt;
  }
  return praseMode(mode, source.w, source.h, width, height);
}

// How large a JPEG must come out of its decoder for the planned target: twice
// what the resize or fill needs, so that the resampling filter still does the
// shrinking. Zero (decode whole) for other types, unplanned targets, and when
// the decoder could not halve the image even once.
Size DecodeAtLeast(std::string_view type, Size source, const std::optional<ModeTarget>& t) {
  if (type != "jpeg" || !t) return {};
  std::optional<Size> need;
  if (t->action == kFill) {
    if (std::optional<FillPlan> plan = fillPlan(source.w, source.h, t->w, t->h)) need = plan->scaled;
  } else {
    need = resizeSize(source.w, source.h, t->w, t->h);
  }
  if (!need || need->w * 4 > source.w || need->h * 4 > source.h) return {};
  return {need->w * 2, need->h * 2};
}

// The resize or fill of the mode, with the transcoder's filter; toward the
// planned target when there is one (the image may have been decoded smaller).
void ApplyMode(Picture& p, int64_t width, int64_t height, uint8_t mode, ResampleFilter filter,
               const std::optional<ModeTarget>& planned) {
  if (!p || (width <= 0 && height <= 0)) return;
  const ModeTarget t =
      planned ? *planned
              : praseMode(mode, static_cast<int64_t>(p->columns()), static_cast<int64_t>(p->rows()), width, height);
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
  const std::optional<runtime::Source> src = runtime::Ping(data, type);
  if (!src) return std::nullopt;
  const std::optional<ModeTarget> planned = PlannedTarget(src->size, width, height, mode, opts);
  const Size atLeast = DecodeAtLeast(type, src->size, planned);
  runtime::MemoryShare share(jpegScaledSize(src->size, atLeast));
  Picture p = runtime::Decode(*src, atLeast);
  if (!p) return std::nullopt;
  if (opts != nullptr) Reframe(p, *opts);
  ApplyMode(p, width, height, mode, filter, planned);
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
