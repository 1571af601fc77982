// Cookie parsing and Set-Cookie texts.
#include "ravlo/cookie.h"

#include <ctime>

namespace ravlo {
namespace {

// HTTP token characters: visible ASCII without the separators, so a blank, controls, DEL and
// non-ASCII bytes are all refused.
bool TokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// Bytes allowed in a cookie value: printable ASCII including the blank and the comma, but not '"',
// ';' or '\\'.
bool CookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Drops each byte a value cannot hold, then quotes the rest if a blank or a comma is left: "a b;c"
// becomes "a bc" and then "\"a bc\"".
std::string SanitizeValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (CookieValueByte(c)) out.push_back(static_cast<char>(c));
  }
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

// Keeps printable ASCII except ';', so a path cannot add attributes of its own to the header.
std::string SanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c >= 0x20 && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  return out;
}

// A domain of letters, digits, '-' and '.', without a leading dot in the output.
std::string SanitizeDomain(std::string_view d) {
  // Only one leading dot is dropped; an empty or over-long domain, or one with any byte other than
  // letters, digits, '-', '.' and '_', gives empty text, and String then sends no Domain.
  if (!d.empty() && d.front() == '.') d.remove_prefix(1);
  if (d.empty() || d.size() > 255) return {};
  for (unsigned char c : d) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return {};
  }
  return std::string(d);
}

// Removes blanks and tabs only, the whitespace that may surround a Cookie header part.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Formats the time in UTC through gmtime_r; strftime returns 0 when the text does not fit, which
// gives empty text.
std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace

// Empty text is not a token, so a nameless cookie is never written or parsed.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

// Attributes come in a fixed order after name=value: Path, Domain, Expires, Max-Age, HttpOnly,
// Secure, SameSite. MaxAge -5 gives "; Max-Age=0", 3600 gives "; Max-Age=3600".
std::string Cookie::String() const {
  if (!IsToken(Name)) return {};
  std::string out = Name + "=" + SanitizeValue(Value);
  if (!Path.empty()) out += "; Path=" + SanitizePath(Path);
  if (std::string d = SanitizeDomain(Domain); !d.empty()) out += "; Domain=" + d;
  if (Expires) out += "; Expires=" + HttpDate(*Expires);
  if (MaxAge > 0) {
    out += "; Max-Age=" + std::to_string(MaxAge);
  } else if (MaxAge < 0) {
    out += "; Max-Age=0";
  }
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  switch (SameSiteMode) {
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
    case SameSite::kUnset: break;
  }
  return out;
}

// Splits each header value on ';', trims each part and takes the name up to the first '='. For
// "a=1; b=\"x y\"; c" it gives a=1, b=x y and c with an empty value.
std::vector<Cookie> ParseCookies(const std::vector<std::string_view>& header_values,
                                 std::string_view only) {
  std::vector<Cookie> out;
  for (std::string_view line : header_values) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi));
      // With no ';' left the rest becomes empty, which ends the inner loop after this part.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      // Empty parts, as in "a=1;;b=2", are skipped.
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!IsToken(name) || (!only.empty() && name != only)) continue;
      // Strips one pair of surrounding quotes; a lone '"' stays and then fails the byte check.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      // A value with any refused byte skips the whole cookie rather than cutting it short.
      for (unsigned char c : value) valid = valid && CookieValueByte(c);
      if (!valid) continue;
      Cookie c;
      c.Name = std::string(name);
      c.Value = std::string(value);
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace ravlo
