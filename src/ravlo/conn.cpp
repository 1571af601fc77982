// Connections: requests read, answered and framed one after another, in a
// task of their own or for an event loop.
#include "ravlo/conn.h"

#include <sys/socket.h>

#include <cctype>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/asio/write.hpp>

#include "ravlo/form.h"
#include "ravlo/log.h"
#include "ravlo/request.h"
#include "ravlo/server.h"

namespace ravlo::detail {
namespace http = boost::beast::http;

namespace {

constexpr size_t kTlsCoalesce = 16 << 10;  // small answers leave in one TLS record
constexpr size_t kReadChunk = 16 << 10;
constexpr auto kLinger = std::chrono::milliseconds(500);
// The longest request line taken: as long as one header line may be.
constexpr size_t kMaxRequestLine = 64 << 10;

std::optional<Clock::time_point> DeadlineIn(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return Clock::now() + d;
}

// The deadline `d` from now; none (never) for 0.
Clock::time_point After(Clock::time_point now, std::chrono::milliseconds d) {
  return d.count() <= 0 ? Clock::time_point::max() : now + d;
}

bool ExpectsContinue(const http::request_header<>& h, thrift::Error& unsupported) {
  auto it = h.find(http::field::expect);
  if (it == h.end()) return false;
  if (EqualFold(it->value(), "100-continue") && h.version() >= 11) return true;
  unsupported = thrift::Error("unsupported Expect");
  return false;
}

bool IsTokenChar(char c) {
  static constexpr std::string_view kSpecial = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || kSpecial.find(c) != std::string_view::npos;
}

// What the request's transfer codings ask, all its Transfer-Encoding lines read
// as one list: served when the list is plainly "chunked"; "501" when chunked
// comes last after codings this server does not implement; "400" for anything
// else (chunked not last or more than once, chunked with parameters, an empty
// or unparsable list, a Content-Length beside it); empty without the header.
// Anything but plain chunked is refused before a byte of the body is read.
std::string_view TransferCodingFault(const http::request_header<>& h) {
  constexpr std::string_view kMalformed = "400 Bad Request: unsupported Transfer-Encoding";
  auto [te, te_end] = h.equal_range(http::field::transfer_encoding);
  if (te == te_end) return {};
  if (h.find(http::field::content_length) != h.end()) return kMalformed;
  size_t codings = 0, chunked = 0;
  bool chunked_last = false;
  for (; te != te_end; ++te) {
    std::string_view list = te->value();
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;  // an empty list element counts for nothing
      size_t name_end = 0;
      while (name_end < item.size() && IsTokenChar(item[name_end])) ++name_end;
      if (name_end == 0) return kMalformed;
      std::string_view rest = item.substr(name_end);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      if (!rest.empty() && rest.front() != ';') return kMalformed;
      const bool is_chunked = EqualFold(item.substr(0, name_end), "chunked");
      if (is_chunked && !rest.empty()) return kMalformed;  // chunked takes no parameters
      ++codings;
      chunked += is_chunked ? 1 : 0;
      chunked_last = is_chunked;
    }
  }
  if (codings == 0 || !chunked_last || chunked > 1) return kMalformed;
  if (codings > 1) return "501 Not Implemented: unsupported transfer coding";
  return {};
}

// Why the request's framing or routing cannot be trusted, as the status line
// to answer before closing; empty when it can. A body whose length is not
// plainly chunked or plainly counted could be read differently by a proxy in
// front (the rest running as a second request), and two Host headers name no
// one host.
std::string_view FramingFault(const http::request_header<>& h) {
  if (std::string_view fault = TransferCodingFault(h); !fault.empty()) return fault;
  auto [host, host_end] = h.equal_range(http::field::host);
  if (host != host_end && std::next(host) != host_end) return "400 Bad Request: more than one Host header";
  if (h.method_string().size() + h.target().size() + 10 > kMaxRequestLine) return "414 URI Too Long";
  return {};
}

}  // namespace

Conn::Conn(Server& server, std::shared_ptr<FdStream> sock, std::string remote_addr, net::ssl::context* tls,
           bool for_loop)
    : server_(server),
      sock_(std::move(sock)),
      remote_addr_(std::move(remote_addr)) {
  const ServerSettings& s = server.settings();
  if (tls != nullptr) {
    sock_->SetAsyncContext(server.AsyncContext());  // the TLS stream's executor
    tls_ = std::make_shared<TlsStream>(SharedStream<FdStream>(sock_), *tls);
  } else if (for_loop) {
    PrepareForLoop();
    if (s.read_header_timeout.count() > 0) deadline_ = After(Clock::now(), s.read_header_timeout);
  }
  buf_.max_size(static_cast<size_t>(s.max_header_bytes) + (64 << 10));
}

void Conn::PrepareForLoop() {
  sock_->SetBlockHook(this);
  sock_->SetWriteTimeout(server_.settings().stall_timeout);
  deadline_ = After(Clock::now(), server_.settings().idle_timeout);
}

bool Conn::MoveToLoop() {
  if (tls_ || buf_.size() > 0 || !server_.WantsLoops()) return false;
  if (!sock_->MakeNonBlocking()) return false;
  PrepareForLoop();
  parser_.reset();
  server_.MoveToLoop(this);  // may be served, even destroyed, by the loop from here on
  return true;
}

Conn::~Conn() { sock_->SetBlockHook(nullptr); }

bool Conn::Handshake() {
  if (!tls_) return true;
  sock_->SetReadDeadline(DeadlineIn(server_.settings().read_header_timeout));
  sock_->SetWriteDeadline(DeadlineIn(server_.settings().read_header_timeout));
  boost::system::error_code ec;
  tls_->handshake(net::ssl::stream_base::server, ec);
  sock_->SetWriteDeadline(std::nullopt);
  return !ec;
}

bool Conn::Run() {
  const ServerSettings& s = server_.settings();
  sock_->SetWriteTimeout(s.stall_timeout);
  if (Handshake()) {
    for (bool first = true; ReadHeader(first); first = false) {
      if (!ServeOne()) break;
      if (MoveToLoop()) return true;
    }
  }
  if (!hijacked_) CloseGracefully();
  return false;
}

void Conn::NewRequest() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_.settings().max_header_bytes));
  parser_->body_limit(boost::none);
  expect_continue_ = continue_sent_ = body_failed_ = header_started_ = false;
  body_read_ = 0;
}

bool Conn::ReadHeader(bool first) {
  const ServerSettings& s = server_.settings();
  NewRequest();
  boost::system::error_code ec;
  if (buf_.size() == 0) {  // wait for the next request
    sock_->SetReadDeadline(std::nullopt);
    sock_->SetReadTimeout(first && s.read_header_timeout.count() > 0 ? s.read_header_timeout : s.idle_timeout);
    size_t n = WithStream([&](auto& st) { return st.read_some(buf_.prepare(kReadChunk), ec); });
    if (ec) return false;
    buf_.commit(n);
  }
  sock_->SetReadTimeout(std::chrono::milliseconds(0));
  sock_->SetReadDeadline(DeadlineIn(s.read_header_timeout));
  try {
    WithStream([&](auto& st) { return http::read_header(st, buf_, *parser_, ec); });
  } catch (const std::length_error&) {  // one header line longer than a field can hold
    ec = http::error::header_limit;
  }
  if (!ec) return true;
  AnswerHeaderError(ec);
  return false;
}

void Conn::AnswerHeaderError(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    AnswerRaw("431 Request Header Fields Too Large");
  } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
             ec != http::error::end_of_stream && ec != http::error::partial_message) {
    AnswerRaw("400 Bad Request");
  }
}

void Conn::AnswerRaw(std::string_view status_line) {
  std::string text = "HTTP/1.1 " + std::string(status_line) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
                     (server_.settings().nosniff ? "X-Content-Type-Options: nosniff\r\n" : "") + "\r\n" +
                     std::string(status_line);
  WriteWire({net::buffer(text)});
}

bool Conn::ServeOne() {
  const ServerSettings& s = server_.settings();
  const auto& header = parser_->get().base();
  if (std::string_view fault = FramingFault(header); !fault.empty()) {
    AnswerRaw(fault);
    return false;
  }
  thrift::Error bad_expect;
  expect_continue_ = ExpectsContinue(header, bad_expect);
  if (bad_expect) {
    AnswerRaw("417 Expectation Failed");
    return false;
  }
  if (header.version() >= 11 && header.find(http::field::host) == header.end()) {
    AnswerRaw("400 Bad Request: missing required Host header");
    return false;
  }
  Request req(header, this, remote_addr_, tls_ != nullptr);
  if (!req.Valid()) {
    AnswerRaw("400 Bad Request");
    return false;
  }
  sock_->SetReadDeadline(DeadlineIn(s.read_timeout));
  sock_->SetWriteDeadline(DeadlineIn(s.write_timeout));
  ConnWriter w(*this, scratch_, header.method() == http::verb::head, header.version() < 11, parser_->keep_alive());
  auto preset = [&] {
    if (s.nosniff) w.Header().set("X-Content-Type-Options", "nosniff");
  };
  preset();
  bool failed = false;
  try {
    server_.handler().ServeHTTP(w, req);
  } catch (...) {
    LogRecoveredFailure();
    failed = true;
  }
  if (hijacked_) return false;
  if (failed) {
    if (!w.HeaderSent()) {
      w.Reset();
      preset();
      w.WriteHeader(500);
    }
    w.MarkClosing();
  }
  // A body left unread: read a little of it to keep the connection, unless the
  // client waits for a go-ahead it never got or the rest is known to be large.
  bool body_left = !parser_->is_done();
  if (body_left) {
    int64_t declared = req.ContentLength();
    bool large = declared >= 0 && static_cast<uint64_t>(declared - body_read_) > s.drain_limit;
    if (body_failed_ || req.BodyTooLarge() || (expect_continue_ && !continue_sent_) || large) {
      w.MarkClosing();
    }
  }
  bool keep = w.Finish();
  scratch_.Trim();
  sock_->SetWriteDeadline(std::nullopt);
  if (!keep || server_.Closed()) return false;
  return !body_left || DrainBody(s.drain_limit);
}

thrift::Result<size_t> Conn::ReadBody(char* buf, size_t n) {
  if (body_failed_) return {0, thrift::Error("http: body read after a failed read")};
  if (parser_->is_done() || n == 0) return {0, {}};
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (auto ec = WriteWire({net::buffer(kContinue)})) {
      body_failed_ = true;
      return {0, thrift::Error("http: send 100 Continue: " + ec.message())};
    }
  }
  sock_->SetReadTimeout(server_.settings().stall_timeout);
  auto& body = parser_->get().body();
  while (!parser_->is_done()) {
    body.data = buf;
    body.size = n;
    boost::system::error_code ec;
    WithStream([&](auto& st) { return http::read_some(st, buf_, *parser_, ec); });
    size_t got = n - body.size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      body_failed_ = true;
      if (ec == http::error::partial_message || ec == net::error::eof) {
        return {got, thrift::Error("unexpected EOF")};
      }
      return {got, thrift::Error("http: read body: " + ec.message())};
    }
    body_read_ += static_cast<int64_t>(got);
    if (got > 0) return {got, {}};
  }
  return {0, {}};
}

bool Conn::DrainBody(size_t limit) {
  char scratch[16 << 10];
  size_t drained = 0;
  while (!parser_->is_done()) {
    if (drained > limit) return false;
    auto [n, err] = ReadBody(scratch, sizeof scratch);
    if (err) return false;
    drained += n;
  }
  return true;
}

boost::system::error_code Conn::WriteWire(const std::vector<net::const_buffer>& buffers) {
  boost::system::error_code ec;
  if (!tls_) {
    net::write(*sock_, buffers, ec);
    return ec;
  }
  size_t total = net::buffer_size(buffers);
  if (buffers.size() > 1 && total <= kTlsCoalesce) {
    std::string one;
    one.reserve(total);
    for (const auto& b : buffers) one.append(static_cast<const char*>(b.data()), b.size());
    net::write(*tls_, net::buffer(one), ec);
    return ec;
  }
  net::write(*tls_, buffers, ec);
  return ec;
}

Hijacked* Conn::HijackWire() {
  if (hijacked_) return &*hijacked_;
  if (loop_ != nullptr) {  // the endpoint keeps this thread: the loop goes on without it
    BeforeBlock();
    loop_->Forget(this);
  }
  sock_->SetAsyncContext(server_.AsyncContext());
  server_.MoveToUpgraded(this);
  hijacked_.emplace(server_, sock_, tls_, buf_);
  return &*hijacked_;
}

void Conn::CloseGracefully() {
  // Tell the peer we are done, and keep reading what it still sends for a
  // moment: closing with unread input would reset the connection and could
  // destroy the last answer before the peer has read it.
  sock_->SetWriteTimeout(std::chrono::milliseconds(500));
  sock_->SetReadTimeout(std::chrono::milliseconds(0));
  sock_->SetReadDeadline(DeadlineIn(std::chrono::milliseconds(500)));
  boost::system::error_code ec;
  if (tls_) {
    tls_->shutdown(ec);
    ec = {};
  }
  ::shutdown(sock_->fd(), SHUT_WR);
  char scratch[16384];
  while (!ec) sock_->read_some(net::buffer(scratch), ec);
}

Next Conn::OnReady(Loop* loop, uint64_t token) {
  loop_ = loop;
  serving_token_ = token;
  Next next = lingering_ ? Linger() : ServeReady();
  serving_token_ = 0;
  return next;
}

void Conn::BeforeBlock() {
  if (serving_token_ == 0) return;
  uint64_t token = serving_token_;
  serving_token_ = 0;
  loop_->Release(token);
}

Next Conn::ServeReady() {
  const ServerSettings& s = server_.settings();
  bool more = true;  // the socket may hold input
  for (;;) {
    if (!parser_) NewRequest();
    Parsed p = ParseBuffered();
    if (p == Parsed::kFailed) return StartLinger();
    if (p == Parsed::kHeader) {
      if (!ServeOne()) return hijacked_ ? Next::kUpgraded : StartLinger();
      parser_.reset();
      deadline_ = After(Clock::now(), s.idle_timeout);
      continue;
    }
    if (buf_.size() > 0 && !header_started_) {  // a header begun: it has its time to complete
      header_started_ = true;
      deadline_ = After(Clock::now(), s.read_header_timeout);
    }
    if (!more && !peer_may_have_ended_) return Next::kWait;
    Filled f = Fill(more);
    if (f == Filled::kEmpty) return Next::kWait;
    if (f == Filled::kEnd) return Next::kDone;
  }
}

Conn::Parsed Conn::ParseBuffered() {
  while (!parser_->is_header_done()) {
    if (buf_.size() == 0) return Parsed::kMore;
    boost::system::error_code ec;
    size_t used = 0;
    try {
      used = parser_->put(buf_.data(), ec);
    } catch (const std::length_error&) {  // one header line longer than a field can hold
      ec = http::error::header_limit;
    }
    buf_.consume(used);
    if (ec == http::error::need_more) {
      if (used == 0) return Parsed::kMore;
      continue;
    }
    if (ec) {
      AnswerHeaderError(ec);
      return Parsed::kFailed;
    }
  }
  return Parsed::kHeader;
}

Conn::Filled Conn::Fill(bool& more) {
  size_t room = buf_.max_size() - buf_.size();
  if (room == 0) {  // a header that outgrew the buffer: the parser refuses it first
    more = false;
    return Filled::kEnd;
  }
  auto space = buf_.prepare(std::min(kReadChunk, room));
  for (;;) {
    ssize_t n = ::recv(sock_->fd(), space.data(), space.size(), 0);
    if (n > 0) {
      buf_.commit(static_cast<size_t>(n));
      more = static_cast<size_t>(n) == space.size();
      return Filled::kGot;
    }
    if (n < 0 && errno == EINTR) continue;
    more = false;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Filled::kEmpty;
    return Filled::kEnd;
  }
}

Next Conn::StartLinger() {
  // As in CloseGracefully: the peer is told we are done, and what it still
  // sends is read for a moment so that the close does not reset the answer.
  ::shutdown(sock_->fd(), SHUT_WR);
  lingering_ = true;
  deadline_ = Clock::now() + kLinger;
  return Linger();
}

Next Conn::Linger() {
  char scratch[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(sock_->fd(), scratch, sizeof scratch, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Next::kWait;
    return Next::kDone;
  }
  return Next::kWait;
}

Next Conn::OnExpired() { return lingering_ ? Next::kDone : StartLinger(); }

}  // namespace ravlo::detail
