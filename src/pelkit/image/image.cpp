// The transcoder's pipeline: read the header, plan, wait for admission, decode,
// the option steps in their order (pipeline.h), encode; all under a CPU budget.
#include <algorithm>
#include <exception>
#include <utility>

#include "pelkit/image/geometry.h"
#include "pelkit/image/pipeline.h"
#include "pelkit/image/runtime.h"
#include "pelkit/image/sketch.h"
#include "pelkit/image/steps.h"
#include "pelkit/image/strip.h"

namespace pelkit::image {
namespace {

// The planned work that one default CPU budget pays for beside the fixed part:
// about 1.2 s of one core by the estimates, what a 12-megapixel photograph's
// heavier steps take on an idle machine, so that a busy one still finishes.
constexpr double kWorkPerBudget = 400e6;

// The CPU budget of a transform that plans `work`: the configured budget, and
// as much again for every kWorkPerBudget operations.
std::chrono::nanoseconds BudgetFor(std::chrono::milliseconds base, double work) {
  const double scaled = static_cast<double>(base.count()) * (1 + std::max(0.0, work) / kWorkPerBudget);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(scaled, 1e12)));
}

// The mode's target, when the header already tells it: a mode step is asked
// for and no option step changes the size before it.
std::optional<ModeTarget> PlannedTarget(Size source, const Request& r) {
  if (r.width <= 0 && r.height <= 0) return std::nullopt;
  const Options* o = r.opts;
  if (o != nullptr &&
      (o->cropA.size() == 4 || o->cropS.size() == 4 || o->scaleU.size() >= 2 || o->scaleL.size() >= 2)) {
    return std::nullopt;
  }
  return praseMode(r.mode, source.w, source.h, r.width, r.height);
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

std::string_view Format(const Request& r) { return r.opts != nullptr ? std::string_view(r.opts->format) : ""; }

// The encoded image: in the named format when one is asked for and can be
// written, else in the source type; nothing when neither can.
std::optional<std::string> EncodeResult(const Magick::Image& image, const Request& r, std::string_view type) {
  if (!Format(r).empty()) {
    thrift::Result<std::string> named = convertImageFormat(image, Format(r));
    if (!named.err) return std::move(named.value);
  }
  return encodeSourceType(image, type);
}

// The encoded result, or nothing when the input must be answered as it is.
std::optional<std::string> Transform(std::string_view data, Request r) {
  const std::string type = imageType(data);
  // The decoders never see metadata: a flood of text chunks or a profile
  // that inflates to gigabytes costs one pass over the file here.
  std::optional<runtime::Source> src = runtime::Ping(stripMetadata(data, type), type);
  if (!src) return std::nullopt;
  r.planned = PlannedTarget(src->size, r);
  const Size atLeast = DecodeAtLeast(type, src->size, r.planned);
  Sketch plan(src->size, jpegScaledSize(src->size, atLeast), type);
  runSteps(plan, r, [] {});
  plan.Encode(Format(r));
  const runtime::Admission admitted(plan.footprint());
  if (!admitted) return std::nullopt;
  runtime::Budget budget(BudgetFor(runtime::Current().cpuBudget, plan.footprint().work));
  Picture p = runtime::Decode(*src, atLeast, budget);
  budget.Check();
  if (!p) return std::nullopt;
  runSteps(p, r, [&budget] { budget.Check(); });
  // No encoder writes an image without pixels.
  if (!p) return std::nullopt;
  std::optional<std::string> out = EncodeResult(*p, r, type);
  budget.Check();  // an encoder that was stopped leaves a part of the image
  return out;
}

}  // namespace

thrift::Result<util::SharedBytes> Image::Encode(const util::SharedBytes& data, int64_t width, int64_t height,
                                                uint8_t mode, const Options* opts) const {
  runtime::Start();
  try {
    std::optional<std::string> out = Transform(data.view(), Request{width, height, mode, opts, ResizeFilter, {}});
    if (!out) return {data, {}};
    return {util::SharedBytes::Own(std::move(*out)), {}};
  } catch (const std::exception& e) {
    return {data, thrift::Error(e.what())};
  } catch (...) {
    return {data, thrift::Error("image: transform failed")};
  }
}

}  // namespace pelkit::image
