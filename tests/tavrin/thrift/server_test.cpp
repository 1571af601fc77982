// The threaded server over loopback: calls served and threads joined, the
// connection cap's refusal while the others go on, the idle and message
// deadlines (each only where it applies), a reply nobody reads, stopping and
// interrupting, a processor that throws, and the accept loop's pauses.
#include "tavrin/thrift/server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "tavrin/thrift/buffered_transport.h"
#include "tavrin/thrift/compact_protocol.h"

namespace thrift {
namespace {

using namespace std::chrono_literals;
const Context kCtx;

// Answers every call with an empty struct; a call named "Big" gets a reply of
// 64 MiB, and one named "Throw" throws.
class EchoProcessor final : public TProcessor {
 public:
  void AddToProcessorMap(std::string, std::shared_ptr<TProcessorFunction>) override {}
  const TProcessorMap& ProcessorMap() const override { return map_; }
  Result<bool> Process(const Context& ctx, TProtocol& in, TProtocol& out) override {
    std::string name;
    TMessageType type;
    int32_t seq = 0;
    if (Error err = in.ReadMessageBegin(ctx, name, type, seq)) return {false, err};
    if (Error err = in.Skip(ctx, TType::STRUCT)) return {false, err};
    (void)in.ReadMessageEnd(ctx);
    if (name == "Throw") throw std::runtime_error("processor failure");
    (void)out.WriteMessageBegin(ctx, name, TMessageType::REPLY, seq);
    (void)out.WriteStructBegin(ctx, "");
    if (name == "Big") {
      (void)out.WriteFieldBegin(ctx, "", TType::STRING, 1);
      (void)out.WriteBinary(ctx, std::string(64 << 20, 'b'));
    }
    (void)out.WriteFieldStop(ctx);
    (void)out.WriteStructEnd(ctx);
    (void)out.WriteMessageEnd(ctx);
    Error err = out.Flush(ctx);
    return {!err, err};
  }

 private:
  TProcessorMap map_;
};

// Counts the connections that began and ended.
struct CountingEvents final : TServerEventHandler {
  std::atomic<int> created{0}, deleted{0};
  std::shared_ptr<void> createContext(Context&, const std::shared_ptr<TTransport>&) override {
    ++created;
    return std::make_shared<int>(1);
  }
  void deleteContext(std::shared_ptr<void> state) override {
    if (state) ++deleted;
  }
};

class Server : public ::testing::Test {
 protected:
  void Start(TServerOptions options) {
    auto socket = NewTServerSocketTimeout("127.0.0.1:0", 10s);
    ASSERT_FALSE(socket.err);
    ASSERT_FALSE(socket.value->Listen());
    port_ = socket.value->Addr().port();
    server_ = std::make_unique<TThreadedServer>(
        std::make_shared<EchoProcessor>(), socket.value,
        [](std::shared_ptr<TTransport> t) { return NewTBufferedTransport(std::move(t), 8192); },
        [](std::shared_ptr<TTransport> t) {
          return NewTCompactProtocolConf(std::move(t), std::make_shared<TConfiguration>());
        },
        options);
    server_->setServerEventHandler(events_);
    serving_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void Start(std::chrono::nanoseconds idle, std::chrono::nanoseconds message) {
    TServerOptions o;
    o.IdleTimeout = idle;
    o.MessageTimeout = message;
    Start(o);
  }
  void TearDown() override {
    if (!server_) return;
    EXPECT_FALSE(server_->Stop());
    EXPECT_FALSE(serving_.get());
    server_.reset();  // interrupts and joins what is left
    EXPECT_EQ(events_->created.load(), events_->deleted.load()) << "every connection's state was handed back";
  }

  struct Conn {
    std::shared_ptr<TSocket> socket;
    std::unique_ptr<TCompactProtocol> proto;
  };
  Conn Dial() {
    auto s = NewTSocketConf("127.0.0.1:" + std::to_string(port_), nullptr);
    EXPECT_FALSE(s.err);
    s.value->SetSocketTimeout(20s);  // a server that never answers fails the test, not hangs it
    EXPECT_FALSE(s.value->Open());
    Conn c{s.value, NewTCompactProtocol(NewTBufferedTransport(s.value, 8192))};
    return c;
  }
  // A connection from the loopback address `source` (127.0.0.2, say): the
  // server sees another client address.
  Conn DialFrom(const char* source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    auto conn = std::make_shared<socketConn>(fd, TCPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&from), sizeof from),
                                             TCPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&to), sizeof to));
    auto socket = std::make_shared<TSocket>(conn, nullptr);
    socket->SetSocketTimeout(20s);
    return Conn{socket, NewTCompactProtocol(NewTBufferedTransport(socket, 8192))};
  }
  // One call with empty arguments; the reply's error (an exception reply
  // becomes its application error).
  static Error Call(Conn& c, const std::string& name = "Ping") {
    if (Error err = c.proto->WriteMessageBegin(kCtx, name, TMessageType::CALL, 1)) return err;
    (void)c.proto->WriteStructBegin(kCtx, "");
    (void)c.proto->WriteFieldStop(kCtx);
    (void)c.proto->WriteStructEnd(kCtx);
    if (Error err = c.proto->Flush(kCtx)) return err;
    std::string got;
    TMessageType type;
    int32_t seq = 0;
    if (Error err = c.proto->ReadMessageBegin(kCtx, got, type, seq)) return err;
    if (type == TMessageType::EXCEPTION) {
      TApplicationException x;
      if (Error err = x.Read(kCtx, *c.proto)) return err;
      return x.ToError();
    }
    return c.proto->Skip(kCtx, TType::STRUCT);
  }
  // True when a new connection is served within 10 s: a place freed by a close
  // is taken again once the server has seen the close.
  bool ServedAgain() {
    for (int i = 0; i < 2000; ++i) {
      Conn c = Dial();
      if (!Call(c)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The bytes of a call "Ping" with sequence id 1 and empty arguments.
  static std::string PingBytes() { return std::string("\x82\x21\x01\x04Ping\x00", 9); }
  // True when the server ends the connection: the read meets the end of the
  // stream (not the client's own timeout).
  static bool EndedByServer(Conn& c) {
    char b;
    size_t n = 0;
    Error err = c.socket->Read(&b, 1, n);
    EXPECT_FALSE(isTimeoutError(err)) << "the server kept the connection: " << err.Text();
    return n == 0 && err.TypeId() == END_OF_FILE;
  }

  int port_ = 0;
  std::shared_ptr<CountingEvents> events_ = std::make_shared<CountingEvents>();
  std::unique_ptr<TThreadedServer> server_;
  std::future<Error> serving_;
};

TEST_F(Server, ServesCallsAndJoinsItsThreads) {
  Start({});
  {
    Conn a = Dial(), b = Dial();
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(Call(a));
      EXPECT_FALSE(Call(b));
    }
  }
  EXPECT_FALSE(server_->Stop());
  EXPECT_FALSE(serving_.get());
  server_->Join();  // returns once the closed clients' threads have ended
  EXPECT_EQ(server_->Connections(), 0);
  EXPECT_EQ(events_->created.load(), 2);
  EXPECT_EQ(events_->deleted.load(), 2);
  server_.reset();
}

TEST_F(Server, PastTheCapANewConnectionIsRefusedAndTheOthersGoOn) {
  TServerOptions o;
  o.MaxConnections = 2;
  Start(o);
  Conn a = Dial(), b = Dial();
  ASSERT_FALSE(Call(a));
  ASSERT_FALSE(Call(b));

  for (int i = 0; i < 3; ++i) {
    Conn refused = Dial();
    Error err = Call(refused);
    EXPECT_EQ(err.Kind(), TExceptionType::kApplication) << err.Text();
    EXPECT_EQ(err.Text(), "too many connections: the server serves at most 2 at once; try again later");
    EXPECT_TRUE(EndedByServer(refused));
  }
  EXPECT_FALSE(Call(a)) << "connections within the cap are still served";
  EXPECT_FALSE(Call(b));
  EXPECT_EQ(server_->Connections(), 2);

  a.socket->Close();
  EXPECT_TRUE(ServedAgain());
}

TEST_F(Server, OneAddressHoldsItsShareAndAnotherIsStillServed) {
  TServerOptions o;
  o.MaxConnections = 10;
  o.MaxConnectionsPerAddress = 2;
  Start(o);
  Conn a = Dial(), b = Dial();
  ASSERT_FALSE(Call(a));
  ASSERT_FALSE(Call(b));
  Conn refused = Dial();
  Error err = Call(refused);
  EXPECT_EQ(err.Kind(), TExceptionType::kApplication) << err.Text();
  EXPECT_EQ(err.Text(),
            "too many connections from 127.0.0.1: the server serves at most 2 from one address at once; "
            "try again later");
  EXPECT_TRUE(EndedByServer(refused));
  Conn other = DialFrom("127.0.0.2");
  EXPECT_FALSE(Call(other)) << "another address is served";
  EXPECT_FALSE(Call(a));

  b.socket->Close();
  EXPECT_TRUE(ServedAgain());
}

TEST_F(Server, IdleTimeoutEndsASilentConnectionButNotAMessageUnderWay) {
  // Idle long enough that a busy machine writes the first bytes of `slow`
  // within it.
  Start(1s, 20s);
  Conn silent = Dial();
  EXPECT_TRUE(EndedByServer(silent));

  // Longer than the idle timeout inside one message: the message timeout applies.
  Conn slow = Dial();
  const std::string bytes = PingBytes();
  ASSERT_FALSE(slow.socket->Write(bytes.substr(0, 3)));
  std::this_thread::sleep_for(2500ms);
  ASSERT_FALSE(slow.socket->Write(bytes.substr(3)));
  std::string name;
  TMessageType type;
  int32_t seq = 0;
  ASSERT_FALSE(slow.proto->ReadMessageBegin(kCtx, name, type, seq));
  EXPECT_EQ(name, "Ping");
  EXPECT_EQ(type, TMessageType::REPLY);
}

TEST_F(Server, MessageTimeoutEndsAnUnfinishedMessageButNotTheWaitBeforeOne) {
  Start(20s, 100ms);
  Conn stalled = Dial();
  ASSERT_FALSE(stalled.socket->Write(PingBytes().substr(0, 3)));
  EXPECT_TRUE(EndedByServer(stalled));

  // Longer than the message timeout before a message: the idle timeout applies.
  Conn patient = Dial();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Call(patient));
}

TEST_F(Server, AReplyNobodyReadsEndsWithTheMessageTimeout) {
  Start(0ms, 200ms);
  Conn reader = Dial();
  ASSERT_FALSE(Call(reader)) << "the connection is being served";
  ASSERT_FALSE(reader.socket->Write(std::string("\x82\x21\x01\x03" "Big\x00", 8)));
  // The 64 MiB reply fills the socket buffers; the write then runs out of time.
  EXPECT_FALSE(server_->Stop());
  EXPECT_FALSE(serving_.get());
  auto joined = std::async(std::launch::async, [this] { server_->Join(); });
  EXPECT_EQ(joined.wait_for(60s), std::future_status::ready) << "the connection thread is still writing";
  joined.wait();
  server_.reset();
}

TEST_F(Server, StopLeavesConnectionsAndInterruptEndsThem) {
  Start({});
  Conn kept = Dial();
  ASSERT_FALSE(Call(kept));
  EXPECT_FALSE(server_->Stop());
  EXPECT_FALSE(serving_.get());
  EXPECT_TRUE(NewTSocketConf("127.0.0.1:" + std::to_string(port_), nullptr).value->Open())
      << "no longer accepting";
  EXPECT_FALSE(Call(kept)) << "an accepted connection is still served";
  server_->InterruptConnections();
  server_->Join();
  EXPECT_TRUE(EndedByServer(kept));
  server_.reset();
}

TEST_F(Server, AThrowingProcessorEndsOnlyItsConnection) {
  Start({});
  Conn other = Dial();
  ASSERT_FALSE(Call(other));
  Conn thrower = Dial();
  EXPECT_TRUE(Call(thrower, "Throw"));
  EXPECT_TRUE(EndedByServer(thrower));
  EXPECT_FALSE(Call(other));
  Conn later = Dial();
  EXPECT_FALSE(Call(later));
}

TEST(AcceptPause, DoublesFromFiveMillisecondsUpToOneSecond) {
  std::chrono::milliseconds p{0};
  std::vector<int64_t> seen;
  for (int i = 0; i < 10; ++i) seen.push_back((p = acceptPause(p)).count());
  EXPECT_EQ(seen, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

}  // namespace
}  // namespace thrift
