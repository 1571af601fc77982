// Listening addresses and URLs.
#pragma once

#include <string>
#include <string_view>

#include "tavrin/thrift/error.h"

namespace util {

// Normalises a listening address: a text with ':' stays as it is (host:port,
// :port, IPv6 forms); four or five decimal digits become ":" + the digits (that
// port on every interface); anything else is refused with "error format :" + the
// text (the text itself is still returned).
thrift::Result<std::string> ParseAddr(std::string_view addr);

// True when `s` parses as an absolute URI with a non-empty scheme and host.
bool IsURL(std::string_view s);

}  // namespace util
