// The server's own origin, as a request shows it: what a check of a browser's
// Origin (or Referer) compares with, and the request target in origin form.
//
// A request's own origin is the host and port of its Host header: the address
// the client really sent it to. The scheme is not compared, since a proxy in
// front may end TLS and pass the Host header on over plain HTTP. The host of an
// absolute-form request target never counts, since any client may write one.
#pragma once

#include <string_view>

#include "ravlo/request.h"

namespace ravlo {

// True when `url` (an origin, or any absolute http(s) URL such as a Referer,
// parsed as a URL) names the request's own origin: same host (letter case
// ignored) and port as the Host header. A port left out is the default of the
// URL's scheme, on either side. False for "null", any other scheme, a URL with
// user information, and a request without a Host header.
bool IsOwnOrigin(std::string_view url, const Request& r);

// The request target as sent, from its path on: an origin-form target as it
// is, an absolute-form one without its scheme and authority ("/" when it has
// no path). Still percent-encoded, with the query.
std::string_view OriginFormTarget(const Request& r);

}  // namespace ravlo
