// Source-type sniffing and the encoders of named and source formats.
#include "favik/ico.h"
#include "pelkit/image/steps.h"

namespace pelkit::image {
namespace {

using namespace std::string_view_literals;

// How one format is written.
struct Target {
  const char* coder;
  size_t quality = 0;  // 0: the coder's default
  Magick::CompressionType compression = Magick::UndefinedCompression;
  // A coder option such as webp:lossless=true; none when `magick` is null.
  struct Define {
    const char* magick = nullptr;
    const char* key = nullptr;
    const char* value = nullptr;
  } option;
};

constexpr Magick::CompressionType kDefault = Magick::UndefinedCompression;
const Target kJpeg95{"JPEG", 95, kDefault, {}};
const Target kJpeg75{"JPEG", 75, kDefault, {}};
const Target kPng{"PNG", 0, kDefault, {}};
const Target kGif{"GIF", 0, kDefault, {}};  // the coder reduces the image to at most 256 colours
const Target kBmp{"BMP", 0, kDefault, {}};
const Target kTiffDeflate{"TIFF", 0, Magick::ZipCompression, {"tiff", "predictor", "2"}};
const Target kTiffPlain{"TIFF", 0, Magick::NoCompression, {}};
// libwebp's exact mode stays off: colours under fully transparent pixels may
// change. The quality is libwebp's default effort: left unset, the coder would
// take the quality a JPEG source was saved with.
const Target kWebpLossless{"WEBP", 75, kDefault, {"webp", "lossless", "true"}};
const Target kWebpLossy{"WEBP", 90, kDefault, {"webp", "lossless", "false"}};

// Reduces `image` to a palette of at most 256 colours, as the GIF coder would
// (with one transparent entry when some pixel is not opaque); false when the
// library could not, say for want of pixel memory for the palette indexes or
// once the CPU budget stopped it. The GIF coder itself would go on then and
// read the indexes through a null pointer.
bool ToPalette(Magick::Image& image) {
  image.type(image.isOpaque() ? Magick::PaletteType : Magick::PaletteBilevelMatteType);
  if (image.classType() != Magick::PseudoClass || image.colorMapSize() > 256) return false;
  MagickCore::ExceptionInfo* e = MagickCore::AcquireExceptionInfo();
  const bool indexed = MagickCore::GetVirtualPixels(image.constImage(), 0, 0, 1, 1, e) != nullptr &&
                       MagickCore::GetVirtualIndexQueue(image.constImage()) != nullptr;
  MagickCore::DestroyExceptionInfo(e);
  return indexed;
}

// Writes a copy of `image` (the copy shares the pixels), so that the settings of
// one attempt never reach the next. The compression is always set: a decoded
// image remembers its source's, which the TIFF coder would otherwise reuse.
std::optional<std::string> Write(Magick::Image image, const Target& t) {
  try {
    image.compressType(t.compression);
    if (t.quality != 0) image.quality(t.quality);
    if (t.option.magick != nullptr) image.defineValue(t.option.magick, t.option.key, t.option.value);
    // A grey image (the grey step leaves the grey colourspace) is named grey to
    // the PNG coder, which then writes 8-bit grey samples at once instead of
    // first searching every pixel for a palette (a third of its time).
    if (t.coder == "PNG"sv && image.colorSpace() == Magick::GRAYColorspace) {
      image.defineValue("png", "color-type", image.matte() ? "4" : "0");
      image.defineValue("png", "bit-depth", "8");
    }
    if (t.coder == "GIF"sv && !ToPalette(image)) return std::nullopt;
    Magick::Blob blob;
    image.write(&blob, t.coder);
    if (blob.length() == 0) return std::nullopt;
    return std::string(static_cast<const char*>(blob.data()), blob.length());
  } catch (...) {
    return std::nullopt;
  }
}

thrift::Result<std::string> Ico(const Magick::Image& image) {
  std::vector<favik::SizePair> sizes;
  for (int side : {16, 32, 48, 64, 128}) {
    if (static_cast<size_t>(side) < image.columns() && static_cast<size_t>(side) < image.rows()) {
      sizes.emplace_back(side, side);
    }
  }
  std::string out;
  auto append = [&out](std::string_view bytes) {
    out.append(bytes);
    return thrift::Error();
  };
  if (thrift::Error err = favik::Encode(append, image, &sizes)) return {{}, err};
  return {std::move(out), {}};
}

}  // namespace

// A 12-byte box header (size 00 00 00 0C) naming "avif".
constexpr std::string_view kAvif = "\0\0\0\x0c" "avif"sv;

std::string imageType(std::string_view data) {
  if (data.size() < 8) return "";
  auto starts = [data](std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; };
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "png";
  if (starts("BM"sv)) return "bmp";
  if (starts("\xff\xd8"sv)) return "jpeg";
  if (starts("GIF89a"sv) || starts("GIF87a"sv)) return "gif";
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return "tiff";
  if (starts("RIFF"sv)) return "webp";
  if (starts("8BPS"sv)) return "psd";
  if (starts("\0\0\1\0"sv)) return "ico";
  if (starts(kAvif)) return "avif";
  return "";
}

thrift::Result<std::string> convertImageFormat(const Magick::Image& image, std::string_view format) {
  const Target* t = nullptr;
  if (format == "jpg" || format == "jpeg") {
    t = &kJpeg95;
  } else if (format == "png") {
    t = &kPng;
  } else if (format == "gif") {
    t = &kGif;
  } else if (format == "bmp") {
    t = &kBmp;
  } else if (format == "tif" || format == "tiff") {
    t = &kTiffDeflate;
  } else if (format == "webp") {
    t = &kWebpLossless;
  } else if (format == "ico") {
    return Ico(image);
  } else {
    return {{}, thrift::Error("unsupported image format: " + std::string(format))};
  }
  std::optional<std::string> out = Write(image, *t);
  if (!out) return {{}, thrift::Error("image: cannot encode as " + std::string(format))};
  return {std::move(*out), {}};
}

std::optional<std::string> encodeSourceType(const Magick::Image& image, std::string_view type) {
  if (type == "jpeg") return Write(image, kJpeg75);
  if (type == "png") return Write(image, kPng);
  if (type == "gif") return Write(image, kGif);
  if (type == "bmp") return Write(image, kBmp);
  if (type == "tiff") return Write(image, kTiffPlain);
  if (type == "webp") return Write(image, kWebpLossy);
  return std::nullopt;
}

}  // namespace pelkit::image
