// The context operations.
#include "ravlo/context.h"

#include <cctype>

#include "ravlo/log.h"

namespace ravlo {
namespace {

// Trims leading and trailing bytes that std::isspace accepts; each byte is cast to unsigned char
// because isspace on a negative char is undefined. For "  ab\t" b stops at 2 and e at 4, giving
// "ab"; an all-blank text leaves e equal to b and gives empty text.
std::string TrimSpace(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The error that every writer operation returns on a WebSocket context, where w_ is null.
thrift::Error NoWriter() { return thrift::Error("no response writer on a WebSocket connection"); }

}  // namespace

// Looks only in the request's query values; a missing name gives empty text, and the debug line is
// written only while the framework logger is switched on.
std::string HttpContext::GetParam(std::string_view name) {
  std::string v = r_->Query().Get(name);
  frameworkLog().Debug("GetParam", name, v);
  return v;
}

// Trims after the lookup, so a missing name and a blank-only value both give empty text.
std::string HttpContext::GetParamTrimSpace(std::string_view name) {
  std::string v = TrimSpace(r_->Query().Get(name));
  frameworkLog().Debug("GetParamTrimSpace", name, v);
  return v;
}

std::string HttpContext::PostParam(std::string_view name) {
  std::string v = r_->FormValue(name);
  frameworkLog().Debug("PostParam", name, v);
  return v;
}

// Same lookup as PostParam, with the blanks around the value removed.
std::string HttpContext::PostParamTrimSpace(std::string_view name) {
  std::string v = TrimSpace(r_->FormValue(name));
  frameworkLog().Debug("PostParamTrimSpace", name, v);
  return v;
}

// Parses the multipart form with kDefaultMultipartMemory on first use, so a later call reuses the
// parsed form; the values are copied out of the form's own vector.
std::vector<std::string> HttpContext::PostParams(std::string_view name) {
  if (!r_->FormParsed()) r_->ParseMultipartForm(kDefaultMultipartMemory);
  std::vector<std::string> v = r_->Form().All(name);
  frameworkLog().Debug("PostParams", name, v.size());
  return v;
}

thrift::Result<std::string> HttpContext::GetCookie(std::string_view name) { return r_->CookieValue(name); }

// Builds a cookie with no Domain, no Expires, no flags and SameSite unset; max_age 0 adds no
// Max-Age attribute and a negative one sends "Max-Age=0".
void HttpContext::SetCookie(std::string_view name, std::string_view value, std::string_view path,
                            int64_t max_age) {
  Cookie c;
  c.Name = name;
  c.Value = value;
  c.Path = path;
  c.MaxAge = max_age;
  SetCookie2(c);
}

// Does nothing on a WebSocket context or when the cookie's name is not a token (String gives empty
// text); each call inserts one more Set-Cookie field rather than replacing an earlier one.
void HttpContext::SetCookie2(const Cookie& cookie) {
  if (w_ == nullptr) return;
  std::string v = cookie.String();
  if (!v.empty()) w_->Header().insert(http::field::set_cookie, v);
}

// The status is written even when there are no bytes, so an empty body still answers; on a
// WebSocket context nothing is written and the result is 0 bytes with the NoWriter error.
thrift::Result<size_t> HttpContext::ResponseBytes(int status, std::string_view bytes) {
  if (w_ == nullptr) return {0, NoWriter()};
  w_->WriteHeader(status == 0 ? 200 : status);
  if (bytes.empty()) return {0, {}};
  return w_->Write(bytes);
}

// Same as the text overload, with the shared bytes moved into the writer.
thrift::Result<size_t> HttpContext::ResponseBytes(int status, pelkit::util::SharedBytes bytes) {
  if (w_ == nullptr) return {0, NoWriter()};
  w_->WriteHeader(status == 0 ? 200 : status);
  if (bytes.empty()) return {0, {}};
  return w_->Write(std::move(bytes));
}

void HttpContext::Error(std::string_view text, int status) {
  if (w_ != nullptr) ravlo::Error(*w_, text, status);
}

// The redirect is logged before the writer check, so it also appears on a WebSocket context, where
// nothing is sent.
void HttpContext::RedirectWithStatus(std::string_view url, int status) {
  frameworkLog().Debug("Redirect", url, status);
  if (w_ != nullptr) ravlo::Redirect(*w_, *r_, url, status);
}

Request::FormFileResult HttpContext::FormFile(std::string_view name) {
  auto res = r_->FormFile(name);
  frameworkLog().Debug("FormFile", name, res.err.Text());
  return res;
}

// The name is only logged: the whole multipart form is returned, or null when it has not been
// parsed.
const MultipartForm* HttpContext::FormFiles(std::string_view name) {
  frameworkLog().Debug("FormFiles", name);
  return r_->Multipart();
}

// Only the value of the read result is returned; its error part is dropped.
std::string HttpContext::RequestBody() { return r_->ReadAll().value; }

}  // namespace ravlo
