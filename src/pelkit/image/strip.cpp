// Dropping metadata from PNG, JPEG, GIF and WebP files before they are decoded.
#include "pelkit/image/strip.h"

#include <algorithm>
#include <cstdint>
#include <set>

namespace pelkit::image {
namespace {

uint32_t Byte(std::string_view d, size_t at) { return static_cast<unsigned char>(d[at]); }
uint32_t BE32(std::string_view d, size_t at) {
  return Byte(d, at) << 24 | Byte(d, at + 1) << 16 | Byte(d, at + 2) << 8 | Byte(d, at + 3);
}
uint32_t BE16(std::string_view d, size_t at) { return Byte(d, at) << 8 | Byte(d, at + 1); }
uint32_t LE32(std::string_view d, size_t at) {
  return Byte(d, at) | Byte(d, at + 1) << 8 | Byte(d, at + 2) << 16 | Byte(d, at + 3) << 24;
}

std::string StripPng(std::string_view d) {
  constexpr size_t kSignature = 8;
  std::string out(d.substr(0, kSignature));
  std::set<std::string_view> seen;  // the ancillary chunks kept once
  size_t at = kSignature;
  while (at < d.size()) {
    if (d.size() - at < 12 || BE32(d, at) > d.size() - at - 12) {
      out.append(d.substr(at));  // cut short: the decoder finds the same end
      break;
    }
    const size_t whole = 12 + size_t{BE32(d, at)};
    const std::string_view type = d.substr(at + 4, 4);
    const bool critical = (Byte(d, at + 4) & 0x20) == 0;
    const bool pixels = type == "tRNS" || type == "gAMA" || type == "cHRM" || type == "sRGB";
    if (critical || (pixels && seen.insert(type).second)) out.append(d.substr(at, whole));
    at += whole;
    if (type == "IEND") break;
  }
  return out;
}

// The end of a JPEG scan's entropy-coded data from `at`: the next marker that
// is neither a stuffed zero nor a restart marker.
size_t ScanEnd(std::string_view d, size_t at) {
  for (; at + 1 < d.size(); ++at) {
    if (Byte(d, at) != 0xFF) continue;
    const uint32_t next = Byte(d, at + 1);
    if (next != 0x00 && next != 0xFF && (next < 0xD0 || next > 0xD7)) return at;
  }
  return d.size();
}

std::string StripJpeg(std::string_view d) {
  std::string out(d.substr(0, 2));  // SOI
  bool app0 = false;
  size_t at = 2;
  while (at < d.size()) {
    const size_t start = at;
    if (Byte(d, at) != 0xFF) {
      out.append(d.substr(start));
      break;
    }
    while (at < d.size() && Byte(d, at) == 0xFF) ++at;  // fill bytes
    if (at >= d.size()) {
      out.append(d.substr(start));
      break;
    }
    const uint32_t marker = Byte(d, at++);
    if (marker == 0xD9) {  // EOI
      out.append(d.substr(start, at - start));
      break;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      out.append(d.substr(start, at - start));
      continue;
    }
    if (d.size() - at < 2 || BE16(d, at) < 2 || BE16(d, at) > d.size() - at) {
      out.append(d.substr(start));
      break;
    }
    at += BE16(d, at);
    const bool app = marker >= 0xE0 && marker <= 0xEF;
    bool keep = !app && marker != 0xFE;
    if (marker == 0xE0 && !app0) keep = app0 = true;
    if (marker == 0xEE && at - start >= 9 && d.substr(start + 4, 5) == "Adobe") keep = true;
    if (keep) out.append(d.substr(start, at - start));
    if (marker == 0xDA) {  // SOS: the scan's data follows
      const size_t end = ScanEnd(d, at);
      out.append(d.substr(at, end - at));
      at = end;
    }
  }
  return out;
}

// The end of the GIF data sub-blocks from `at`, past their zero terminator; 0
// when they run past the end.
size_t SubBlocksEnd(std::string_view d, size_t at) {
  while (at < d.size()) {
    const size_t n = Byte(d, at);
    if (n == 0) return at + 1;
    at += 1 + n;
  }
  return 0;
}

std::string StripGif(std::string_view d) {
  constexpr size_t kHeader = 13;  // signature and logical screen descriptor
  if (d.size() < kHeader) return std::string(d);
  size_t at = kHeader;
  if ((Byte(d, 10) & 0x80) != 0) at += 3 * (size_t{2} << (Byte(d, 10) & 7));
  if (at > d.size()) return std::string(d);
  std::string out(d.substr(0, at));
  while (at < d.size()) {
    const uint32_t kind = Byte(d, at);
    size_t end = 0;
    if (kind == 0x21 && d.size() - at >= 2) {  // extension: label, sub-blocks
      end = SubBlocksEnd(d, at + 2);
      if (end != 0 && Byte(d, at + 1) == 0xF9) out.append(d.substr(at, end - at));  // graphic control
    } else if (kind == 0x2C && d.size() - at >= 11) {  // image: descriptor, colour table, code size, data
      size_t data = at + 10;
      if ((Byte(d, at + 9) & 0x80) != 0) data += 3 * (size_t{2} << (Byte(d, at + 9) & 7));
      end = data < d.size() ? SubBlocksEnd(d, data + 1) : 0;
      if (end != 0) {
        out.append(d.substr(at, end - at));
        out.push_back('\x3B');  // the first frame is the last
        return out;
      }
    } else if (kind == 0x3B) {
      out.push_back('\x3B');
      return out;
    }
    if (end == 0) {
      out.append(d.substr(at));
      return out;
    }
    at = end;
  }
  return out;
}

std::string StripWebp(std::string_view d) {
  constexpr size_t kHeader = 12;  // RIFF, size, WEBP
  if (d.size() < kHeader || d.substr(8, 4) != "WEBP") return std::string(d);
  // Bytes past the RIFF size are no part of the file.
  d = d.substr(0, std::min<size_t>(d.size(), size_t{8} + LE32(d, 4)));
  std::string out(d.substr(0, kHeader));
  size_t at = kHeader;
  while (at < d.size()) {
    if (d.size() - at < 8 || LE32(d, at + 4) > d.size() - at - 8) {
      out.append(d.substr(at));
      break;
    }
    const size_t whole = std::min(d.size() - at, 8 + size_t{LE32(d, at + 4)} + (LE32(d, at + 4) & 1));
    const std::string_view fourcc = d.substr(at, 4);
    if (fourcc == "VP8X") {
      const size_t flags = out.size() + 8;
      out.append(d.substr(at, whole));
      if (flags < out.size()) out[flags] = static_cast<char>(Byte(out, flags) & ~0x2Cu);  // ICC, EXIF, XMP
    } else if (fourcc == "VP8 " || fourcc == "VP8L" || fourcc == "ALPH" || fourcc == "ANIM" || fourcc == "ANMF") {
      out.append(d.substr(at, whole));
    }
    at += whole;
  }
  const uint32_t riff = static_cast<uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>(riff >> (8 * i));
  return out;
}

}  // namespace

std::string stripMetadata(std::string_view data, std::string_view type) {
  if (type == "png") return StripPng(data);
  if (type == "jpeg") return StripJpeg(data);
  if (type == "gif") return StripGif(data);
  if (type == "webp") return StripWebp(data);
  return std::string(data);
}

}  // namespace pelkit::image
