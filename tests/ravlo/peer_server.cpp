// A Ravlo server for the tests driven by stock peers (python3-websockets,
// python3-thrift): WebSocket endpoints with every origin rule, payload limits,
// an open check, an error callback and a handler that waits watching its peer, and the Echo service over Thrift JSON,
// binary and compact. Listens on a free port (plain, or TLS with a certificate
// and key) and prints "PORT <n>"; runs until its standard input closes.
//
// usage: ravlo_peer_server [cert.pem key.pem]
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "Echo.h"
#include "ravlo/ravlo.h"
#include "tavrin/thrift/processor.h"
#include "tavrin/thrift/protocol.h"

namespace {

using namespace std::chrono_literals;

class EchoHandler final : public ravlotest::EchoIf {
 public:
  void echo(std::string& out, const std::string& text) override { out = text; }
};

// "echo" on the runtime: reads the one string argument and answers it.
class RuntimeEcho final : public thrift::TProcessor {
 public:
  void AddToProcessorMap(std::string, std::shared_ptr<thrift::TProcessorFunction>) override {}
  const thrift::TProcessorMap& ProcessorMap() const override { return map_; }
  thrift::Result<bool> Process(const thrift::Context& ctx, thrift::TProtocol& in, thrift::TProtocol& out) override {
    std::string name, text;
    thrift::TMessageType type;
    int32_t seq = 0;
    if (auto err = in.ReadMessageBegin(ctx, name, type, seq)) return {false, err};
    in.ReadStructBegin(ctx);
    for (;;) {
      thrift::TType ft;
      int16_t id = 0;
      if (auto err = in.ReadFieldBegin(ctx, ft, id)) return {false, err};
      if (ft == thrift::TType::STOP) break;
      if (id == 1 && ft == thrift::TType::STRING) {
        in.ReadString(ctx, text);
      } else {
        in.Skip(ctx, ft);
      }
      in.ReadFieldEnd(ctx);
    }
    in.ReadStructEnd(ctx);
    in.ReadMessageEnd(ctx);
    bool has_context = ctx.Value(ravlo::kHttpContextKey) != nullptr;
    out.WriteMessageBegin(ctx, name, thrift::TMessageType::REPLY, seq);
    out.WriteStructBegin(ctx, "echo_result");
    out.WriteFieldBegin(ctx, "success", thrift::TType::STRING, 0);
    out.WriteString(ctx, has_context ? text : "no HttpContext");
    out.WriteFieldEnd(ctx);
    out.WriteFieldStop(ctx);
    out.WriteStructEnd(ctx);
    out.WriteMessageEnd(ctx);
    return {true, out.Flush(ctx)};
  }

 private:
  thrift::TProcessorMap map_;
};

std::atomic<int> g_error_callbacks{0};
std::atomic<int> g_peers_gone{0};

// Echoes each message in its own kind.
void Echo(ravlo::HttpContext& ctx) {
  auto msg = ctx.WS->Read();
  if (ctx.WS->ReadBinary()) {
    ctx.WS->SendBinary(msg);
  } else {
    ctx.WS->SendText(msg.view());
  }
}

void Register(ravlo::Ravlo& rv) {
  rv.Handle("/hello", [](ravlo::HttpContext& ctx) { ctx.ResponseString("hello"); });
  rv.Handle("/errors", [](ravlo::HttpContext& ctx) { ctx.ResponseString(std::to_string(g_error_callbacks.load())); });
  rv.HandleWebSocket("/ws/echo", Echo);
  rv.HandleWebSocketBindOrigin("/ws/origin", "http://allowed.example", Echo);
  rv.HandleWebSocketBindOriginFunc(
      "/ws/func", [](const boost::urls::url_view& u) { return u.host() == "func.example"; }, Echo);
  // Answers the size of each message received.
  auto size = [](ravlo::HttpContext& ctx) { ctx.WS->SendText(std::to_string(ctx.WS->Read().size())); };
  rv.HandleWebSocket("/ws/size", size);
  ravlo::WebsocketConfig large;
  large.MaxPayloadBytes = 48 << 20;
  rv.HandleWebSocketBindConfig("/ws/large", size, large);
  // Messages counted in 1 MiB of message memory: a larger one is refused (1013).
  ravlo::WebsocketConfig room = large;
  room.Memory = std::make_shared<ravlo::MessageMemory>(1 << 20, 1 << 20);
  rv.HandleWebSocketBindConfig("/ws/room", size, room);
  // Sends back as many binary messages of the size asked for ("count size").
  rv.HandleWebSocket("/ws/push", [](ravlo::HttpContext& ctx) {
    std::string req(ctx.WS->Read().view());
    size_t count = std::stoul(req.substr(0, req.find(' '))), bytes = std::stoul(req.substr(req.find(' ') + 1));
    std::string payload(bytes, 'p');
    for (size_t i = 0; i < count; ++i) ctx.WS->SendBinary(payload);
    ctx.WS->SendText("done");
  });
  // The open check wants the header "password: secret"; otherwise it sends
  // {1} and closes a little later. The handler echoes.
  ravlo::WebsocketConfig open;
  open.OnOpen = [](ravlo::HttpContext& ctx) {
    if (ctx.Request().HeaderValue("password") == "secret") return;
    ctx.WS->SendBinary(std::string_view("\x01", 1));
    std::this_thread::sleep_for(300ms);
    ctx.WS->Close();
  };
  rv.HandleWebSocketBindConfig("/ws/open", Echo, open);
  // The open check sends a greeting and closes without waiting; the error
  // callback counts its runs.
  ravlo::WebsocketConfig failing;
  failing.OnOpen = [](ravlo::HttpContext& ctx) {
    ctx.WS->SendText("bye");
    ctx.WS->Close();
    ctx.WS->SendText("after close");
  };
  failing.OnError = [](ravlo::Websocket&) { g_error_callbacks.fetch_add(1); };
  rv.HandleWebSocketBindConfig("/ws/openerr", Echo, failing);
  // Only the server's own origin (host and port of the Host header sent).
  ravlo::WebsocketConfig own;
  own.OwnOriginOnly = true;
  rv.HandleWebSocketBindConfig("/ws/own", Echo, own);
  // "wait <seconds>": waits while watching the peer, then answers "waited"; a
  // peer gone meanwhile is counted (GET /gone). Other messages are echoed.
  rv.HandleWebSocket("/ws/wait", [](ravlo::HttpContext& ctx) {
    std::string msg(ctx.WS->Read().view());
    if (!msg.starts_with("wait ")) return Echo(ctx);
    if (ctx.WS->WaitPeerGone(std::chrono::seconds(std::stol(msg.substr(5))))) {
      g_peers_gone.fetch_add(1);
      return;
    }
    ctx.WS->SendText("waited");
  });
  rv.Handle("/gone", [](ravlo::HttpContext& ctx) { ctx.ResponseString(std::to_string(g_peers_gone.load())); });
  rv.HandleJsonProcessor("/thrift/json", std::make_shared<ravlotest::EchoProcessor>(std::make_shared<EchoHandler>()));
  rv.HandleBinaryProcessor("/thrift/binary", std::make_shared<RuntimeEcho>());
  rv.HandleCompactProcessor("/thrift/compact", std::make_shared<RuntimeEcho>());
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto rv = ravlo::NewRavlo();
  Register(*rv);
  thrift::Error serve_err;
  std::thread server([&] {
    serve_err = argc >= 3 ? rv->HttpsStart("127.0.0.1:0", argv[1], argv[2]) : rv->HttpStart("127.0.0.1:0");
  });
  while (rv->ListenPort() == 0 && server.joinable()) {
    std::this_thread::sleep_for(10ms);
    if (serve_err) break;
  }
  if (serve_err) {
    std::cerr << "serve failed: " << serve_err.Text() << "\n";
    server.join();
    return 1;
  }
  std::cout << "PORT " << rv->ListenPort() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  rv->Close();
  server.join();
  return 0;
}
