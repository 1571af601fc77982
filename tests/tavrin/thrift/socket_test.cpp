// TCP and TLS sockets over loopback: server socket states, closing a waiting
// accept from another thread, end of stream, deadlines and their removal by a
// propagated configuration, and a TLS round trip with a certificate made here;
// the host part of an address and the connection under a socket.
#include "tavrin/thrift/socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "tavrin/thrift/buffered_transport.h"
#include "tavrin/thrift/compact_protocol.h"
#include "tavrin/thrift/memory_buffer.h"
#include "tavrin/thrift/tls.h"

namespace thrift {
namespace {

using namespace std::chrono_literals;
// Every protocol call in this file takes this one default context; no test gives it anything to
// carry.
const Context kCtx;

// Binds a loopback listener on port 0, so the kernel picks a free port, and starts listening.
// `client_timeout` becomes the read timeout of the sockets that Accept returns: with 50 ms, an
// accepted socket's first read times out. Failures are recorded with EXPECT, so the caller still
// receives whatever socket was made.
std::shared_ptr<TServerSocket> Listening(std::chrono::nanoseconds client_timeout = 10s) {
  auto s = NewTServerSocketTimeout("127.0.0.1:0", client_timeout);
  EXPECT_FALSE(s.err);
  EXPECT_FALSE(s.value->Listen());
  return s.value;
}

// The port is read from the bound address, because the port 0 that was asked for only gets its
// real number once Listen has bound it.
std::string Port(detail::ServerSocketBase& s) { return std::to_string(s.Addr().port()); }

// A plain TCP client with no configuration. Its connect completes against the listen backlog, so
// it is open before any Accept runs on the server side.
std::shared_ptr<TSocket> Dial(detail::ServerSocketBase& s) {
  auto c = NewTSocketConf("127.0.0.1:" + Port(s), nullptr);
  EXPECT_FALSE(c.err);
  EXPECT_FALSE(c.value->Open());
  return c.value;
}

// Accept hands back a general transport. The cast yields null when that transport is not a
// TSocket, which is why callers check the result with ASSERT_TRUE before using it.
std::shared_ptr<TSocket> AcceptOne(detail::ServerSocketBase& s) {
  auto a = s.Accept();
  EXPECT_FALSE(a.err) << a.err.Text();
  return std::dynamic_pointer_cast<TSocket>(a.value);
}

// Walks one server socket through its life: before Listen, Accept fails as not open and Close does
// nothing; a second Listen keeps the first port; Open after listening fails as already open; after
// Interrupt the socket no longer listens, and Accept reports the interruption as a plain error,
// not a transport one.
TEST(ServerSocket, States) {
  // An empty host before the colon binds every interface, and port 0 lets the kernel choose.
  auto made = NewTServerSocketTimeout(":0", 10s);
  ASSERT_FALSE(made.err);
  auto& s = *made.value;
  EXPECT_FALSE(s.IsListening());
  auto before = s.Accept();
  EXPECT_EQ(before.err.Kind(), TExceptionType::kTransport);
  EXPECT_EQ(before.err.TypeId(), NOT_OPEN);
  EXPECT_EQ(before.err.Text(), "No underlying server socket");
  EXPECT_FALSE(s.Close());  // never listened
  EXPECT_FALSE(s.Close());
  ASSERT_FALSE(s.Listen());
  const int port = s.Addr().port();
  EXPECT_GT(port, 0);
  ASSERT_FALSE(s.Listen());  // keeps the first listener
  EXPECT_EQ(s.Addr().port(), port);
  Error again = s.Open();
  EXPECT_EQ(again.TypeId(), ALREADY_OPEN);
  EXPECT_EQ(again.Text(), "Server socket already open");
  ASSERT_FALSE(s.Interrupt());
  EXPECT_FALSE(s.IsListening());
  auto after = s.Accept();
  EXPECT_EQ(after.err.Kind(), TExceptionType::kPlain);
  EXPECT_EQ(after.err.Text(), "Transport Interrupted");
}

TEST(ServerSocket, CloseAnswersTheListenersCloseResult) {
  auto s = Listening();
  const int port = s->Addr().port();
  // Find the listener's descriptor and close it behind the socket's back: the
  // socket's own close of it then fails, and says so.
  int fd = -1;
  // Scans descriptors 0 to 4095 and stops at the first one that meets three tests. getsockname
  // succeeds only on a socket. SO_ACCEPTCONN is set only on a listening one. The port must equal
  // this listener's port. Descriptors that are not sockets fail the first test and are skipped.
  for (int i = 0; i < 4096 && fd < 0; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int listening = 0;
    socklen_t l = sizeof listening;
    if (::getsockname(i, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
        ::getsockopt(i, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l) == 0 && listening &&
        TCPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len).port() == port) {
      fd = i;
    }
  }
  ASSERT_GE(fd, 0);
  // Closing the descriptor directly leaves the server socket holding a number that is no longer
  // open, so its own close gets EBADF, whose system text is matched below.
  ASSERT_EQ(::close(fd), 0);
  Error err = s->Close();
  EXPECT_NE(err.Text().find("Bad file descriptor"), std::string::npos) << err.Text();
  // Even when its close fails, the socket no longer counts as listening, and the next Close finds
  // nothing to do.
  EXPECT_FALSE(s->IsListening());
  EXPECT_FALSE(s->Close()) << "nothing left to close";
}

TEST(Socket, OpenRefusesAddressesItCannotDial) {
  TCPAddr unspecified;
  // Only the length is set, so the family stays zero; Network() reports an empty string for it,
  // and Open calls it a bad network name.
  unspecified.len = sizeof(sockaddr_in);  // an address of no family
  sockaddr_un unnamed{};
  unnamed.sun_family = AF_UNIX;
  // The length covers only the family field, so this is a unix-domain address with no path;
  // Network() gives "unix", and Open, which dials TCP, calls it a bad address.
  const TCPAddr local = TCPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&unnamed), sizeof(sa_family_t));
  struct Case {
    TCPAddr addr;
    const char* text;
  } cases[] = {
      {TCPAddr(), "Cannot open nil address."},
      {unspecified, "Cannot open bad network name."},
      {local, "Cannot open bad address."},
  };
  for (const Case& c : cases) {
    // The plain and the TLS socket must refuse each address with the same kind, type and text,
    // before any connection is tried.
    TSocket plain(c.addr, nullptr);
    TSSLSocket tls("", c.addr, nullptr);
    for (TTransport* t : {static_cast<TTransport*>(&plain), static_cast<TTransport*>(&tls)}) {
      Error err = t->Open();
      EXPECT_EQ(err.Kind(), TExceptionType::kTransport) << c.text;
      EXPECT_EQ(err.TypeId(), NOT_OPEN) << c.text;
      EXPECT_EQ(err.Text(), c.text);
    }
  }
  EXPECT_EQ(local.Network(), "unix");
  EXPECT_EQ(unspecified.Network(), "");
  auto s = Listening();
  auto open = Dial(*s);
  // Dial has already opened this socket, so a second Open is refused rather than connecting again.
  EXPECT_EQ(open->Open().Text(), "Socket already connected.");
}

TEST(ServerSocket, BadAddresses) {
  // A bare number is read as a host with no port. A name under ".invalid" never resolves, so the
  // second address fails to resolve.
  EXPECT_EQ(NewTServerSocketTimeout("5122", 1s).err.Text(), "address 5122: missing port in address");
  EXPECT_TRUE(NewTServerSocketTimeout("no.such.host.invalid:1", 1s).err);
  auto first = Listening();
  // Making a socket on a port that is already taken succeeds; the clash appears only at Listen.
  // The match leaves out the first letter, so either capitalisation of "Address" passes.
  auto taken = NewTServerSocketTimeout("127.0.0.1:" + Port(*first), 1s);
  ASSERT_FALSE(taken.err);
  EXPECT_NE(taken.value->Listen().Text().find("ddress already in use"), std::string::npos);
}

TEST(HostOf, DropsThePortAndTheBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:5122", "127.0.0.1"},
      {"[::1]:80", "::1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"example.com:443", "example.com"},
      {":5122", ""},
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"[::1", "[::1"},
      {"", ""},
  };
  // Per the cases: brackets around an IPv6 host are dropped and a zone after % is kept; without a
  // port, the whole string is returned. A bare "::1" stays whole rather than being split at a
  // colon. An unclosed bracket is returned as given, and ":5122" yields an empty host.
  for (const auto& [addr, host] : cases) EXPECT_EQ(HostOf(addr), host) << addr;
}

TEST(Socket, SocketConnOfFindsTheConnectionUnderASocket) {
  auto server = Listening();
  auto client = Dial(*server);
  auto accepted = AcceptOne(*server);
  ASSERT_TRUE(accepted);
  // For both the accepted and the dialled socket, SocketConnOf returns the same connection object
  // as the socket's own Conn(). For a memory buffer, which has no connection, and for null, it
  // returns null.
  EXPECT_EQ(SocketConnOf(accepted.get()), accepted->Conn().get());
  EXPECT_EQ(SocketConnOf(client.get()), client->Conn().get());
  EXPECT_EQ(SocketConnOf(NewTMemoryBuffer().get()), nullptr);
  EXPECT_EQ(SocketConnOf(nullptr), nullptr);
}

// The texts of an accept ended by Close: the listener closed under a waiting
// accept, or (on a loaded machine, when Close came first) no listener at all.
::testing::AssertionResult EndedByClose(const thrift::Error& err) {
  // Both texts pass because of a race: the accept may already be waiting when Close runs, or Close
  // may run before the accept starts.
  if (err.Text() == "use of closed network connection" || err.Text() == "No underlying server socket")
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "accept ended with: " << err.Text();
}

TEST(ServerSocket, CloseFromAnotherThreadEndsAWaitingAccept) {
  auto s = Listening();
  auto waiting = std::async(std::launch::async, [&] { return s->Accept(); });
  // The 100 ms timeout shows the accept is really blocked before Close is called from this thread.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  ASSERT_FALSE(s->Close());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto r = waiting.get();
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(r.err.Kind(), TExceptionType::kTransport);
  EXPECT_TRUE(EndedByClose(r.err));
}

TEST(Socket, EndOfStreamCloseAndReadAfterClose) {
  auto s = Listening();
  auto client = Dial(*s);
  auto server = AcceptOne(*s);
  ASSERT_TRUE(server);
  // A socket has no known length, so it reports the largest uint64_t as its remaining bytes.
  EXPECT_EQ(server->RemainingBytes(), std::numeric_limits<uint64_t>::max());
  ASSERT_FALSE(client->Write("ping"));
  char buf[16];
  size_t n = 0;
  // readStream is expected to return the four bytes the client wrote, with n holding how many
  // arrived.
  ASSERT_FALSE(readStream(*server, buf, 4, n));
  EXPECT_EQ(std::string(buf, n), "ping");
  ASSERT_FALSE(client->Close());
  Error eof = server->Read(buf, sizeof buf, n);
  EXPECT_EQ(eof.Kind(), TExceptionType::kTransport);
  EXPECT_EQ(eof.TypeId(), END_OF_FILE);
  // After the peer closes, a read gets END_OF_FILE, yet the socket stays open until this side
  // closes it.
  EXPECT_TRUE(server->IsOpen()) << "a peer that left is noticed only by reads";
  ASSERT_FALSE(server->Close());
  EXPECT_FALSE(server->IsOpen());
  Error closed = server->Read(buf, sizeof buf, n);
  EXPECT_EQ(closed.TypeId(), NOT_OPEN);
  EXPECT_EQ(closed.Text(), "Connection not open");
  EXPECT_EQ(server->Write("x").Text(), "Connection not open");
  // A second Close of a connection reports an error. The server socket's repeated Close above
  // returns none.
  EXPECT_EQ(server->Close().Text(), "use of closed network connection");
}

TEST(Socket, ClientTimeoutUntilAConfigurationReplacesIt) {
  // Accepted sockets get a 50 ms read timeout. The client sends nothing, so the first read times
  // out.
  auto s = Listening(50ms);
  auto client = Dial(*s);
  auto server = AcceptOne(*s);
  ASSERT_TRUE(server);
  char buf[8];
  size_t n = 0;
  Error timeout = server->Read(buf, sizeof buf, n);
  EXPECT_EQ(timeout.Kind(), TExceptionType::kTransport);
  EXPECT_EQ(timeout.TypeId(), TIMED_OUT);
  EXPECT_TRUE(isTimeoutError(timeout));
  // The RPC service's chain: an all-zero configuration handed to the codec
  // reaches the socket through the buffered transport; reads wait without limit.
  auto buffered = NewTBufferedTransport(server, 8192);
  TCompactProtocol proto(buffered, std::make_shared<TConfiguration>());
  // Building the protocol over the buffered transport has handed its configuration down to the
  // socket, whose timeout now reads 0, the old 50 ms gone.
  EXPECT_EQ(server->Configuration()->GetSocketTimeout().count(), 0);
  std::thread late([&] {
    // The write comes 150 ms later, three times the old timeout, so the read below succeeds only
    // if the 50 ms limit has really been removed.
    std::this_thread::sleep_for(150ms);
    auto out = std::make_shared<TBufferedTransport>(client, 8192);
    TCompactProtocol w(out, nullptr);
    (void)w.WriteMessageBegin(kCtx, "Ping", TMessageType::CALL, 1);
    (void)w.Flush(kCtx);
  });
  std::string name;
  TMessageType type;
  int32_t seq;
  Error err = proto.ReadMessageBegin(kCtx, name, type, seq);
  // Joined before any check can return, so the thread never outlives the locals it captures by
  // reference.
  late.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(name, "Ping");
  EXPECT_EQ(seq, 1);
}

TEST(Socket, CloseFromAnotherThreadEndsAWaitingRead) {
  auto s = Listening();
  auto client = Dial(*s);
  auto server = AcceptOne(*s);
  ASSERT_TRUE(server);
  auto reading = std::async(std::launch::async, [&] {
    char b;
    size_t n;
    return server->Read(&b, 1, n);
  });
  // The 50 ms timeout shows the read is blocked. Close then ends it with an error, checked by
  // EXPECT_TRUE on the result.
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(server->Close());
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reading.get());
  EXPECT_FALSE(server->IsOpen());
}

// Writing to a peer that has gone fails; it never raises SIGPIPE.
template <class Conn>
void WriteUntilFailure(Conn& conn) {
  const std::string chunk(65536, 'w');
  Error err;
  // Up to 1000 writes of 64 KiB each, about 64 MiB in all. The first writes may still be taken by
  // the kernel before the peer's reset arrives, so the loop keeps writing until one fails, and the
  // test requires that one does.
  for (int i = 0; i < 1000 && !err; ++i) err = conn.Write(chunk);
  EXPECT_TRUE(err);
}

TEST(Socket, WritingToAVanishedPeerFailsWithoutSigpipe) {
  // The previous handler is kept and put back at the end of the test, so later tests see the
  // signal handling they had before.
  auto old = std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test process
  auto s = Listening();
  auto client = Dial(*s);
  auto server = AcceptOne(*s);
  ASSERT_TRUE(server);
  ASSERT_FALSE(client->Close());
  WriteUntilFailure(*server);
  std::signal(SIGPIPE, old);
}

// ---- TLS ----

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "tls_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::filesystem::absolute(tmpl);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                            " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
                            " -keyout " + key_ + " -out " + cert_ + " 2>/dev/null";
    // std::system returns 0 only when the command succeeded. Its error output is discarded, so a
    // failure shows only as this assertion failing.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Removes the directory together with the certificate, the key and any file a test added.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Without settings, the generated pair is loaded as the only certificate. The listener gives
  // accepted connections a 10 s timeout.
  std::shared_ptr<TSSLServerSocket> Server(std::shared_ptr<TLSSettings> settings = nullptr) {
    if (!settings) {
      auto pair = LoadX509KeyPair(cert_, key_);
      EXPECT_FALSE(pair.err) << pair.err.Text();
      settings = std::make_shared<TLSSettings>();
      settings->Certificates.push_back(pair.value);
    }
    auto s = NewTSSLServerSocketTimeout("127.0.0.1:0", settings, 10s);
    EXPECT_FALSE(s.err) << s.err.Text();
    EXPECT_FALSE(s.value->Listen());
    return s.value;
  }

  // The self-signed certificate is the client's only trusted root, and `server_name` picks the
  // name to verify. The 5 s timeout turns a stalled handshake into an error instead of a hang. The
  // handshake itself runs on the first write.
  std::shared_ptr<TSSLSocket> Client(TSSLServerSocket& s, const std::string& server_name) {
    auto cfg = std::make_shared<TConfiguration>();
    cfg->TLSConfig = std::make_shared<TLSSettings>();
    cfg->TLSConfig->RootCAFile = cert_;
    cfg->TLSConfig->ServerName = server_name;
    cfg->SocketTimeout = 5s;
    auto c = NewTSSLSocketConf("127.0.0.1:" + Port(s), cfg);
    EXPECT_FALSE(c.err);
    EXPECT_FALSE(c.value->Open());
    return c.value;
  }

  std::filesystem::path dir_;
  std::string cert_, key_;
};

TEST_F(TlsTest, RoundTripOfACallAndItsReply) {
  auto server = Server();
  auto client = Client(*server, "127.0.0.1");
  // The thread returns error text instead of asserting, so a failure inside it reaches the main
  // thread as a string mismatch; an empty string means the call was served.
  auto handler = std::async(std::launch::async, [&]() -> std::string {
    auto a = server->Accept();
    if (a.err) return "accept: " + a.err.Text();
    auto proto = NewTCompactProtocolConf(NewTBufferedTransport(a.value, 8192), std::make_shared<TConfiguration>());
    std::string name, data;
    TMessageType type;
    int32_t seq;
    if (Error e = proto->ReadMessageBegin(kCtx, name, type, seq)) return "read: " + e.Text();
    if (Error e = proto->ReadBinary(kCtx, data)) return "read: " + e.Text();
    (void)proto->WriteMessageBegin(kCtx, name, TMessageType::REPLY, seq);
    (void)proto->WriteBinary(kCtx, data + "!");
    if (Error e = proto->Flush(kCtx)) return "flush: " + e.Text();
    return "";
  });
  auto proto = NewTCompactProtocolConf(NewTBufferedTransport(client, 8192), nullptr);
  // The 20000-byte payload is larger than the 8192-byte buffers on both sides.
  const std::string payload(20000, 'p');
  ASSERT_FALSE(proto->WriteMessageBegin(kCtx, "Get", TMessageType::CALL, 42));
  ASSERT_FALSE(proto->WriteBinary(kCtx, payload));
  ASSERT_FALSE(proto->Flush(kCtx));
  std::string name, back;
  TMessageType type;
  int32_t seq;
  Error err = proto->ReadMessageBegin(kCtx, name, type, seq);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(type, TMessageType::REPLY);
  EXPECT_EQ(seq, 42);
  ASSERT_FALSE(proto->ReadBinary(kCtx, back));
  EXPECT_EQ(back, payload + "!");
  EXPECT_EQ(handler.get(), "");
  // The first Close succeeds; the second fails because the connection is already closed.
  EXPECT_FALSE(client->Close());
  EXPECT_TRUE(client->Close());
}

TEST_F(TlsTest, AClientOverAnEstablishedConnection) {
  auto server = Server();
  // Serves one call on each accepted connection: echoes a line back.
  auto serve = [&] {
    return std::async(std::launch::async, [&]() -> Error {
      auto a = server->Accept();
      if (a.err) return a.err;
      char buf[5];
      size_t n = 0;
      if (Error e = readStream(*a.value, buf, sizeof buf, n)) return e;
      return a.value->Write(std::string_view(buf, n));
    });
  };
  struct Case {
    const char* server_name;  // empty: the peer's address is verified
    bool verifies;
  } cases[] = {{"", true}, {"localhost", true}, {"other.example", false}};
  // Each case starts a fresh accept and a fresh TCP connection, then lays TLS over the connected
  // socket. Only the name "other.example" is absent from the certificate, so that case fails
  // verification on its first write.
  for (const Case& c : cases) {
    auto serving = serve();
    auto tcp = Dial(*server);
    auto settings = std::make_shared<TLSSettings>();
    settings->RootCAFile = cert_;
    settings->ServerName = c.server_name;
    auto made = NewTSSLSocketFromConnTimeout(tcp->Conn(), settings, 5s);
    ASSERT_FALSE(made.err) << made.err.Text();
    auto& tls = *made.value;
    // The timeout passed at creation shows in the configuration, and the address is the peer's:
    // the listener's port.
    EXPECT_EQ(tls.Configuration()->GetSocketTimeout(), 5s);
    EXPECT_EQ(tls.Addr().String(), "127.0.0.1:" + Port(*server));
    Error err = tls.Write("hello");
    if (!c.verifies) {
      EXPECT_NE(err.Text().find("certificate verify failed"), std::string::npos) << err.Text();
      (void)serving.get();
      continue;
    }
    ASSERT_FALSE(err) << c.server_name << ": " << err.Text();
    char back[5];
    size_t n = 0;
    ASSERT_FALSE(readStream(tls, back, sizeof back, n));
    EXPECT_EQ(std::string(back, n), "hello");
    EXPECT_FALSE(serving.get());
    EXPECT_EQ(tls.Open().Text(), "Socket already connected.");
  }
  auto bad = std::make_shared<TConfiguration>();
  bad->TLSConfig = std::make_shared<TLSSettings>();
  bad->TLSConfig->RootCAFile = (dir_ / "none.pem").string();
  // A root file that does not exist makes creation fail at once, before any handshake, with a
  // message about trusted roots.
  EXPECT_NE(NewTSSLSocketFromConnConf(Dial(*server)->Conn(), bad).err.Text().find("trusted roots"), std::string::npos);
}

TEST_F(TlsTest, ClientTimeoutsAreSetOnTheSocket) {
  auto server = Server();
  auto c = NewTSSLSocketConf("127.0.0.1:" + Port(*server), nullptr);
  ASSERT_FALSE(c.err);
  TSSLSocket& client = *c.value;
  client.SetConnTimeout(3s);
  client.SetSocketTimeout(100ms);
  // Timeouts set after creating a socket with no configuration show up in its configuration.
  EXPECT_EQ(client.Configuration()->GetConnectTimeout(), 3s);
  EXPECT_EQ(client.Configuration()->GetSocketTimeout(), 100ms);
  ASSERT_FALSE(client.Open());
  // Accepted but never answered: the handshake's read runs out of time.
  auto a = server->Accept();
  ASSERT_FALSE(a.err);
  Error err = client.Write("x");
  EXPECT_TRUE(isTimeoutError(err)) << err.Text();
}

TEST_F(TlsTest, WritingToAVanishedPeerFailsWithoutSigpipe) {
  auto old = std::signal(SIGPIPE, SIG_DFL);
  auto server = Server();
  auto client = Client(*server, "localhost");
  auto a = server->Accept();
  ASSERT_FALSE(a.err);
  // The server must read for the handshake to complete, so it reads the five bytes of "hello" on
  // its own thread while the client writes them.
  auto reading = std::async(std::launch::async, [&] {  // the server's side of the handshake
    char buf[8];
    size_t n;
    return readStream(*a.value, buf, 5, n);
  });
  ASSERT_FALSE(client->Write("hello"));
  ASSERT_FALSE(reading.get());
  ASSERT_FALSE(client->Close());
  WriteUntilFailure(*a.value);
  std::signal(SIGPIPE, old);
}

TEST_F(TlsTest, MinimumVersionIsAtLeastTls12) {
  // Settings of 0 and TLS 1.0 are both raised to TLS 1.2, while TLS 1.3 stays as asked. Creating
  // the server socket changes the shared settings object itself, which is what the check reads.
  for (uint16_t asked : {uint16_t{0}, VersionTLS10, VersionTLS13}) {
    auto pair = LoadX509KeyPair(cert_, key_);
    ASSERT_FALSE(pair.err);
    auto settings = std::make_shared<TLSSettings>();
    settings->Certificates.push_back(pair.value);
    settings->MinVersion = asked;
    auto s = NewTSSLServerSocketTimeout("127.0.0.1:0", settings, 1s);
    ASSERT_FALSE(s.err);
    EXPECT_EQ(settings->MinVersion, asked == VersionTLS13 ? VersionTLS13 : VersionTLS12) << asked;
  }
}

TEST_F(TlsTest, WrongNameFailsTheHandshake) {
  auto server = Server();
  auto serving = std::async(std::launch::async, [&] {
    auto a = server->Accept();
    if (a.err) return a.err;
    char b;
    size_t n;
    return a.value->Read(&b, 1, n);  // runs the server's side of the handshake
  });
  // "other.example" is not among the certificate's names, so the client's verification fails on
  // its first write, and the server's read fails with it.
  auto client = Client(*server, "other.example");
  Error err = client->Write("x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("certificate verify failed"), std::string::npos) << err.Text();
  EXPECT_TRUE(serving.get()) << "the server sees the failed handshake too";
}

TEST_F(TlsTest, KeyFilesThatCannotServe) {
  const std::string enc = (dir_ / "enc.pem").string();
  // Writes a copy of the key encrypted with a passphrase, which the loader then refuses.
  ASSERT_EQ(std::system(("openssl pkey -in " + key_ + " -aes256 -passout pass:secret -out " + enc).c_str()), 0);
  auto encrypted = LoadX509KeyPair(cert_, enc);
  ASSERT_TRUE(encrypted.err);
  EXPECT_NE(encrypted.err.Text().find("encrypted key is not supported"), std::string::npos);
  // A missing key file reports the system's "No such file" text.
  EXPECT_NE(LoadX509KeyPair(cert_, (dir_ / "none.pem").string()).err.Text().find("No such file"),
            std::string::npos);
  // The key file holds no certificate block, so used as the certificate input it yields none.
  EXPECT_EQ(LoadX509KeyPair(key_, key_).err.Text(), "tls: failed to find any PEM data in certificate input");
  // A server socket whose settings hold no certificate fails at creation, not at Listen.
  EXPECT_EQ(NewTSSLServerSocketTimeout("127.0.0.1:0", std::make_shared<TLSSettings>(), 1s).err.Text(),
            "tls: no certificate configured");
}

TEST_F(TlsTest, InterruptLeavesTheListenerOpenCloseEndsAWaitingAccept) {
  auto server = Server();
  ASSERT_FALSE(server->Interrupt());
  // Unlike the plain server socket, the TLS one still listens after Interrupt, yet its Accept
  // still reports the interruption.
  EXPECT_TRUE(server->IsListening());
  EXPECT_EQ(server->Accept().err.Text(), "Transport Interrupted");
  auto server2 = Server();
  auto waiting = std::async(std::launch::async, [&] { return server2->Accept(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(server2->Close());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(EndedByClose(waiting.get().err));
}

TEST_F(TlsTest, CloseFromAnotherThreadEndsAWaitingRead) {
  auto server = Server();
  auto client = Client(*server, "localhost");
  auto a = server->Accept();
  ASSERT_FALSE(a.err);
  auto conn = a.value;
  auto reading = std::async(std::launch::async, [&] {
    char b;
    size_t n;
    return conn->Read(&b, 1, n);
  });
  // The client's handshake completes on its first write; the server then waits.
  ASSERT_FALSE(client->Write("a"));
  // Gives the first read time to take the "a", so that the second read finds nothing and waits
  // until Close ends it.
  std::this_thread::sleep_for(50ms);
  auto second = std::async(std::launch::async, [&] {
    char b;
    size_t n;
    return conn->Read(&b, 1, n);
  });
  EXPECT_FALSE(reading.get());
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(conn->Close());
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_FALSE(conn->IsOpen());
}

}  // namespace
}  // namespace thrift
