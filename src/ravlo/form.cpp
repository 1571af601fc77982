// Query and form values and URL escapes.
#include "ravlo/form.h"

#include <array>
#include <cctype>

namespace ravlo {
namespace {

// A static empty vector lets All return a reference even for a missing name.
const std::vector<std::string>& NoValues() {
  static const std::vector<std::string> none;
  return none;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" and, for queries, '+' as a blank: "a%2Fb+c" gives "a/b c" as a query and "a/b+c"
// as a path. "%4" fails with the text "invalid URL escape \"%4\"".
thrift::Result<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string_view bad = s.substr(i, 3);
        return {{}, thrift::Error("invalid URL escape \"" + std::string(bad) + "\"")};
      }
      // "%2F" gives 2 * 16 + 15 = 47, the byte '/'; i then skips the two digits.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return {std::move(out), {}};
}

constexpr char kHex[] = "0123456789ABCDEF";

// Writes the high nibble and then the low one in uppercase hex: '/' (47) gives 2 and 15, so "%2F".
void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

// Returns a copy; an empty text means either a missing name or an empty value.
std::string Values::Get(std::string_view name) const {
  auto it = map_.find(name);
  if (it == map_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>& Values::All(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? NoValues() : it->second;
}

void Values::Add(std::string_view name, std::string value) {
  auto it = map_.find(name);
  if (it == map_.end()) it = map_.emplace(std::string(name), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void Values::Set(std::string_view name, std::string value) {
  auto it = map_.find(name);
  if (it == map_.end()) it = map_.emplace(std::string(name), std::vector<std::string>{}).first;
  // assign(1, ...) drops every earlier value under the name.
  it->second.assign(1, std::move(value));
}

void Values::Del(std::string_view name) {
  auto it = map_.find(name);
  if (it != map_.end()) map_.erase(it);
}

// Each name is escaped once and repeated before each of its values: {a:["1","2"], b:["x y"]} gives
// "a=1&a=2&b=x+y"; a name with no values adds nothing.
std::string Values::Encode() const {
  std::string out;
  for (const auto& [name, values] : map_) {
    std::string key = QueryEscape(name);
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// Empty pairs as in "a=1&&b=2" are skipped, and a pair without '=' gives an empty value ("flag"
// adds flag=""). Good pairs are added even when an error is returned.
thrift::Error ParseQuery(std::string_view query, Values& out) {
  thrift::Error first;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = thrift::Error("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(raw_key);
    auto value = QueryUnescape(raw_value);
    if (key.err || value.err) {
      // Only the first problem is kept, the key's error before the value's.
      if (!first) first = key.err ? key.err : value.err;
      continue;
    }
    out.Add(key.value, std::move(value.value));
  }
  return first;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Sizes are compared first, so texts of different lengths are unequal without a scan.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "a b&c" becomes "a+b%26c": the blank turns into '+' and '&' is escaped so it cannot split pairs.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

thrift::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
thrift::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

// Keeps unreserved bytes, '/' and the sub-delimiters with ':' and '@'; "a b?c" becomes
// "a%20b%3Fc", since a path has no '+' for a blank.
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = Unreserved(c) || c == '/' || c == '!' || c == '$' || c == '&' || c == '\'' ||
                c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
                c == ':' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace ravlo
