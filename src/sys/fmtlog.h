// sys::FmtLog: one INFO line centred in 80 characters between '=' signs, with
// which every service announces itself on the server core's logger.
#pragma once

#include <charconv>
#include <concepts>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "sys/errors.h"
#include "tavrin/thrift/error.h"

namespace sys {

namespace fmt_detail {

template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view> ||
               std::same_as<std::remove_cvref_t<T>, char>;

template <class T>
std::string toText(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::same_as<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::same_as<U, thrift::Error>) {
    return v ? v.Text() : "<nil>";
  } else if constexpr (std::same_as<U, ERROR>) {
    return v ? v->Error().Text() : "<nil>";
  } else if constexpr (std::is_arithmetic_v<U>) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, ec == std::errc() ? end : buf);
  } else {
    std::ostringstream s;
    s << v;
    return s.str();
  }
}

}  // namespace fmt_detail

// Joins values the way the plain print of the system does: each in its default
// text form (an error by its message, a number in decimal), with one blank
// between two neighbours only when neither of them is a text.
template <class... Ts>
std::string Sprint(const Ts&... values) {
  std::string out;
  bool prev_text = true;  // no blank before the first value
  (
      [&] {
        constexpr bool is_text = fmt_detail::Text<Ts>;
        if (!prev_text && !is_text) out += ' ';
        out += fmt_detail::toText(values);
        prev_text = is_text;
      }(),
      ...);
  (void)prev_text;
  return out;
}

// `text` centred in 80 characters between runs of '=' (the right run one longer
// when the text's length is odd); a text longer than 80 bytes stands alone.
std::string CenterLine(std::string_view text);

// Writes one line at INFO through the server core's logger.
void LogInfoLine(std::string_view line);

// Writes the joined values as one centred INFO line through the server core's logger.
template <class... Ts>
void FmtLog(const Ts&... values) {
  LogInfoLine(CenterLine(Sprint(values...)));
}

}  // namespace sys
