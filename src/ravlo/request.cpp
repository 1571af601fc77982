// Request targets, bodies, forms and cookies.
#include "ravlo/request.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "pelkit/util/decimal.h"

namespace ravlo {
namespace {

// Case-insensitive, so "post" counts too. Only these three methods have their body read as an
// urlencoded form; for any other method, ParseForm fills Form() from the query alone.
bool MethodHasFormBody(std::string_view m) {
  return EqualFold(m, "POST") || EqualFold(m, "PUT") || EqualFold(m, "PATCH");
}

// Body values first, then the values already in `form`, name by name.
void MergeBodyFirst(Values& form, const Values::Map& body) {
  // Built as a fresh Values so that, for each name, body values come before the earlier ones.
  // Example: body a=1, query a=2 gives a: [1, 2], and Form().Get("a") is "1".
  Values merged;
  for (const auto& [name, values] : body) {
    for (const std::string& v : values) merged.Add(name, v);
  }
  for (const auto& [name, values] : form.map()) {
    for (const std::string& v : values) merged.Add(name, v);
  }
  form = std::move(merged);
}

}  // namespace

Request::Request(const RequestHeader& header, BodySource* body, std::string_view remote_addr, bool tls)
    : header_(header), body_(body), remote_addr_(remote_addr), tls_(tls) {
  ParseTarget();
}

// Covers four target forms: origin ("/p?q"), asterisk ("*"), authority for CONNECT, and absolute
// URI. An empty target marks the request invalid.
void Request::ParseTarget() {
  std::string_view target = header_.target();
  if (target.empty()) {
    valid_ = false;
    return;
  }
  if (target.front() == '/') {
    size_t q = target.find('?');
    if (target.substr(0, q).find('%') == std::string_view::npos) {
      // Nothing to decode: the path is the text before '?' as received, and
      // the query the text after it, whether or not a strict parser takes them.
      path_ = target.substr(0, q);
      if (q != std::string_view::npos) raw_query_ = target.substr(q + 1);
      return;
    }
    // The path has percent escapes, so the strict parser is tried first because it decodes the
    // path.
    if (auto u = boost::urls::parse_origin_form(target)) {
      path_ = u->path();
      raw_query_ = u->encoded_query();
      return;
    }
    // Characters a strict parser refuses ('|', '{', '"', ...) are taken as they
    // are; a path whose escapes are malformed ("%zz") stays as received, so
    // that its handler sees it (the client service then looks the raw name up).
    auto path = PathUnescape(target.substr(0, q));
    path_ = path.err ? std::string(target.substr(0, q)) : std::move(path.value);
    if (q != std::string_view::npos) raw_query_ = target.substr(q + 1);
    return;
  }
  // Asterisk form: the path is "*" and there is no query.
  if (target == "*") {
    path_.assign(1, '*');
    return;
  }
  // CONNECT names "host:port" as its target. It is kept as the host and the path stays empty.
  if (header_.method() == http::verb::connect) {
    host_ = target;
    return;
  }
  // Absolute form: the host and port come from the URI and take precedence over the Host header
  // (see Host()). A URI that cannot be parsed makes the request invalid.
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) {
    valid_ = false;
    return;
  }
  host_ = u->encoded_host_and_port();
  path_ = u->path();
  raw_query_ = u->encoded_query();
}

void Request::SetRawQuery(std::string query) {
  raw_query_ = std::move(query);
  // Dropping the cached values makes the next Query() parse the new text.
  query_.reset();
}

const Values& Request::Query() {
  if (!query_) {
    query_.emplace();
    // The error from ParseQuery is discarded here; only ParseForm reports it.
    ParseQuery(raw_query_, *query_);
  }
  return *query_;
}

std::string_view Request::HeaderValue(http::field f) const {
  auto it = header_.find(f);
  return it == header_.end() ? std::string_view() : std::string_view(it->value());
}

std::string_view Request::HeaderValue(std::string_view name) const {
  auto it = header_.find(name);
  return it == header_.end() ? std::string_view() : std::string_view(it->value());
}

std::string_view Request::Host() const {
  if (!host_.empty()) return host_;
  return HeaderValue(http::field::host);
}

int64_t Request::ContentLength() const {
  // A Transfer-Encoding header makes any Content-Length irrelevant, so the length is unknown.
  if (header_.find(http::field::transfer_encoding) != header_.end()) return -1;
  std::string_view v = HeaderValue(http::field::content_length);
  // The leading-digit check rejects "+5" and "-5". Any text ParseInt64 refuses also maps to -1.
  if (v.empty() || v.front() < '0' || v.front() > '9') return -1;  // digits only, no sign
  return pelkit::util::ParseInt64(v).value_or(-1);
}

thrift::Result<size_t> Request::Read(char* buf, size_t n) {
  if (body_ == nullptr || n == 0) return {0, {}};
  // A negative limit means no limit was set, so the read passes straight through.
  if (limit_ < 0) return body_->ReadBody(buf, n);
  // Ask for one byte past the limit, so that a body of exactly the limit ends
  // cleanly and a longer one is noticed.
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, static_cast<uint64_t>(limit_) + 1));
  auto r = body_->ReadBody(buf, want);
  if (r.err) return r;
  if (static_cast<int64_t>(r.value) <= limit_) {
    limit_ -= static_cast<int64_t>(r.value);
    return r;
  }
  // The bytes past the limit are dropped. The caller gets the count up to the limit together with
  // the error, and BodyTooLarge() becomes true.
  size_t allowed = static_cast<size_t>(limit_);
  limit_ = 0;
  too_large_ = true;
  return {allowed, thrift::Error("http: request body too large")};
}

thrift::Result<std::string> Request::ReadAll() {
  std::string out;
  // Room for the declared length, never for more than the limit lets in.
  int64_t expected = limit_ >= 0 ? std::min(ContentLength(), limit_) : ContentLength();
  if (expected > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(expected, 64 << 20)));
  for (;;) {
    size_t old = out.size();
    // Each read asks for at least 64 KiB, or for all of the spare capacity. With a declared 1 MiB
    // body, the first read can therefore fill the whole reservation.
    size_t chunk = std::max<size_t>(64 << 10, out.capacity() - old);
    out.resize(old + chunk);
    auto [n, err] = Read(out.data() + old, chunk);
    out.resize(old + n);
    // On error, the bytes read so far are returned along with the error.
    if (err) return {std::move(out), err};
    if (n == 0) return {std::move(out), {}};
  }
}

thrift::Error Request::ParseForm() {
  if (form_parsed_) return form_err_;
  // Set before any parsing, so a failure still counts as the one outcome, and later calls return
  // form_err_.
  form_parsed_ = true;
  Values post;
  if (MethodHasFormBody(Method())) {
    std::string_view ct = HeaderValue(http::field::content_type);
    // A missing Content-Type counts as octet-stream, so no body is read. A multipart body is also
    // left unread here, for ParseMultipartForm.
    if (ParseMediaType(ct.empty() ? "application/octet-stream" : ct).type ==
        "application/x-www-form-urlencoded") {
      form_err_ = ReadFormBody(post);
    }
  }
  Values query;
  thrift::Error qerr = ParseQuery(raw_query_, query);
  // A body error takes precedence; a query error is reported only when the body was fine.
  if (!form_err_) form_err_ = qerr;
  form_ = std::move(query);
  MergeBodyFirst(form_, post.map());
  return form_err_;
}

thrift::Error Request::ReadFormBody(Values& post) {
  // The route's limit, when it is the smaller one, decides as for any read;
  // otherwise the form's own limit does, and leaves the route's as it was.
  const int64_t route = limit_;
  // Example: with a route limit of 1 MiB, the route limit is the tighter one. Read then reports an
  // overflow, sets BodyTooLarge, and the error is returned unchanged.
  if (route >= 0 && route <= kMaxFormBytes) {
    auto [body, err] = ReadAll();
    return err ? err : ParseQuery(body, post);
  }
  // One byte past the form limit, so that a body of exactly kMaxFormBytes is accepted and a longer
  // one shows up as body.size() > kMaxFormBytes.
  limit_ = kMaxFormBytes + 1;
  auto [body, err] = ReadAll();
  const bool over = too_large_ || static_cast<int64_t>(body.size()) > kMaxFormBytes;
  // Cleared so that going past the form's own limit is not reported through BodyTooLarge.
  too_large_ = false;
  // Restores the route's limit minus the bytes this form consumed. Example: a route limit of 20
  // MiB and a 3 MiB body leave 17 MiB. Because route exceeds kMaxFormBytes here, the result cannot
  // go negative.
  limit_ = route < 0 ? -1 : route - static_cast<int64_t>(body.size());
  // Once the form limit is exceeded, that takes precedence over a read error.
  if (err && !over) return err;
  if (over) return thrift::Error("http: POST too large");
  return ParseQuery(body, post);
}

thrift::Error Request::ParseMultipartForm(int64_t max_memory) {
  if (multipart_parsed_) return multipart_err_;
  multipart_parsed_ = true;
  // ParseForm runs first, so query values are in form_. Because ParseForm skips a multipart body,
  // that body is still unread.
  if (auto err = ParseForm()) return multipart_err_ = err;
  MediaType mt = ParseMediaType(HeaderValue(http::field::content_type));
  if (mt.type != "multipart/form-data") {
    return multipart_err_ = thrift::Error("request Content-Type isn't multipart/form-data");
  }
  auto boundary = mt.params.find("boundary");
  if (boundary == mt.params.end() || boundary->second.empty()) {
    return multipart_err_ = thrift::Error("no multipart boundary param in Content-Type");
  }
  MultipartLimits limits;
  limits.max_memory = max_memory;
  // The parts are read through Read, so the route's body limit still applies.
  auto read = [this](char* buf, size_t n) { return Read(buf, n); };
  auto [form, err] = ParseMultipart(read, boundary->second, limits);
  if (err) return multipart_err_ = err;
  multipart_ = std::move(form);
  Values::Map body;
  for (const auto& [name, values] : multipart_->Value) body[name] = values;
  MergeBodyFirst(form_, body);
  return {};
}

std::string Request::FormValue(std::string_view name) {
  // Only an unparsed form triggers parsing. If ParseForm already ran, a multipart body is not
  // parsed here. Parse errors are dropped, and query values still come through form_.
  if (!form_parsed_) ParseMultipartForm(kDefaultMultipartMemory);
  return form_.Get(name);
}

Request::FormFileResult Request::FormFile(std::string_view name) {
  FormFileResult out;
  if (multipart_ == nullptr) {
    // Parsing happens only once, so repeated calls after a failure return the same stored error.
    if (auto err = ParseMultipartForm(kDefaultMultipartMemory)) {
      out.err = err;
      return out;
    }
  }
  if (multipart_ != nullptr) {
    auto it = multipart_->File.find(name);
    // A field that exists but holds no files is treated as absent.
    if (it != multipart_->File.end() && !it->second.empty()) {
      out.header = it->second.front();
      out.file = out.header->Open();
      return out;
    }
  }
  out.err = thrift::Error("http: no such file");
  return out;
}

std::vector<Cookie> Request::Cookies() const {
  std::vector<std::string_view> lines;
  // Every Cookie header line is collected, so cookies split across several headers are all seen.
  for (auto [it, end] = header_.equal_range(http::field::cookie); it != end; ++it) {
    lines.push_back(it->value());
  }
  return ParseCookies(lines);
}

thrift::Result<std::string> Request::CookieValue(std::string_view name) const {
  // An empty name never matches and gets the not-present error.
  if (!name.empty()) {
    std::vector<std::string_view> lines;
    for (auto [it, end] = header_.equal_range(http::field::cookie); it != end; ++it) {
      lines.push_back(it->value());
    }
    auto found = ParseCookies(lines, name);
    if (!found.empty()) return {std::move(found.front().Value), {}};
  }
  return {{}, thrift::Error("http: named cookie not present")};
}

const HttpInfo& Request::Info() {
  if (!info_) {
    // Built once, so later SetPath or header-derived changes do not show up here. Header points at
    // header_ and is valid only while that header lives.
    HttpInfo& i = info_.emplace();
    i.Path = path_;
    i.Uri = RequestURI();
    i.Method = Method();
    i.Host = Host();
    i.RemoteAddr = remote_addr_;
    i.UserAgent = HeaderValue(http::field::user_agent);
    i.Referer = HeaderValue(http::field::referer);
    i.Header = &header_;
  }
  return *info_;
}

}  // namespace ravlo
