// Content types chosen by a query's mode and rest, and by a name's extension.
#include "ux/mime.h"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <string>

namespace {

// One contentType call: the mode, the rest after it, and the expected type.
struct TypeCase {
  std::string mode, rest, want;
};

// A mode starts with ? or . and matches media keys without regard to case. A text type takes the
// rest as its charset, upper-cased unless it already starts with charset=. A charset name as the
// mode gives that charset alone, and any other mode turns a non-empty rest into a charset.
// content-type= joins its value and the rest with a slash; with an empty value it falls through to
// the rest.
TEST(ContentType, ModesAndCharsets) {
  const TypeCase cases[] = {
      {"", "utf-8", ""},  // no mode: no charset handling either
      {"?txt", "", "text/plain"},
      {"?TXT", "", "text/plain"},
      {".Md", "", "text/markdown"},
      {"?m4a", "", "video/mp4"},
      {"?docx", "", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"?stream", "", "application/octet-stream"},
      {"?txt", "gbk", "text/plain;charset=GBK"},
      {"?txt", "charset=utf-8", "text/plain;charset=utf-8"},
      {"?gbk", "", "charset=GBK"},
      {"?Shift_JIS", "ignored", "charset=SHIFT_JIS"},
      {"?windows-1252", "", "charset=WINDOWS-1252"},
      {"?foo", "utf-8", "charset=UTF-8"},
      {"?foo", "", ""},
      {"?Mode", "1", "charset=1"},  // a capital letter: not an image mode
      {"?", "", ""},
      {"?content-type=text", "html", "text/html"},
      {"?Content-Type=image", "png", "image/png"},
      {"?CONTENT-TYPE=text", "html;charset=x", "text/html;charset=x"},  // rest used once, as is
      {"?content-type=x", "", "x"},
      {"?content-type=", "", ""},       // nothing after '='
      {"?content-type=", "html", "charset=HTML"},
      {"?content-typ=text", "", ""},
  };
  for (const TypeCase& c : cases) {
    EXPECT_EQ(ux::contentType(c.mode, c.rest), c.want) << c.mode << " / " << c.rest;
  }
}

// Each key is checked both as a query mode and as a file extension, so the two lookups must agree
// on every key.
TEST(ContentType, EveryMediaKey) {
  const std::pair<const char*, const char*> keys[] = {
      {"js", "application/javascript"}, {"md", "text/markdown"}, {"markdown", "text/markdown"},
      {"qt", "video/quicktime"}, {"mov", "video/quicktime"}, {"quicktime", "video/quicktime"},
      {"css", "text/css"}, {"doc", "application/msword"}, {"word", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"gif", "image/gif"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},
      {"tif", "image/tiff"}, {"tiff", "image/tiff"}, {"webp", "image/webp"}, {"m4a", "video/mp4"},
      {"mp4", "video/mp4"}, {"mp3", "audio/mpeg"}, {"mpeg", "audio/mpeg"}, {"ogg", "audio/ogg"},
      {"wav", "audio/wav"}, {"flac", "audio/flac"}, {"webm", "video/webm"},
      {"rss", "application/rss+xml"}, {"xml", "application/xml"}, {"xsd", "application/xsd+xml"},
      {"xsl", "text/xsl"}, {"wsdl", "application/wsdl+xml"}, {"txt", "text/plain"},
      {"text", "text/plain"}, {"plain", "text/plain"}, {"html", "text/html"},
      {"json", "application/json"}, {"mixed", "multipart/mixed"}, {"stream", "application/octet-stream"},
  };
  // Adding or dropping a pair without changing the count stops the build.
  static_assert(std::size(keys) == 37);
  for (auto [key, type] : keys) {
    EXPECT_EQ(ux::contentType(std::string("?") + key, ""), type) << key;
    EXPECT_EQ(ux::extensionType(std::string("a.") + key), type) << key;
  }
}

// The charset comes out upper-cased whatever the rest. utf-7 is not among the names, and with an
// empty rest it gives no type.
TEST(ContentType, EveryCharsetName) {
  for (const char* name : {"gbk", "big5", "utf8", "utf-8", "euc-kr", "latin1", "utf-16", "gb18030",
                           "us-ascii", "shift_jis", "iso-8859-1", "windows-1251", "windows-1252"}) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ux::contentType(std::string("?") + name, "utf-8"), "charset=" + upper) << name;
  }
  EXPECT_EQ(ux::contentType("?utf-7", ""), "");
}

// The extension is everything after the last dot of the whole name, slashes included, so
// dir.d/readme looks up d/readme. A leading dot, a trailing dot and an unknown extension give no
// type.
TEST(ContentType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"docs/a b.md", "text/markdown"},
      {"a.JPG", "image/jpeg"},
      {".profile", ""},
      {"noext", ""},
      {"a.", ""},
      {"dir.d/readme", ""},  // '.d/readme' is no key
      {"x.tar.gz", ""},
      {"a.gbk", "charset=GBK"},
      {"a.utf-8", "charset=UTF-8"},
  };
  for (auto [name, want] : cases) EXPECT_EQ(ux::extensionType(name), want) << name;
}

// A ? mode ends at its first slash and the rest is what follows, possibly empty. A text starting
// with a slash comes back whole as the mode with no rest.
TEST(ContentType, GetmodeSplitsAtTheFirstSlashAfterTheStart) {
  using P = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(ux::getmode("?txt/gbk/x"), (P{"?txt", "gbk/x"}));
  EXPECT_EQ(ux::getmode("?txt/"), (P{"?txt", ""}));
  EXPECT_EQ(ux::getmode("?txt"), (P{"?txt", ""}));
  EXPECT_EQ(ux::getmode("/x/y"), (P{"/x/y", ""}));
  EXPECT_EQ(ux::getmode(""), (P{"", ""}));
}

// Only a lower-case charset= prefix is kept as written. Anything else, Charset=x included, is
// upper-cased whole behind charset=, and empty text gives a bare charset=.
TEST(ContentType, Charset) {
  EXPECT_EQ(ux::charset("utf-8"), "charset=UTF-8");
  EXPECT_EQ(ux::charset("charset=utf-8"), "charset=utf-8");
  EXPECT_EQ(ux::charset("Charset=x"), "charset=CHARSET=X");
  EXPECT_EQ(ux::charset(""), "charset=");
}

// Only image signatures are recognised. Other bytes, including markup and a signature cut short,
// fall to application/octet-stream.
TEST(ContentType, SniffedDefault) {
  using namespace std::string_literals;
  const std::pair<std::string, const char*> cases[] = {
      {"\x89PNG\r\n\x1a\n...."s, "image/png"},
      {"\xff\xd8\xff\xe0......"s, "image/jpeg"},
      {"GIF89a...."s, "image/gif"},
      {"BM........"s, "image/bmp"},
      {"II*\0......"s, "image/tiff"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\0\0\0\0WAVEfmt "s, "application/octet-stream"},  // a RIFF that is no image
      {"\0\0\1\0\1\0\x10\x10"s, "image/vnd.microsoft.icon"},
      {"<html><script>alert(1)</script></html>"s, "application/octet-stream"},
      {"\xff\xd8"s, "application/octet-stream"},  // too short for a signature
      {""s, "application/octet-stream"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(ux::sniffedType(bytes), want) << bytes;
}

}  // namespace
