// The context handed to route handlers, intercepts and WebSocket handlers: the
// request, the response writer (none on a WebSocket connection), the request
// summary and the WebSocket connection, with the everyday operations on them.
//
// A context belongs to one request (or one WebSocket connection) and its task.
// On a WebSocket context the operations that answer through the writer do
// nothing and report "no response writer on a WebSocket connection".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pelkit/util/shared_bytes.h"
#include "ravlo/cookie.h"
#include "ravlo/request.h"
#include "ravlo/response.h"
#include "tavrin/thrift/error.h"

namespace ravlo {

class Websocket;

class HttpContext {
 public:
  HttpContext(ResponseWriter* w, ravlo::Request* r, Websocket* ws = nullptr) : WS(ws), w_(w), r_(r) {}

  ravlo::Request& Request() { return *r_; }
  // The writer; must not be called on a WebSocket context (see HasWriter).
  ResponseWriter& Writer() { return *w_; }
  bool HasWriter() const { return w_ != nullptr; }
  const HttpInfo& ReqInfo() { return r_->Info(); }

  // The WebSocket connection of a WebSocket endpoint, else none.
  Websocket* WS;

  // The first query value (route parameters included), or empty text.
  std::string GetParam(std::string_view name);
  std::string GetParamTrimSpace(std::string_view name);
  // The first form value from the body or the query (the form is parsed on first use).
  std::string PostParam(std::string_view name);
  std::string PostParamTrimSpace(std::string_view name);
  // Every value of the form field.
  std::vector<std::string> PostParams(std::string_view name);

  thrift::Result<std::string> GetCookie(std::string_view name);
  // Adds "Set-Cookie: name=value; Path=path; Max-Age=max_age".
  void SetCookie(std::string_view name, std::string_view value, std::string_view path, int64_t max_age);
  void SetCookie2(const Cookie& cookie);

  thrift::Result<size_t> ResponseString(std::string_view text) { return ResponseBytes(200, text); }
  // Writes the status (0 means 200) and then the bytes when there are any.
  thrift::Result<size_t> ResponseBytes(int status, std::string_view bytes);
  // The same with bytes sent from the caller's memory without a copy.
  thrift::Result<size_t> ResponseBytes(int status, pelkit::util::SharedBytes bytes);
  // The plain error answer: status, the text and a line feed.
  void Error(std::string_view text, int status);
  void Redirect(std::string_view url) { RedirectWithStatus(url, 302); }
  void RedirectWithStatus(std::string_view url, int status);

  // The first uploaded file of the multipart field.
  ravlo::Request::FormFileResult FormFile(std::string_view name);
  // The multipart form as parsed so far, or none.
  const MultipartForm* FormFiles(std::string_view name);
  // The rest of the request body (read errors ignored).
  std::string RequestBody();
  // Limits the rest of the request body to n bytes.
  void MaxBytesReader(int64_t n) { r_->LimitBody(n); }

 private:
  ResponseWriter* w_;
  ravlo::Request* r_;
};

// A route handler.
using ContextHandler = std::function<void(HttpContext&)>;
// An intercept: true when it has answered the request itself.
using Intercept = std::function<bool(HttpContext&)>;

}  // namespace ravlo
