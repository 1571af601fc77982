// Fuzz target: the HTTP server's framing of requests on a connection (request
// line, header block, Host, Content-Length, Transfer-Encoding and chunks,
// pipelined requests, the limits of each) over real loopback connections. The
// same bytes go whole to one server, whose connections have threads of their
// own, and in pieces to another, whose connections are served by its event
// loops; the answers must be the same, and each server must close the
// connection once the peer has ended its side and every answer is sent.
// Two servers run for the whole process; each input is one connection to each.
// Byte 0: the size of the pieces (1 to 32 bytes; the first 24 are sent apart);
// the rest is the stream of requests.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/loopback.h"
#include "ravlo/ravlo.h"

namespace {

// Answers what the server made of the request: method, target, host and body.
void Echo(ravlo::HttpContext& ctx) {
  ravlo::Request& r = ctx.Request();
  ctx.ResponseString(std::string(r.Method()) + " " + std::string(r.RequestURI()) + " host=" + std::string(r.Host()) +
                     " body=" + ctx.RequestBody());
}

// `loops`: every plain connection is served by the event loops (the server
// reads the setting when it starts).
ravlo::Ravlo* NewServer(bool loops) {
  if (loops) setenv("KIV_HTTP_THREADED_CONNS", "0", 1);
  auto* r = ravlo::NewRavlo().release();
  r->Handle("/", Echo);
  r->SetMaxBytesReader(64);
  r->Handle("/small/", Echo);
  std::thread([r] { r->HttpStart("127.0.0.1:0"); }).detach();
  for (int i = 0; i < 5000 && r->ListenPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (r->ListenPort() == 0) abort();
  unsetenv("KIV_HTTP_THREADED_CONNS");
  return r;
}

int Connect(int port) {
  const int fd = fuzz::ConnectLoopback(port);
  if (fd < 0) abort();
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Closed with a reset once done, so that the client's ports do not wait in TIME_WAIT.
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  return fd;
}

struct Answer {
  std::string bytes;
  bool reset = false;  // the connection was reset: answers may be lost
};

// Everything the server sends until it closes; a server that keeps the
// connection open long after the peer's end is a finding.
Answer ReadToClose(int fd) {
  Answer a;
  char buf[4096];
  for (;;) {
    const ssize_t n = fuzz::RecvWithin(fd, buf, sizeof buf, 20000);
    if (n == -2) abort();  // the peer's end was never seen
    if (n == 0) return a;
    if (n < 0) {
      a.reset = true;
      return a;
    }
    a.bytes.append(buf, static_cast<size_t>(n));
  }
}

// `bytes` sent to the server at `port`, `piece` bytes at a time for the first
// pieces (0: all at once), then the peer's end.
Answer Exchange(int port, std::string_view bytes, size_t piece) {
  const int fd = Connect(port);
  bool open = true;
  for (int i = 0; piece > 0 && i < 24 && bytes.size() > piece && open; ++i) {
    open = fuzz::SendAll(fd, bytes.substr(0, piece));
    bytes.remove_prefix(piece);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  if (open) fuzz::SendAll(fd, bytes);
  shutdown(fd, SHUT_WR);
  Answer a = ReadToClose(fd);
  close(fd);
  return a;
}

// The answers without their Date headers (the only part that may differ).
std::string WithoutDates(const std::string& s) {
  std::string out;
  size_t at = 0;
  while (at < s.size()) {
    size_t eol = s.find("\r\n", at);
    size_t end = eol == std::string::npos ? s.size() : eol + 2;
    std::string_view line(s.data() + at, end - at);
    if (!(line.size() >= 5 && (line[0] == 'D' || line[0] == 'd') && line.substr(1, 4) == "ate:")) out.append(line);
    at = end;
  }
  return out;
}

// Two servers read the bytes alike when they answered the same, or when one
// answered a refusal (4xx or 5xx, after which it closes) where the other closed
// without a word: a malformed request may be turned away as soon as enough of
// it has come, but no request may be served by one reading and not the other.
bool SameReading(const std::string& x, const std::string& y) {
  if (x == y) return true;
  const std::string& shorter = x.size() < y.size() ? x : y;
  const std::string& longer = x.size() < y.size() ? y : x;
  if (longer.compare(0, shorter.size(), shorter) != 0) return false;
  const std::string_view rest = std::string_view(longer).substr(shorter.size());
  return rest.starts_with("HTTP/1.1 4") || rest.starts_with("HTTP/1.1 5");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ravlo::Ravlo* whole = NewServer(false);
  static ravlo::Ravlo* pieces = NewServer(true);
  if (size < 1) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Answer a = Exchange(whole->ListenPort(), stream, 0);
  const Answer b = Exchange(pieces->ListenPort(), stream, data[0] % 32 + 1);
  if (!a.reset && !b.reset && !SameReading(WithoutDates(a.bytes), WithoutDates(b.bytes))) abort();
  return 0;
}
