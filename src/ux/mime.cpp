// The media-type table, the character sets and the content-type rules.
#include "ux/mime.h"

#include <algorithm>
#include <array>

#include "pelkit/image/image.h"

namespace ux {

namespace {

// A lookup row pairing a lower-case key with its media type; kMediaKeys and kImageTypes both use
// it.
struct MediaKey {
  std::string_view key;
  std::string_view type;
};

// Lower-case keys and their media types (37 keys).
constexpr std::array<MediaKey, 37> kMediaKeys{{
    {"js", "application/javascript"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"qt", "video/quicktime"},
    {"mov", "video/quicktime"},
    {"quicktime", "video/quicktime"},
    {"css", "text/css"},
    {"doc", "application/msword"},
    {"word", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    {"m4a", "video/mp4"},
    {"mp4", "video/mp4"},
    {"mp3", "audio/mpeg"},
    {"mpeg", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"flac", "audio/flac"},
    {"webm", "video/webm"},
    {"rss", "application/rss+xml"},
    {"xml", "application/xml"},
    {"xsd", "application/xsd+xml"},
    {"xsl", "text/xsl"},
    {"wsdl", "application/wsdl+xml"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"plain", "text/plain"},
    {"html", "text/html"},
    {"json", "application/json"},
    {"mixed", "multipart/mixed"},
    {"stream", "application/octet-stream"},
}};

// The character-set names a mode may give alone (lower case, 13).
constexpr std::array<std::string_view, 13> kCharsets{
    "gbk",     "big5",     "utf8",      "utf-8",        "euc-kr",       "latin1",      "utf-16",
    "gb18030", "us-ascii", "shift_jis", "iso-8859-1",   "windows-1251", "windows-1252",
};

// A mode that starts with this text, in any letter case, spells its type out. contentType tests
// for it only after the media table and the character-set names have missed.
constexpr std::string_view kContentTypeMode = "?content-type=";
constexpr std::string_view kCharsetPrefix = "charset=";

// ASCII-only case mapping that ignores the locale; every other byte passes through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when `s` equals the lower-case `key` ignoring ASCII case.
bool equalsLower(std::string_view s, std::string_view key) {
  // Only `s` is lowered, so `key` must already be lower case, as every table entry is: "PNG"
  // matches the key "png", but "png" would never match a key "PNG".
  return s.size() == key.size() &&
         std::equal(s.begin(), s.end(), key.begin(), [](char a, char b) { return lower(a) == b; });
}

// Scans the table in order and takes the first match, so "JPG" gives "image/jpeg". An empty view
// means no key matched, and contentType tests for that emptiness.
std::string_view mediaType(std::string_view key) {
  for (const MediaKey& m : kMediaKeys) {
    if (equalsLower(key, m.key)) return m.type;
  }
  return {};
}

bool isCharsetName(std::string_view key) {
  return std::any_of(kCharsets.begin(), kCharsets.end(),
                     [&](std::string_view name) { return equalsLower(key, name); });
}

// Media types of the transcoder's source type names.
constexpr std::array<MediaKey, 9> kImageTypes{{
    {"png", "image/png"},
    {"bmp", "image/bmp"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"ico", "image/vnd.microsoft.icon"},
    {"avif", "image/avif"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

std::string_view sniffedType(std::string_view bytes) {
  const std::string name = pelkit::image::imageType(bytes);
  // An empty name means imageType recognised no signature.
  if (name.empty()) return kOctetStream;
  // Every RIFF container reads as "webp" to the transcoder; WAV and AVI are RIFF too.
  if (name == "webp" && bytes.substr(8, 4) != "WEBP") return kOctetStream;
  // Maps the type name to its media type; a name absent from kImageTypes also ends as
  // octet-stream.
  for (const MediaKey& m : kImageTypes) {
    if (m.key == name) return m.type;
  }
  return kOctetStream;
}

std::pair<std::string_view, std::string_view> getmode(std::string_view query) {
  size_t slash = query.find('/');
  // Examples: "html/utf-8" gives ("html", "utf-8") and "a/b/c" gives ("a", "b/c"), while "/x" and
  // "png" give the whole text with an empty rest.
  if (slash == std::string_view::npos || slash == 0) return {query, {}};
  return {query.substr(0, slash), query.substr(slash + 1)};
}

std::string charset(std::string_view s) {
  // The prefix test is case-sensitive. Otherwise the whole name is upper-cased, so "utf-8" gives
  // "charset=UTF-8".
  if (s.starts_with(kCharsetPrefix)) return std::string(s);
  std::string out(kCharsetPrefix);
  out.reserve(out.size() + s.size());
  for (char c : s) out += upper(c);
  return out;
}

std::string contentType(std::string_view mode, std::string_view rest) {
  // mode[0] is the '?' or '.' marker that is dropped below, so an empty mode has nothing to look
  // up.
  if (mode.empty()) return {};
  const std::string_view key = mode.substr(1);
  std::string type;
  // The order matters: media keys first, then character-set names, then the spelled-out form.
  // Example: mode "?html" with rest "utf-8" gives "text/html;charset=UTF-8".
  if (std::string_view media = mediaType(key); !media.empty()) {
    type = media;
  } else if (isCharsetName(key)) {
    return charset(key);  // the rest is not consulted
  } else if (mode.size() > kContentTypeMode.size() &&
             equalsLower(mode.substr(0, kContentTypeMode.size()), kContentTypeMode)) {
    // '?content-type=text/html' arrives split at its '/': mode '...=text', rest 'html'.
    type = mode.substr(kContentTypeMode.size());
    // Mode "?content-type=text" with rest "html" gives "text/html". The type keeps the letter case
    // it was sent in, and no charset is ever appended on this path.
    if (!rest.empty()) {
      type += '/';
      type += rest;
    }
    return type;
  }
  // An unknown key with a rest gives the charset alone, so "?foo" with "gbk" gives "charset=GBK";
  // with no rest the type stays empty.
  if (rest.empty()) return type;
  if (type.empty()) return charset(rest);
  type += ';';
  type += charset(rest);
  return type;
}

std::string extensionType(std::string_view name) {
  size_t dot = name.rfind('.');
  // Examples: ".bashrc" (dot first) and "a." give empty. "a.tar.gz" looks up only "gz", which no
  // table holds, so it also gives empty. "notes.utf8" gives "charset=UTF8".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  // The dot itself serves as the mode's one-character marker.
  return contentType(name.substr(dot), {});
}

}  // namespace ux
