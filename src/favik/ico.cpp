// The icon file encoder: header, entries and PNG payloads.
#include "favik/ico.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace favik {
namespace {

void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The image's own entry: its size, scaled down to fit 255 x 255 keeping the
// ratio. A side that would round down to 0 stays 1: in an icon entry 0 means 256.
SizePair OwnSize(size_t width, size_t height) {
  double w = static_cast<double>(width), h = static_cast<double>(height);
  if (w > 255 || h > 255) {
    double s = std::min(255 / w, 255 / h);
    w = std::floor(w * s);
    h = std::floor(h * s);
  }
  return {static_cast<uint8_t>(std::clamp(w, 1.0, 255.0)), static_cast<uint8_t>(std::clamp(h, 1.0, 255.0))};
}

}  // namespace

std::string icoHeader::Bytes() const {
  std::string out;
  PutLE(out, Reserved, 2);
  PutLE(out, ImageType, 2);
  PutLE(out, Count, 2);
  return out;
}

std::string icoEntry::Bytes() const {
  std::string out;
  out.push_back(static_cast<char>(Width));
  out.push_back(static_cast<char>(Height));
  out.push_back(static_cast<char>(ColorCount));
  out.push_back(static_cast<char>(Reserved));
  PutLE(out, Planes, 2);
  PutLE(out, BitsPerPixel, 2);
  PutLE(out, SizeInBytes, 4);
  PutLE(out, Offset, 4);
  return out;
}

thrift::Result<std::string> getImageByThumbnails(const Magick::Image& image, SizePair size) {
  if (size.first == 0 || size.second == 0) return {{}, thrift::Error("ico: an entry side of 0")};
  try {
    Magick::Image out = image;  // shares the pixels until the resize makes new ones
    if (out.columns() != size.first || out.rows() != size.second) {
      Magick::Geometry g(size.first, size.second);
      g.aspect(true);  // exactly this size, whatever the ratio
      out.filterType(Magick::MitchellFilter);
      out.resize(g);
    }
    Magick::Blob blob;
    out.write(&blob, "PNG32");  // 8-bit RGBA, as the entries declare 32 bits per pixel
    return {std::string(static_cast<const char*>(blob.data()), blob.length()), {}};
  } catch (const std::exception& e) {
    return {{}, thrift::Error(std::string("ico: ") + e.what())};
  }
}

thrift::Error Encode(const Writer& w, const Magick::Image& image, std::vector<SizePair>* sizes) {
  if (image.columns() == 0 || image.rows() == 0) return thrift::Error("ico: empty image");
  std::vector<SizePair> fresh;
  std::vector<SizePair>& list = sizes != nullptr ? *sizes : fresh;
  list.push_back(OwnSize(image.columns(), image.rows()));
  if (list.size() > std::numeric_limits<uint16_t>::max()) return thrift::Error("ico: too many entries");

  icoHeader header;
  header.Count = static_cast<uint16_t>(list.size());
  if (thrift::Error err = w(header.Bytes())) return err;
  uint64_t offset = icoHeader::Size() + icoEntry::Size() * list.size();
  std::string data;
  for (const SizePair& size : list) {
    auto png = getImageByThumbnails(image, size);
    if (png.err) return png.err;
    if (offset + png.value.size() > std::numeric_limits<uint32_t>::max()) return thrift::Error("ico: file too large");
    icoEntry entry;
    entry.Width = size.first;
    entry.Height = size.second;
    entry.SizeInBytes = static_cast<uint32_t>(png.value.size());
    entry.Offset = static_cast<uint32_t>(offset);
    if (thrift::Error err = w(entry.Bytes())) return err;
    offset += png.value.size();
    data += png.value;
  }
  return w(data);
}

}  // namespace favik
