// The threaded server: accept loop, connection threads, cap and deadlines.
#include "tavrin/thrift/server.h"

#include <string>

#include "tavrin/thrift/tls.h"

namespace thrift {

namespace {

using Clock = socketConn::Clock;

constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLastPause{1000};
// The refusal past the cap is written at once into an empty socket buffer; this
// only bounds a peer that advertises no window at all.
constexpr std::chrono::milliseconds kRefusalWrite{100};

// `d` from now; none for 0 (and for spans too long to mean anything).
Clock::time_point after(std::chrono::nanoseconds d) {
  if (d.count() <= 0 || d > std::chrono::hours(24 * 365 * 100)) return Clock::time_point{};
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

// The client's address without its port: what the connections of one client
// have in common. Empty for a transport without a socket. Unlike HostOf, an
// IPv6 address keeps its brackets ("[::1]"): the refusal past the per-address
// cap names the client in this form.
std::string peerOf(TTransport* t) {
  socketConn* c = SocketConnOf(t);
  if (c == nullptr) return {};
  std::string addr = c->RemoteAddr().String();
  return addr.substr(0, addr.rfind(':'));
}

// The accepted transport as a served connection sees it: while the connection
// waits for a message, reads may take the idle timeout; once the message's
// first bytes came, the rest may take the message timeout; each write of a
// reply may take the message timeout. The bounds are the socket's deadline
// limits, which the socket's own per-read deadlines never extend.
class deadlineTransport final : public TTransport, public TConfigurationSetter {
 public:
  deadlineTransport(std::shared_ptr<TTransport> inner, const TServerOptions& o)
      : inner_(std::move(inner)),
        conn_(SocketConnOf(inner_.get())),
        idle_(o.IdleTimeout),
        message_(o.MessageTimeout) {}

  // The next read waits for a new message.
  void ExpectMessage() noexcept {
    waiting_ = true;
    if (conn_) conn_->SetReadLimit(after(idle_));
  }

  Error Read(char* buf, size_t len, size_t& n) override {
    Error err = inner_->Read(buf, len, n);
    if (waiting_ && n > 0) {
      waiting_ = false;
      if (conn_) conn_->SetReadLimit(after(message_));
    }
    return err;
  }
  Error Write(std::string_view bytes) override {
    if (conn_) conn_->SetWriteLimit(after(message_));
    return inner_->Write(bytes);
  }
  Error Flush(const Context& ctx) override { return inner_->Flush(ctx); }
  bool IsOpen() override { return inner_->IsOpen(); }
  Error Open() override { return inner_->Open(); }
  Error Close() override { return inner_->Close(); }
  uint64_t RemainingBytes() override { return inner_->RemainingBytes(); }
  void SetTConfiguration(TConfigurationPtr cfg) override { PropagateTConfiguration(inner_.get(), cfg); }

 private:
  std::shared_ptr<TTransport> inner_;
  socketConn* conn_;  // inside inner_; null for a transport without a socket
  std::chrono::nanoseconds idle_, message_;
  bool waiting_ = true;
};

// True when a connection must end after this outcome of a call: the processor
// says so, the transport failed, or the call was abandoned.
bool endsConnection(const Result<bool>& r) {
  const Error& err = r.err;
  if (err && (IsAbandonRequest(err) || err.Kind() == TExceptionType::kTransport ||
              err.HasException(TExceptionType::kTransport))) {
    return true;
  }
  return !r.value;
}

}  // namespace

std::chrono::milliseconds acceptPause(std::chrono::milliseconds previous) {
  if (previous < kFirstPause) return kFirstPause;
  return std::min(previous * 2, kLastPause);
}

TThreadedServer::TThreadedServer(std::shared_ptr<TProcessor> processor,
                                 std::shared_ptr<TServerTransport> serverTransport, TTransportFactoryFn transports,
                                 TProtocolFactoryFn protocols, TServerOptions options)
    : processor_(std::move(processor)),
      transport_(std::move(serverTransport)),
      transports_(std::move(transports)),
      protocols_(std::move(protocols)),
      options_(options) {}

TThreadedServer::~TThreadedServer() {
  (void)Stop();
  InterruptConnections();
  Join();
}

Error TThreadedServer::Serve() {
  {
    std::lock_guard lock(mu_);  // so that a Stop from now on finds the listener
    if (stopped_) return Error();
    if (Error err = transport_->Listen()) return err;
  }
  std::chrono::milliseconds wait{0};
  for (;;) {
    Result<std::shared_ptr<TTransport>> accepted = transport_->Accept();
    if (accepted.err) {
      {
        std::lock_guard lock(mu_);
        if (stopped_) return Error();
      }
      // Out of descriptors and the like: let connections end rather than spin.
      pause(wait = acceptPause(wait));
      continue;
    }
    wait = std::chrono::milliseconds{0};
    if (!start(accepted.value)) {
      refuse(accepted.value, "");
      pause(kFirstPause);
    }
  }
}

bool TThreadedServer::start(const std::shared_ptr<TTransport>& client) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    (void)client->Close();
    return true;
  }
  std::string peer = peerOf(client.get());
  if (std::string why = overCap(peer); !why.empty()) {
    lock.unlock();
    refuse(client, why);
    return true;
  }
  Slot slot = live_.emplace(live_.end(), Connection{std::thread(), client, peer});
  ++per_peer_[peer];
  try {
    // The thread's last step takes the lock, so it cannot end before it is stored.
    slot->thread = std::thread([this, slot] { run(slot); });
  } catch (const std::system_error&) {
    if (--per_peer_[peer] <= 0) per_peer_.erase(peer);
    live_.erase(slot);
    return false;
  }
  return true;
}

std::string TThreadedServer::overCap(const std::string& peer) {
  if (options_.MaxConnections > 0 && live_.size() >= static_cast<size_t>(options_.MaxConnections)) {
    return ": the server serves at most " + std::to_string(options_.MaxConnections) + " at once";
  }
  if (options_.MaxConnectionsPerAddress > 0) {
    auto it = per_peer_.find(peer);
    if (it != per_peer_.end() && it->second >= options_.MaxConnectionsPerAddress) {
      return " from " + peer + ": the server serves at most " + std::to_string(options_.MaxConnectionsPerAddress) +
             " from one address at once";
    }
  }
  return {};
}

void TThreadedServer::run(Slot slot) {
  try {
    serve(slot->client);
  } catch (...) {
    // A failure that escaped the processor ends this connection only.
  }
  std::list<Connection> ended;
  {
    std::lock_guard lock(mu_);
    slot->client.reset();
    if (auto it = per_peer_.find(slot->peer); it != per_peer_.end() && --it->second <= 0) per_peer_.erase(it);
    ended.swap(done_);  // threads that ended before this one: joined below
    done_.splice(done_.end(), live_, slot);
  }
  changed_.notify_all();
  for (Connection& c : ended) c.thread.join();
}

void TThreadedServer::serve(const std::shared_ptr<TTransport>& client) {
  auto timed = std::make_shared<deadlineTransport>(client, options_);
  std::unique_ptr<TProtocol> protocol = protocols_(transports_ ? transports_(timed) : timed);
  Context ctx;
  struct Ending {
    TServerEventHandler* events;
    std::shared_ptr<void> state;
    TTransport& client;
    ~Ending() {
      try {
        if (events) events->deleteContext(std::move(state));
      } catch (...) {
      }
      (void)client.Close();
    }
  } ending{events_.get(), nullptr, *client};
  if (events_) ending.state = events_->createContext(ctx, client);
  do {
    timed->ExpectMessage();
  } while (!endsConnection(processor_->Process(ctx, *protocol, *protocol)));
}

void TThreadedServer::refuse(const std::shared_ptr<TTransport>& client, const std::string& why) {
  // Only a plain socket gets the answer: over TLS it would need a handshake,
  // which could hold the accept loop.
  auto* socket = dynamic_cast<TSocket*>(client.get());
  if (socket && socket->Conn()) {
    socket->Conn()->SetWriteLimit(after(kRefusalWrite));
    std::unique_ptr<TProtocol> protocol = protocols_(transports_ ? transports_(client) : client);
    const Context ctx;
    const TApplicationException x(UNKNOWN_APPLICATION_EXCEPTION, "too many connections" + why + "; try again later");
    (void)protocol->WriteMessageBegin(ctx, "", TMessageType::EXCEPTION, 0);
    (void)x.Write(ctx, *protocol);
    (void)protocol->WriteMessageEnd(ctx);
    (void)protocol->Flush(ctx);
  }
  (void)client->Close();
}

void TThreadedServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, d, [this] { return stopped_; });
}

Error TThreadedServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  changed_.notify_all();
  return transport_->Close();  // ends a waiting Accept
}

void TThreadedServer::InterruptConnections() {
  std::lock_guard lock(mu_);
  for (Connection& c : live_) {
    if (c.client) (void)c.client->Close();
  }
}

void TThreadedServer::Join() {
  std::list<Connection> ended;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return live_.empty(); });
    ended.swap(done_);
  }
  for (Connection& c : ended) c.thread.join();
}

int TThreadedServer::Connections() {
  std::lock_guard lock(mu_);
  return static_cast<int>(live_.size());
}

}  // namespace thrift
