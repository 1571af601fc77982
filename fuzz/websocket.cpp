// Fuzz target: the framework's WebSocket endpoints over a real connection: the
// handshake with its origin rules, the open check beside the receive loop,
// every message handed to the endpoint's handler (which answers, or closes on
// request), and the close and error paths when the frames end or go wrong.
// One server runs for the whole process on a loopback port; each input is one
// connection. Byte 0: bits 0-1 the endpoint, bit 2 sends an Origin header,
// bit 3 makes the open check refuse, bit 4 writes the Host header with port
// 80, bit 5 leaves it out; then the origin text up to the first line feed;
// then the bytes that follow the opening handshake (client frames).
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/loopback.h"
#include "ravlo/ravlo.h"
#include "ravlo/websocket.h"

namespace {

constexpr const char* kEndpoints[] = {"/ws", "/fixed", "/func", "/cfg"};

// Answers each message in kind; "close" closes the connection, "fail" sends
// after closing.
void Answer(ravlo::HttpContext& ctx) {
  ravlo::Websocket& ws = *ctx.WS;
  const pelkit::util::SharedBytes msg = ws.Read();
  if (msg.view() == "close") {
    ws.Close();
  } else if (msg.view() == "fail") {
    ws.Close();
    ws.SendText("after close");
  } else if (ws.ReadBinary()) {
    ws.SendBinary(msg);
  } else {
    ws.SendText(msg.view());
  }
}

// The console's pattern: its own origin only, an open check that refuses by
// answering {1} and closing, a small message limit, an error callback.
ravlo::WebsocketConfig CheckedConfig() {
  ravlo::WebsocketConfig c;
  c.OwnOriginOnly = true;
  c.MaxPayloadBytes = 64;
  c.OnOpen = [](ravlo::HttpContext& ctx) {
    auto& h = ctx.Request().Header();
    if (h.find("username") != h.end() && h["username"] == "refused") {
      ctx.WS->SendBinary(std::string_view("\x01", 1));
      ctx.WS->Close();
    }
  };
  c.OnError = [](ravlo::Websocket& ws) {
    if (!ws.Err()) abort();  // the callback runs for a failure only
  };
  return c;
}

int StartServer() {
  static ravlo::Ravlo* rv = [] {
    auto* r = ravlo::NewRavlo().release();
    r->HandleWebSocket("/ws", Answer);
    r->HandleWebSocketBindOrigin("/fixed", "http://127.0.0.1", Answer);
    r->HandleWebSocketBindOriginFunc(
        "/func", [](const boost::urls::url_view& u) { return u.host() == "127.0.0.1"; }, Answer);
    r->HandleWebSocketBindConfig("/cfg", Answer, CheckedConfig());
    std::thread([r] { r->HttpStart("127.0.0.1:0"); }).detach();
    for (int i = 0; i < 5000 && r->ListenPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (r->ListenPort() == 0) abort();
    return r;
  }();
  return rv->ListenPort();
}

// Reads until `end` has arrived (an empty `end`: never) or the server
// closes; false when it closed.
bool ReadUntil(int fd, std::string_view end) {
  std::string got;
  char buf[4096];
  while (end.empty() || got.find(end) == std::string::npos) {
    const ssize_t n = fuzz::RecvWithin(fd, buf, sizeof buf, 20000);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The handshake, then (after the answer's header, as a client must wait for
// it) the frames; then the sending side ends and everything is read until the
// server closes.
void Exchange(int port, std::string_view handshake, std::string_view frames) {
  // Loopback ports can run short while other fuzz targets run beside this one:
  // a connection the client side cannot make tests nothing, so the input is
  // let go; a server that refuses connections is a finding.
  const int fd = fuzz::ConnectLoopback(port);
  if (fd < 0) {
    if (errno != EADDRNOTAVAIL && errno != EAGAIN) abort();
    return;
  }
  // Closed with a reset once done, so that the client's ports do not wait in
  // TIME_WAIT: at hundreds of connections a second they would run out.
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  fuzz::SendAll(fd, handshake);
  if (ReadUntil(fd, "\r\n\r\n")) fuzz::SendAll(fd, frames);
  shutdown(fd, SHUT_WR);
  ReadUntil(fd, {});
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = StartServer();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t eol = rest.find('\n');
  if (eol == std::string_view::npos) return 0;
  const std::string_view origin = rest.substr(0, eol);
  if (origin.find_first_of("\r\n") != std::string_view::npos) return 0;
  std::string req = std::string("GET ") + kEndpoints[flags & 3] + " HTTP/1.1\r\n";
  if (!(flags & 32)) req += flags & 16 ? "Host: 127.0.0.1:80\r\n" : "Host: 127.0.0.1\r\n";
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (flags & 4) req += "Origin: " + std::string(origin) + "\r\n";
  if (flags & 8) req += "username: refused\r\n";
  req += "\r\n";
  Exchange(port, req, rest.substr(eol + 1));
  return 0;
}
