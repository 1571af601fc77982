// The request's own origin and its target in origin form.
#include "ravlo/origin.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include <boost/url/parse.hpp>

#include "ravlo/form.h"

namespace ravlo {

namespace {

// Host and port of an authority, the port filled in with the scheme's default.
struct Place {
  std::string_view host;
  uint16_t port = 0;
};

template <class Authority>
std::optional<Place> placeOf(const Authority& a, uint16_t defaultPort) {
  if (a.has_userinfo() || a.encoded_host().empty()) return std::nullopt;
  Place p{std::string_view(a.encoded_host()), defaultPort};
  std::string_view port(a.port());
  if (port.empty()) return p;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535) return std::nullopt;
  p.port = static_cast<uint16_t>(n);
  return p;
}

}  // namespace

bool IsOwnOrigin(std::string_view url, const Request& r) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return false;
  // After an authority the path is empty or begins with '/'. The parser takes
  // "http://h:1.evil.example/" as port 1 and the path ".evil.example/": refuse it.
  std::string_view path(u->encoded_path());
  if (!path.empty() && !path.starts_with('/')) return false;
  uint16_t defaultPort = 0;
  if (EqualFold(u->scheme(), "http")) {
    defaultPort = 80;
  } else if (EqualFold(u->scheme(), "https")) {
    defaultPort = 443;
  } else {
    return false;
  }
  auto host = boost::urls::parse_authority(r.HeaderValue(http::field::host));
  if (!host) return false;
  std::optional<Place> from = placeOf(*u, defaultPort);
  std::optional<Place> own = placeOf(*host, defaultPort);
  return from && own && from->port == own->port && EqualFold(from->host, own->host);
}

std::string_view OriginFormTarget(const Request& r) {
  std::string_view target = r.RequestURI();
  if (target.starts_with('/')) return target;
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return target;
  std::string_view rest(u->encoded_target());
  return rest.empty() ? std::string_view("/") : rest;
}

}  // namespace ravlo
