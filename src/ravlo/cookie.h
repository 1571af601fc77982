// HTTP cookies: the record, its Set-Cookie form and the parsing of the Cookie
// request header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlo {

enum class SameSite : uint8_t { kUnset, kLax, kStrict, kNone };

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::optional<std::chrono::system_clock::time_point> Expires;
  // > 0: "Max-Age=N"; < 0: "Max-Age=0" (delete now); 0: no attribute.
  int64_t MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  SameSite SameSiteMode = SameSite::kUnset;

  // The Set-Cookie header value. A name that is not a token gives empty text
  // (no header is to be sent); bytes that cannot stand in a value or a path are
  // dropped, and a value with a blank or a comma is quoted.
  std::string String() const;
};

// The cookies of Cookie header values, in order. Parts whose name is not a
// token or whose value holds bytes a cookie value cannot hold are skipped.
// With a non-empty `only`, only cookies of that name are kept.
std::vector<Cookie> ParseCookies(const std::vector<std::string_view>& header_values,
                                 std::string_view only = {});

// True for a non-empty text of HTTP token characters.
bool IsToken(std::string_view s);

}  // namespace ravlo
