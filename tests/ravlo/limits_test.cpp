// What one client can make the server hold, with curl and python sockets as
// the peers: request framings that could be read two ways, body limits per
// route, the temporary file of an upload, the share of connections one client
// address may hold, and idle connections ending at their deadlines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"
#include "ravlo/ravlo.h"

namespace {

using ravlotest::Curl;
using ravlotest::Serving;

std::string Python(const std::string& script, int port) {
  return ravlotest::Run({"/usr/bin/python3", "-c", script, std::to_string(port)});
}

class Limits : public ::testing::Test {
 protected:
  kivtest::TempDir dir_{"limits"};
  Curl curl_{dir_};
};

void Echo(ravlo::HttpContext& ctx) { ctx.ResponseString(ctx.RequestBody()); }

// Each raw request, sent alone on a connection: the status lines that come
// back before the server closes it. A body that one reading frames and
// another does not must not run as a second request. All Transfer-Encoding
// lines are one list of codings: plain chunked is served, chunked last after
// a coding not implemented is 501, anything else 400.
TEST_F(Limits, FramingsThatCouldBeReadTwoWaysAreRefusedAndClosed) {
  Serving s([](ravlo::Ravlo& rv) { rv.Handle("/echo", Echo); });
  const std::string script = R"(
import re, socket, sys
port = int(sys.argv[1])
smuggled = b'GET /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nhi!'
cases = [
    b'POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n' + smuggled,
    b'POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n',
    b'POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nok',
    b'POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n'
    b'2\r\nok\r\n0\r\n\r\n',
    # Chunked last after codings this server does not implement: 501.
    b'POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n' + smuggled,
    b'POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n'
    b'2\r\nok\r\n0\r\n\r\n' + smuggled,
    # Chunked twice or with parameters, or an empty list: 400.
    b'POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n' + smuggled,
    b'POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked;x=1\r\n\r\n2\r\nok\r\n0\r\n\r\n' + smuggled,
    b'POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,\r\n\r\n' + smuggled,
    b'GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n',
    b'GET /echo?' + b'q' * (70 << 10) + b' HTTP/1.1\r\nHost: x\r\n\r\n',
    # What stays served: chunked in any letter case, and a long request line within the limit.
    b'POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n' + smuggled,
    b'GET /echo?' + b'q' * (60 << 10) + b' HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n',
]
for raw in cases:
    s = socket.create_connection(('127.0.0.1', port), timeout=30)
    s.sendall(raw)
    data = b''
    while True:
        got = s.recv(65536)
        if not got: break
        data += got
        if data.endswith(b'hi!'): break
    s.close()
    print([l.decode() for l in re.findall(rb'HTTP/1\.1 [^\r]*', data)], data.endswith(b'hi!'))
)";
  EXPECT_EQ(Python(script, s.port()),
            "['HTTP/1.1 400 Bad Request: unsupported Transfer-Encoding'] False\n"
            "['HTTP/1.1 400 Bad Request: unsupported Transfer-Encoding'] False\n"
            "['HTTP/1.1 400 Bad Request: unsupported Transfer-Encoding'] False\n"
            "['HTTP/1.1 501 Not Implemented: unsupported transfer coding'] False\n"
            "['HTTP/1.1 501 Not Implemented: unsupported transfer coding'] False\n"
            "['HTTP/1.1 501 Not Implemented: unsupported transfer coding'] False\n"
            "['HTTP/1.1 400 Bad Request: unsupported Transfer-Encoding'] False\n"
            "['HTTP/1.1 400 Bad Request: unsupported Transfer-Encoding'] False\n"
            "['HTTP/1.1 400 Bad Request: unsupported Transfer-Encoding'] False\n"
            "['HTTP/1.1 400 Bad Request: more than one Host header'] False\n"
            "['HTTP/1.1 414 URI Too Long'] False\n"
            "['HTTP/1.1 200 OK', 'HTTP/1.1 200 OK'] True\n"
            "['HTTP/1.1 200 OK'] False\n");
}

// Each route keeps the limit set before it was registered: a longer declared
// body is answered 413 unread, a longer chunked one fails where it passes the
// limit, and forms parse within it.
TEST_F(Limits, EachRouteHasTheBodyLimitSetBeforeIt) {
  Serving s([](ravlo::Ravlo& rv) {
    rv.SetMaxBytesReader(16);
    rv.Handle("/small", Echo);
    rv.Handle("/form", [](ravlo::HttpContext& ctx) {
      ctx.Request().ParseForm();
      ctx.ResponseString(ctx.PostParam("a") + "|" + ctx.Request().ParseForm().Text());
    });
    rv.SetMaxBytesReader(1 << 20);
    rv.Handle("/large", Echo);
  });
  const std::string twenty = "0123456789abcdefghij";
  auto r = curl_.Get(s.url("/small"), {"--data-binary", twenty});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(curl_.Get(s.url("/small"), {"--data-binary", "0123456789abcdef"}).body, "0123456789abcdef");
  r = curl_.Get(s.url("/small"), {"-H", "Transfer-Encoding: chunked", "--data-binary", twenty});
  EXPECT_EQ(r.body, "0123456789abcdef");  // what the limit let through
  EXPECT_EQ(curl_.Get(s.url("/large"), {"--data-binary", twenty}).body, twenty);
  EXPECT_EQ(curl_.Get(s.url("/form"), {"-d", "a=1"}).body, "1|");
  r = curl_.Get(s.url("/form"), {"-H", "Transfer-Encoding: chunked", "-d", "a=" + twenty});
  EXPECT_EQ(r.body, "|http: request body too large");
  // A declared body past the limit is refused before it is read: curl's
  // Expect: 100-continue gets no go-ahead, and the connection closes.
  std::string big = dir_ / "big";
  { std::ofstream(big, std::ios::binary) << std::string(2 << 20, 'b'); }
  auto many = curl_.Many({s.url("/large"), s.url("/small")}, {"--data-binary", "@" + big});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].first, 413);
  EXPECT_EQ(many[1], std::make_pair(413, 1));
}

// The open descriptors of this process.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// File parts beyond the memory budget share one temporary file per request,
// and each still reads back whole, by reading and by mapping.
TEST_F(Limits, MultipartSpillsToOneTemporaryFilePerRequest) {
  Serving s([](ravlo::Ravlo& rv) {
    rv.Handle("/upload", [](ravlo::HttpContext& ctx) {
      int before = OpenDescriptors();
      thrift::Error err = ctx.Request().ParseMultipartForm(1000);
      int added = OpenDescriptors() - before;
      if (err) {
        ctx.ResponseString(err.Text());
        return;
      }
      std::string report = "descriptors +" + std::to_string(added);
      for (const auto& [name, files] : ctx.Request().Multipart()->File) {
        auto read = files.front()->Open()->ReadAll();
        auto mapped = files.front()->Bytes();
        if (read.value != std::string(5000, name[1]) || mapped.value.view() != read.value) report += " bad " + name;
      }
      ctx.ResponseString(report);
    });
  });
  std::vector<std::string> args;
  for (char c = 'a'; c <= 'z'; ++c) {
    std::string path = dir_ / std::string(1, c);
    { std::ofstream(path, std::ios::binary) << std::string(5000, c); }
    args.insert(args.end(), {"-F", std::string("f").append(1, c) + "=@" + path});
  }
  EXPECT_EQ(curl_.Get(s.url("/upload"), args).body, "descriptors +1");
}

// One address holds its share of the connections; another address is still
// served meanwhile, and a freed place is taken again.
TEST_F(Limits, OneClientAddressHoldsItsShareAndOthersAreStillServed) {
  Serving s([](ravlo::Ravlo& rv) {
    rv.SetMaxConnsPerAddr(3);
    rv.Handle("/echo", Echo);
  });
  const std::string script = R"(
import socket, sys, time
port = int(sys.argv[1])
def conn(source):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(30)
    s.connect(('127.0.0.1', port))
    return s
def get(s):
    try:
        s.sendall(b'GET /echo HTTP/1.1\r\nHost: x\r\n\r\n')
        data = s.recv(4096)
    except ConnectionError:
        data = b''
    return data.split(b'\r\n')[0].decode() if data else 'closed'
held = [conn('127.0.0.1') for _ in range(3)]
time.sleep(0.2)
print('fourth', get(conn('127.0.0.1')))
print('other', get(conn('127.0.0.2')))
held.pop().close()
deadline = time.monotonic() + 30
while True:  # once the server has seen the close
    got = get(conn('127.0.0.1'))
    if got != 'closed' or time.monotonic() > deadline: break
    time.sleep(0.05)
print('again', got)
print('held', get(held[0]))
)";
  EXPECT_EQ(Python(script, s.port()),
            "fourth closed\nother HTTP/1.1 200 OK\nagain HTTP/1.1 200 OK\nheld HTTP/1.1 200 OK\n");
}

// Connections that never send a byte end at the header deadline though
// nothing else happens on the server (also those the event loops serve).
TEST_F(Limits, SilentConnectionsEndAtTheirDeadlineWithoutOtherTraffic) {
  Serving s([](ravlo::Ravlo& rv) {
    rv.SetReadHeaderTimeout(std::chrono::milliseconds(300));
    rv.Handle("/echo", Echo);
  });
  const std::string script = R"(
import select, socket, sys, time
port = int(sys.argv[1])
socks = [socket.create_connection(('127.0.0.1', port)) for _ in range(40)]
closed, deadline = 0, time.monotonic() + 20
while socks and time.monotonic() < deadline:
    ready, _, _ = select.select(socks, [], [], 1)
    for s in ready:
        if s.recv(10) == b'':
            closed += 1
            socks.remove(s)
print(closed, 'of 40 closed')
)";
  EXPECT_EQ(Python(script, s.port()), "40 of 40 closed\n");
}

// A peer's end that arrives in one segment with its last bytes (a whole
// request, or a header never finished) closes the connection at once, also on
// the event loops, which hear of data and end together only once: the header
// deadline is far off, so a connection the server forgot would stay open.
TEST_F(Limits, APeersEndThatComesWithItsLastBytesClosesTheConnection) {
  Serving s([](ravlo::Ravlo& rv) {
    rv.SetReadHeaderTimeout(std::chrono::minutes(10));
    rv.Handle("/echo", Echo);
  });
  const std::string script = R"(
import select, socket, sys, time
port = int(sys.argv[1])
cases = [b'GET /echo HTTP/1.1\r\nHost: x\r\n\r\n', b'GET /echo HTTP/1.1\r\nHost: x\r\n', b"GET / H'TP/\n"]
for n, data in enumerate(cases):
    socks, got = [], {}
    for _ in range(10):
        s = socket.create_connection(('127.0.0.1', port))
        s.send(data, socket.MSG_MORE)  # held back, then sent in one segment with the end
        s.shutdown(socket.SHUT_WR)
        socks.append(s)
        got[s] = b''
    closed, first, deadline = 0, set(), time.monotonic() + 60
    while socks and time.monotonic() < deadline:
        for s in select.select(socks, [], [], 1)[0]:
            more = s.recv(65536)
            got[s] += more
            if not more:
                closed += 1
                first.add(got[s].split(b'\r\n')[0].decode())
                socks.remove(s)
                s.close()
    print('case', n, closed, 'of 10 closed', first.pop() if n == 0 and len(first) == 1 else '')
)";
  EXPECT_EQ(Python(script, s.port()),
            "case 0 10 of 10 closed HTTP/1.1 200 OK\n"
            "case 1 10 of 10 closed \n"
            "case 2 10 of 10 closed \n");
}

}  // namespace
