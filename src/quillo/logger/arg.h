// The arguments of one log message, seen without copying: each argument is a
// view of the caller's value that renders itself into text on demand, so a
// message below the logger's level costs neither formatting nor allocation.
#pragma once

#include <cstring>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "tavrin/thrift/error.h"

namespace logger {

namespace detail {

template <class T>
inline constexpr bool kIsText =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
    (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
void Render(const void* p, std::string& out) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_array_v<T>) {
    out.append(v, ::strnlen(v, std::extent_v<T>));
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    out.append(v ? std::string_view(v) : std::string_view("<nil>"));
  } else if constexpr (kIsText<T>) {
    out.append(v);
  } else if constexpr (std::is_same_v<T, thrift::Error>) {
    out.append(v ? std::string_view(v.Text()) : std::string_view("<nil>"));
  } else if constexpr (std::is_pointer_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", fmt::ptr(v));
  } else {
    static_assert(fmt::is_formattable<T>::value,
                  "log arguments must be text, thrift::Error or formattable by fmt");
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

}  // namespace detail

// One message argument: a view of a value that lives at least as long as the
// log call. Text arguments (strings, string views, C strings) are told apart
// from the others because the default layout spaces them differently.
class Arg {
 public:
  template <class T>
    requires(!std::is_base_of_v<Arg, T>)
  Arg(const T& value) noexcept  // NOLINT: implicit by design
      : ptr_(&value), render_(&detail::Render<T>), text_(detail::kIsText<T>) {}

  bool IsText() const noexcept { return text_; }
  // Appends the argument's default text form.
  void AppendTo(std::string& out) const { render_(ptr_, out); }
  std::string Text() const {
    std::string s;
    AppendTo(s);
    return s;
  }

 private:
  const void* ptr_;
  void (*render_)(const void*, std::string&);
  bool text_;
};

// The first argument of a level call, carrying the caller's source position.
struct Lead : Arg {
  template <class T>
    requires(!std::is_base_of_v<Arg, T>)
  Lead(const T& value, std::source_location where = std::source_location::current()) noexcept  // NOLINT
      : Arg(value), loc(where) {}
  std::source_location loc;
};

// The printf-style format text of a level call, with the caller's position.
struct Format {
  Format(const char* text, std::source_location where = std::source_location::current()) noexcept  // NOLINT
      : text(text ? text : ""), loc(where) {}
  Format(std::string_view text, std::source_location where = std::source_location::current()) noexcept  // NOLINT
      : text(text), loc(where) {}
  Format(const std::string& text, std::source_location where = std::source_location::current()) noexcept  // NOLINT
      : text(text), loc(where) {}
  std::string_view text;
  std::source_location loc;
};

// Everything one message carries into Logging::println.
struct Message {
  std::span<const Arg> args;
  // printf-style format text and its arguments; absent (null) for the
  // default rendering of `args`.
  const std::string_view* format = nullptr;
  const fmt::printf_args* printf_args = nullptr;
  std::source_location loc;
};

namespace detail {
// What a printf-style call hands to fmt: errors as their text, the rest as is.
template <class T>
decltype(auto) PrintfValue(const T& v) {
  if constexpr (std::is_same_v<T, thrift::Error>) {
    return std::string_view(v ? v.Text() : std::string_view("<nil>"));
  } else {
    return (v);
  }
}
}  // namespace detail

}  // namespace logger
