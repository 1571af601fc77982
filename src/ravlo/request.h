// One HTTP request as handlers see it: the request line and header, the
// decoded path and the query, the body (read on demand), forms, uploads and
// cookies.
//
// A Request belongs to the task that serves it. Reading the body, parsing the
// form and the query rewriting of route parameters happen in that task only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "ravlo/body.h"
#include "ravlo/cookie.h"
#include "ravlo/form.h"
#include "ravlo/multipart.h"
#include "tavrin/thrift/error.h"

namespace ravlo {

namespace http = boost::beast::http;
using RequestHeader = http::request_header<>;

// The summary of a request given to handlers with their context.
struct HttpInfo {
  std::string Path;        // the decoded request path
  std::string Uri;         // the request target as received (path and query)
  std::string Method;
  std::string Host;        // the host the request names
  std::string RemoteAddr;  // the peer, "ip:port"
  std::string UserAgent;
  std::string Referer;
  const http::fields* Header = nullptr;  // every request header; lives as long as the request
};

// Largest urlencoded body the form parser reads.
inline constexpr int64_t kMaxFormBytes = 10 << 20;
// The memory budget of multipart parsing done on a handler's behalf.
inline constexpr int64_t kDefaultMultipartMemory = 32 << 20;

class Request {
 public:
  // A request over `header` and `remote_addr`, which must outlive it; the body comes from `body`
  // (none: an empty body). The target is parsed here; Valid() tells whether it
  // could be.
  Request(const RequestHeader& header, BodySource* body, std::string_view remote_addr, bool tls);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // False when the request target is not a URI this server can serve. A path
  // with malformed escapes is served: Path() is then the path as received.
  bool Valid() const { return valid_; }

  std::string_view Method() const { return header_.method_string(); }
  // The target as received, still escaped.
  std::string_view RequestURI() const { return header_.target(); }
  const std::string& Path() const { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }
  const std::string& RawQuery() const { return raw_query_; }
  // Replaces the query text; the parsed query follows it.
  void SetRawQuery(std::string query);
  // The query's values, parsed on first use (malformed pairs skipped).
  const Values& Query();

  const http::fields& Header() const { return header_; }
  const RequestHeader& Beast() const { return header_; }
  std::string_view HeaderValue(http::field f) const;
  std::string_view HeaderValue(std::string_view name) const;
  // The host named by an absolute target, else the Host header.
  std::string_view Host() const;
  std::string_view RemoteAddr() const { return remote_addr_; }
  bool IsTLS() const { return tls_; }
  unsigned Version() const { return header_.version(); }
  // The declared body length, or -1 when the body is chunked or has none.
  int64_t ContentLength() const;

  // Body. Read returns 0 at the end of the body. After LimitBody(n) (n >= 0)
  // reading more than n further bytes fails with "http: request body too
  // large", and the connection closes after the answer. Form parsing stays
  // within the limit too.
  thrift::Result<size_t> Read(char* buf, size_t n);
  // The rest of the body.
  thrift::Result<std::string> ReadAll();
  void LimitBody(int64_t n) { limit_ = n; }
  bool BodyTooLarge() const { return too_large_; }

  // Forms. ParseForm reads an urlencoded body of POST, PUT and PATCH (at most
  // kMaxFormBytes) and the query into Form(), body values first. Multipart
  // parsing also fills Form() with the text fields, body first, and keeps the
  // uploads. Each parses once; later calls return the first outcome.
  thrift::Error ParseForm();
  thrift::Error ParseMultipartForm(int64_t max_memory);
  // The first value of the field from the body or the query; parses the form
  // (multipart included) on first use and ignores parse errors.
  std::string FormValue(std::string_view name);
  const Values& Form() const { return form_; }
  bool FormParsed() const { return form_parsed_; }
  // The multipart form, or none when no multipart body has been parsed.
  const MultipartForm* Multipart() const { return multipart_.get(); }
  struct FormFileResult {
    std::unique_ptr<File> file;
    std::shared_ptr<const FileHeader> header;
    thrift::Error err;
  };
  // The first file of the multipart field (parsing the body on first use).
  FormFileResult FormFile(std::string_view name);

  // Cookies from the Cookie headers.
  std::vector<Cookie> Cookies() const;
  // The value of the first cookie with the name, or "http: named cookie not present".
  thrift::Result<std::string> CookieValue(std::string_view name) const;

  // The summary, made once.
  const HttpInfo& Info();

 private:
  void ParseTarget();
  // Reads an urlencoded body into `post` within the form's limit and the route's.
  thrift::Error ReadFormBody(Values& post);
  thrift::Error ParseQueryOnce();

  const RequestHeader& header_;
  BodySource* body_;
  std::string_view remote_addr_;  // owned by the connection
  bool tls_;
  bool valid_ = true;
  std::string path_;
  std::string raw_query_;
  std::string host_;  // from an absolute target
  std::optional<Values> query_;
  int64_t limit_ = -1;
  bool too_large_ = false;
  bool form_parsed_ = false;
  thrift::Error form_err_;
  bool multipart_parsed_ = false;
  thrift::Error multipart_err_;
  Values form_;
  std::unique_ptr<MultipartForm> multipart_;
  std::optional<HttpInfo> info_;
};

}  // namespace ravlo
