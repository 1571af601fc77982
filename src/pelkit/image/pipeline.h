// The transcoder's steps in their one order, on a picture with pixels
// (Picture, steps.h) or on one that only follows the sizes (Sketch, sketch.h),
// so that a transform and its plan cannot disagree about what comes when.
#pragma once

#include <cstdint>
#include <optional>

#include "pelkit/image/geometry.h"
#include "pelkit/image/image.h"
#include "pelkit/image/sketch.h"
#include "pelkit/image/steps.h"

namespace pelkit::image {

// What a transform is asked to do between decoding and encoding.
struct Request {
  int64_t width = 0;
  int64_t height = 0;
  uint8_t mode = 0;
  const Options* opts = nullptr;  // null: only the mode step
  ResampleFilter filter = kMitchell;
  // The mode's target when the source's header already tells it (no option
  // step changes the size before the mode's); the image may then be decoded
  // smaller than the header says.
  std::optional<ModeTarget> planned;
};

// The resize or fill of the mode, with the request's filter.
template <class P>
void applyMode(P& p, const Request& r) {
  const Size s = sizeOf(p);
  const ModeTarget t = r.planned ? *r.planned : praseMode(r.mode, s.w, s.h, r.width, r.height);
  if (t.action == kFill) {
    fillImage(p, t.w, t.h, filterOf(r.filter));
  } else {
    resizeImage(p, t.w, t.h, filterOf(r.filter));
  }
}

// Runs on `p` every step that `r` asks for: crops, ratio scales (each used only
// with its listed number of values), the mode, then the colour and geometry
// steps. A step leaves an empty picture alone. `after` is called after each
// step that ran.
template <class P, class After>
void runSteps(P& p, const Request& r, After after) {
  auto step = [&](bool asked, auto run) {
    if (!asked || !p) return;
    run();
    after();
  };
  const Options none;
  const Options& o = r.opts != nullptr ? *r.opts : none;
  auto limit = [](const std::vector<int64_t>& s) { return s.size() == 3 ? s[2] : 0; };
  step(o.cropA.size() == 4, [&] { cropImageByAnchor(p, o.cropA); });
  step(o.cropS.size() == 4, [&] { cropImageBySide(p, o.cropS); });
  step(o.scaleU.size() >= 2, [&] { scaleImageWithRatio(p, o.scaleU[0], o.scaleU[1], limit(o.scaleU), false); });
  step(o.scaleL.size() >= 2, [&] { scaleImageWithRatio(p, o.scaleL[0], o.scaleL[1], limit(o.scaleL), true); });
  step(r.width > 0 || r.height > 0, [&] { applyMode(p, r); });
  step(o.gray, [&] { grayImage(p); });
  step(o.invert, [&] { invertImage(p); });
  step(o.rotate != 0, [&] { rotateImage(p, o.rotate); });
  step(o.fliph, [&] { flopImage(p); });
  step(o.flipv, [&] { flipImage(p); });
  step(o.blur > 0, [&] { blurImage(p, o.blur); });
}

}  // namespace pelkit::image
