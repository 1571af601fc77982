// Fuzz target: the client file service's read of a request URI: the stored
// name split from the query and unescaped, the store asked for it (again with
// '/' in front when "prefix.slash" is on), the query's mode, content type and
// character set, and Markdown rendering. Image queries are left to the image
// target (the stored bytes here are no image). What must hold:
// - the name the store is first asked for is the URI's name unescaped (left as
//   written when its escapes are malformed);
// - a URI without control characters gives a type without them;
// - a Markdown rendering answers bytes whenever the stored file has some.
// Byte 0: bit 0 sets "prefix.slash", bit 1 makes the first lookup miss. Then
// the name with its query up to the first line feed, then the stored bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelkit/util/shared_bytes.h"
#include "sys/conf.h"
#include "sys/hooks.h"
#include "ux/getdata.h"
#include "ux/markdown.h"
#include "ux/mime.h"

namespace {

std::vector<std::string> asked;
std::string stored;
bool firstMisses = false;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component unescaped: "%XX" decoded, '+' a blank; none for a '%'
// without two hexadecimal digits.
std::optional<std::string> Unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    sys::GetData = [](std::string_view name) {
      asked.emplace_back(name);
      if (firstMisses && asked.size() == 1) return sys::Outcome<pelkit::util::SharedBytes>{};
      return sys::Outcome<pelkit::util::SharedBytes>{pelkit::util::SharedBytes::Own(std::string(stored)), nullptr};
    };
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  const std::string_view uri = input.substr(0, eol);
  stored.assign(input.substr(eol + 1));
  sys::Conf.SLASH = data[0] & 1;
  firstMisses = data[0] & 2;
  asked.clear();

  // The name is what stands before the first '?' that is not the first character.
  const size_t mark = uri.find('?');
  const bool hasQuery = mark != std::string_view::npos && mark > 0;
  const std::string_view rawName = hasQuery ? uri.substr(0, mark) : uri;
  const std::string_view query = hasQuery ? uri.substr(mark) : std::string_view();
  if (query.starts_with("?mode") || query.starts_with("?imageView")) return 0;

  ux::FileData d = ux::getDataByName(uri);
  if (asked.empty()) abort();
  const std::optional<std::string> name =
      rawName.find_first_of("%+") == std::string_view::npos ? std::string(rawName) : Unescaped(rawName);
  if (asked[0] != name.value_or(std::string(rawName))) abort();
  if (!HasControl(uri) && HasControl(d.contentType)) abort();
  if (!d.err && query.starts_with("?md2html") && !stored.empty() && d.bytes.empty()) abort();

  // The pieces on their own: the mode split, the types, and Markdown.
  auto [mode, rest] = ux::getmode(query);
  const std::string type = ux::contentType(mode, rest);
  if (!HasControl(query) && HasControl(type)) abort();
  const std::string ext = ux::extensionType(rawName);
  if (!HasControl(rawName) && HasControl(ext)) abort();
  (void)ux::sniffedType(stored);
  const auto md = pelkit::util::SharedBytes::Own(std::string(stored));
  if (!stored.empty() && ux::md2html(md, rest).empty()) abort();
  return 0;
}
