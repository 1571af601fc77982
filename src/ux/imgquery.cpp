// Reading image transform queries into imageMode records.
#include "ux/imgquery.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <vector>

#include "pelkit/util/decimal.h"
#include "quillo/logger/logger.h"
#include "sys/conf.h"

namespace ux {

namespace {

// Always returns at least one piece and keeps empty ones ("a//b" gives "a", "", "b"; "" gives one
// empty piece), so callers may read element 0 without a size check.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(s.substr(start));
      return pieces;
    }
    pieces.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A leading '+' is accepted as a sign of a sigma (std::from_chars takes only '-').
std::string_view dropPlus(std::string_view s) {
  // A lone "+" is kept, and so are "+-…" and "++…", so that from_chars then rejects them and the
  // sigma reads as 0.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') return s.substr(1);
  return s;
}

// True when the value reads as the integer 1 ('1', '+1', '01').
bool isOne(std::string_view value) { return pelkit::util::ParseInt64(value) == 1; }

}  // namespace

int64_t parseSide(std::string_view value) {
  // Only the upper end is capped, so a negative value such as a negative rotation passes through
  // unchanged.
  int64_t v = pelkit::util::ParseInt64(value).value_or(0);
  return v > sys::MaxSide ? sys::MaxSide : v;
}

double parseSigma(std::string_view value) {
  std::string_view s = dropPlus(value);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "1.5px" gives 0. A NaN gives 0, while an infinity is kept and
  // then capped at sys::MaxSigma.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || std::isnan(v)) return 0;
  return v > sys::MaxSigma ? sys::MaxSigma : v;
}

std::pair<int, std::optional<std::array<int64_t, 4>>> praseCrop(std::string_view value) {
  if (value.empty()) return {0, std::nullopt};
  // A leading 'a' is dropped like 's' but keeps kind 0. Example: "s100x50-10-20" gives kind 1 and
  // {100, 50, 10, 20}.
  const int kind = value[0] == 's' ? 1 : 0;
  if (value[0] == 's' || value[0] == 'a') value.remove_prefix(1);
  std::array<int64_t, 4> crop{0, 0, 0, 0};
  std::vector<std::string_view> dashes = split(value, '-');
  // With four or more pieces ("1-2-3-4"), crop stays all zero, so the check below returns no list.
  if (dashes.size() <= 3) {
    std::vector<std::string_view> sides = split(dashes[0], 'x');
    crop[0] = parseSide(sides[0]);
    if (sides.size() > 1) crop[1] = parseSide(sides[1]);
    if (dashes.size() > 1) crop[2] = parseSide(dashes[1]);
    if (dashes.size() > 2) crop[3] = parseSide(dashes[2]);
  }
  // A crop whose every number reads as 0 counts as not asked for, whatever its prefix.
  if (crop == std::array<int64_t, 4>{0, 0, 0, 0}) return {kind, std::nullopt};
  return {kind, crop};
}

std::pair<int, std::optional<std::array<int64_t, 3>>> praseScale(std::string_view value) {
  if (value.empty()) return {0, std::nullopt};
  int kind = 0;
  if (value[0] == 's') {
    kind = 1;
    value.remove_prefix(1);
  }
  std::vector<std::string_view> sides = split(value, 'x');
  const int64_t w = parseSide(sides[0]);
  const int64_t h = sides.size() > 1 ? parseSide(sides[1]) : 0;
  // Example: "s200" gives kind 1 and {200, 0, sys::MaxPixel}; "sx" gives kind 1 and no list.
  if (w == 0 && h == 0) return {kind, std::nullopt};
  return {kind, std::array<int64_t, 3>{w, h, sys::MaxPixel}};
}

imageMode parseUriToImagemode(std::string_view query) {
  imageMode m;
  std::vector<std::string_view> pieces = split(query, '/');
  // Pieces are taken two at a time. "?imageView2/1/w/200/h/100" gives mode 1, width 200 and height
  // 100; a trailing odd piece is skipped.
  for (size_t i = 0; i + 1 < pieces.size(); i += 2) {
    const std::string_view key = pieces[i];
    const std::string_view value = pieces[i + 1];
    if (key == "?mode" || key == "?imageView" || key == "?imageView2") {
      m.mode = pelkit::util::ParseInt64(value).value_or(0);
    } else if (key == "w" || key == "width") {
      m.width = parseSide(value);
    } else if (key == "h" || key == "height") {
      m.height = parseSide(value);
    } else if (key == "r" || key == "rotate") {
      m.rotate = parseSide(value);
    } else if (key == "g" || key == "gray" || key == "grey") {
      // The flags only ever turn on: after "g/1", a later "g/0" leaves gray true.
      m.gray = m.gray || isOne(value);
    } else if (key == "i" || key == "invert") {
      m.invert = m.invert || isOne(value);
    } else if (key == "fliph") {
      m.fliph = m.fliph || isOne(value);
    } else if (key == "flipv") {
      m.flipv = m.flipv || isOne(value);
    } else if (key == "f" || key == "format") {
      m.format = value;
    } else if (key == "b" || key == "blur") {
      m.blur = parseSigma(value);
    } else if (key == "c" || key == "crop") {
      auto [kind, crop] = praseCrop(value);
      // The kind picks which field the crop goes to. A crop that yields no list leaves any earlier
      // one in place.
      if (crop) (kind == 0 ? m.cropA : m.cropS) = crop;
    } else if (key == "s" || key == "scale") {
      auto [kind, scale] = praseScale(value);
      if (scale) (kind == 0 ? m.scaleU : m.scaleL) = scale;
    }
  }
  return m;
}

pelkit::image::Options imageMode::getOptions() const {
  // An absent list becomes an empty vector.
  auto list = [](const auto& a) {
    return a ? std::vector<int64_t>(a->begin(), a->end()) : std::vector<int64_t>();
  };
  pelkit::image::Options o;
  o.gray = gray;
  o.invert = invert;
  o.format = format;
  o.rotate = rotate;
  o.fliph = fliph;
  o.flipv = flipv;
  o.cropA = list(cropA);
  o.cropS = list(cropS);
  o.blur = blur;
  o.scaleU = list(scaleU);
  o.scaleL = list(scaleL);
  return o;
}

pelkit::image::Image imageCodec;

void initImageCodec() {
  // With call_once, concurrent first callers wait until the first call finishes; every later call
  // returns at once.
  static std::once_flag once;
  std::call_once(once, [] {
    imageCodec.ResizeFilter = sys::Conf.Resample == 1 ? pelkit::image::kLanczos : pelkit::image::kMitchell;
    pelkit::image::Limits limits;
    limits.maxPixel = sys::MaxPixel;  // "maxside" caps the query's values, not the images
    pelkit::image::SetLimits(limits);
    // Pixel caches past memory go to mapped files of the data directory's disk.
    if (thrift::Error err = pelkit::image::UseScratch(sys::DataDir + "/imagecache")) {
      logger::Warn("image transforms: ", err);
    }
  });
}

pelkit::util::SharedBytes transcode(const pelkit::util::SharedBytes& stored, const imageMode& m) {
  const pelkit::image::Options opts = m.getOptions();
  // The mode travels as a byte: its low 8 bits.
  auto out = imageCodec.Encode(stored, m.width, m.height, static_cast<uint8_t>(m.mode), &opts);
  return out.err ? stored : out.value;
}

}  // namespace ux
