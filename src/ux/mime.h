// Content types of the client file service: the media-type table, the character
// sets, the query's mode split, and the type sent when a handler chose none.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ux {

// Splits a query at its first '/': (text before, text after) when the '/' stands
// after the first character; otherwise the whole text and an empty rest.
std::pair<std::string_view, std::string_view> getmode(std::string_view query);

// "charset=" + `s` in upper case, or `s` itself when it already begins with
// "charset=".
std::string charset(std::string_view s);

// The type chosen by a mode ("?key" or ".ext", its first character dropped) and a
// rest (a character set): a media key of the table, a character-set name alone, or
// "?content-type=<type>" spelled out; empty when none applies.
std::string contentType(std::string_view mode, std::string_view rest);

// The type of a stored name by its extension (from the last '.', which must not be
// the first character and must be followed by something); empty otherwise.
std::string extensionType(std::string_view name);

// The type of an answer whose query or name chose none: the image type when the
// bytes carry an image signature (a RIFF file only when it is WebP), else
// "application/octet-stream". Never a type a browser would render as a page.
std::string_view sniffedType(std::string_view bytes);

}  // namespace ux
