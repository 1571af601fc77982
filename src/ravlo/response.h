// The answer side of a request: the ResponseWriter handlers write to, handler
// types, and the standard answers (plain error, redirect).
//
// A writer collects the status, the header and the body; the header leaves with
// the body when the handler returns (with a Content-Length), or earlier when
// Flush is called or the buffered copies grow large (then chunked). A body
// handed over as SharedBytes is sent from the caller's memory without a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "pelkit/util/shared_bytes.h"
#include "tavrin/thrift/error.h"

namespace ravlo {

namespace http = boost::beast::http;
class Request;

namespace detail {
class Hijacked;
}  // namespace detail

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The answer's header fields; changes after the header has been sent are lost.
  virtual http::fields& Header() = 0;
  // Sets the status; only the first call counts. Writing without it means 200.
  virtual void WriteHeader(int status) = 0;
  // Appends bytes to the body (copied).
  virtual thrift::Result<size_t> Write(std::string_view bytes) = 0;
  // Appends bytes without copying them; the view is kept until it has been sent.
  virtual thrift::Result<size_t> Write(pelkit::util::SharedBytes bytes) = 0;
  // Sends the header and everything buffered now.
  virtual thrift::Error Flush() = 0;
  // True once a status has been set or a body byte written.
  virtual bool Written() const = 0;
  // The status set so far (0 when none).
  virtual int Status() const = 0;
  // Takes the connection over (WebSocket upgrade). None when this writer has
  // no connection or has begun answering. The pointer lives as long as the
  // request; the connection serves no more HTTP afterwards.
  virtual detail::Hijacked* Hijack() { return nullptr; }
  // The client's socket, for handlers that must see whether their client has
  // left while they work (poll it, never read or write it); -1 when there is none.
  virtual int ClientFd() const { return -1; }
};

// A request handler.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};
using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
// A handler that calls `f`.
std::shared_ptr<Handler> MakeHandler(HandlerFunc f);

// The standard reason phrase of a status ("" for an unknown one).
std::string_view StatusText(int status);

// Plain-text error: the status, "text/plain; charset=utf-8", nosniff, the text
// and a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);
// 404 with "404 page not found".
void NotFound(ResponseWriter& w);
// A redirect to `url` with the status. A relative path is taken relative to
// the request's path and cleaned; for GET and HEAD a short HTML body links to it.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

// Path cleaning: "." and ".." segments resolved, repeated slashes collapsed;
// a trailing slash is kept, and the result always starts with "/".
std::string CleanPath(std::string_view p);
// HTML-escapes &, <, >, " and '.
std::string HtmlEscape(std::string_view s);

}  // namespace ravlo
