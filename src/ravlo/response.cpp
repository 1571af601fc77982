// Handler helpers and the standard answers.
#include "ravlo/response.h"

#include <vector>

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include "ravlo/request.h"

namespace ravlo {
namespace {

// Adapts a plain HandlerFunc to the Handler interface for MakeHandler.
class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc f) : f_(std::move(f)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }

 private:
  HandlerFunc f_;
};

std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Only bytes of 0x80 and above are escaped, so existing "%xx" sequences stay untouched.
    // Example: UTF-8 "é" (C3 A9) becomes "%C3%A9".
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool IsAbsoluteUrl(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  // A scheme or an authority ("//host/x") makes the URL absolute. Text that cannot be parsed
  // counts as relative.
  return u && (u->has_scheme() || u->has_authority());
}

// `url` relative to the request path, cleaned, trailing slash and query kept.
std::string ResolveRedirect(std::string_view url, std::string_view request_path) {
  std::string target;
  // A URL without a leading '/' is joined onto the directory of the request path. Example: path
  // "/a/b" and url "c" give "/a/c".
  if (url.empty() || url.front() != '/') {
    std::string_view old = request_path.empty() ? std::string_view("/") : request_path;
    target = std::string(old.substr(0, old.rfind('/') + 1));
  }
  target += url;
  std::string query;
  // The query is split off before cleaning, so "/" or ".." inside it stays as written.
  if (size_t q = target.find('?'); q != std::string::npos) {
    query = target.substr(q);
    target.resize(q);
  }
  return CleanPath(target) + query;
}

}  // namespace

std::shared_ptr<Handler> MakeHandler(HandlerFunc f) { return std::make_shared<FuncHandler>(std::move(f)); }

std::string_view StatusText(int status) {
  // Out-of-range or unknown codes give an empty text rather than beast's placeholder.
  if (status < 100 || status > 999) return {};
  auto s = static_cast<http::status>(status);
  if (http::to_status_class(s) == http::status_class::unknown) return {};
  std::string_view text = http::obsolete_reason(s);
  return text == "<unknown-status>" ? std::string_view() : text;
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  // Headers are set before WriteHeader because they are sent with the status line.
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write(std::string_view("\n"));
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  std::string location = IsAbsoluteUrl(url) ? std::string(url) : ResolveRedirect(url, r.Path());
  location = HexEscapeNonAscii(location);
  // The Content-Type and the HTML body are added only when the handler set no Content-Type. The
  // body is written for GET only.
  bool had_type = w.Header().find(http::field::content_type) != w.Header().end();
  w.Header().set(http::field::location, location);
  bool get = r.Method() == "GET";
  if (!had_type && (get || r.Method() == "HEAD")) {
    w.Header().set(http::field::content_type, "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!had_type && get) {
    std::string body = "<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
    w.Write(std::string_view(body));
  }
}

std::string CleanPath(std::string_view p) {
  // Example: "a/./b/../c/" becomes "/a/c/". A ".." at the root is dropped, so "/../x" becomes
  // "/x". An empty path becomes "/".
  bool trailing = !p.empty() && p.back() == '/';
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : parts) {
    out.push_back('/');
    out += seg;
  }
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Quotes are written as numeric entities, so the text is safe inside a double- or
    // single-quoted attribute.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace ravlo
