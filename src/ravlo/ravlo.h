// Ravlo: one HTTP(S) server with its routes. Routes are recorded by the
// registration operations and mounted on the request multiplexer once, when
// the server first starts; registrations made after that are never mounted.
//
// Every route is served by a per-route handler that applies, in order: the
// request body limit (413 for a longer declared body), the method check
// (405), the static not-found intercept, the suffix intercepts, the
// regular-expression intercepts, then the Thrift processor, the handler, and
// the static directory.
//
//   auto rv = ravlo::NewRavlo();
//   rv->Handle("/login", loginHandler);
//   auto f = ravlo::NewFilter();
//   f->AddIntercept(".*?", mustLogIn);
//   rv->HandleWithFilter("/file", f, fileHandler);
//   rv->HandleWebSocketBindConfig("/monitorData", monitor, {.OnOpen = check});
//   err = rv->HttpStart(":6146");   // returns when the server stops
//
// Connections: served by threads of their own or by event loops (see server.h); the
// number of open connections is capped. Defaults: 30 s to read a request
// header, 120 s idle between requests, 120 s for a body read or an answer write
// without progress, 1 MiB of request header, 10000 connections of which 256
// from one client address, and up to 256 KiB of an unread request body read
// to keep the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "ravlo/context.h"
#include "ravlo/filter.h"
#include "ravlo/mux.h"
#include "ravlo/processor.h"
#include "ravlo/recover.h"
#include "ravlo/response.h"
#include "ravlo/server.h"
#include "ravlo/websocket.h"
#include "tavrin/thrift/error.h"

namespace ravlo {

// One recorded route.
struct stub {
  std::string pattern;
  std::string dir;  // static routes
  std::shared_ptr<Filter> filter;
  HandlerFunc handler;
  std::shared_ptr<apache::thrift::TProcessor> jsonProcessor;
  std::shared_ptr<thrift::TProcessor> tProcessor;
  int8_t tftype = 0;
  std::string httpMethod;  // empty: any method
  int64_t maxBytes = 0;    // request body limit (0: none)
};

// One recorded WebSocket endpoint.
struct wsStub {
  std::string _pattern;
  std::shared_ptr<wsHandler> _handler;
};

// The handler of one mounted route.
class httpHandler final : public Handler {
 public:
  httpHandler(stub s, std::shared_ptr<Handler> static_handler)
      : stub_(std::move(s)), staticHandler_(std::move(static_handler)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  stub stub_;
  std::shared_ptr<Handler> staticHandler_;
};

class Ravlo {
 public:
  Ravlo();
  ~Ravlo();
  Ravlo(const Ravlo&) = delete;
  Ravlo& operator=(const Ravlo&) = delete;

  // The request multiplexer: the trie (route cache of 262144 entries, or
  // `limit`), or the prefix multiplexer. Chosen before start.
  Ravlo& UseRavloMux();
  Ravlo& UseRavloMuxWithLimit(int64_t limit);
  Ravlo& UseServeMux();
  uint8_t Mod() const { return mod_; }

  // Server settings, before start. A zero duration means no limit.
  void SetTLSConfig(std::shared_ptr<boost::asio::ssl::context> tls);
  void SetReadTimeout(std::chrono::milliseconds d);
  void SetReadHeaderTimeout(std::chrono::milliseconds d);
  void SetWriteTimeout(std::chrono::milliseconds d);
  void SetIdleTimeout(std::chrono::milliseconds d);
  void SetMaxHeaderBytes(int64_t n);
  void SetMaxConns(int64_t n);
  // Connections one client address may hold at once (0: no cap of its own),
  // so that one client cannot take every connection the server has.
  void SetMaxConnsPerAddr(int64_t n);
  // Request body limit of the routes registered after this (0: none). A
  // request that declares a longer body is answered 413 without being read;
  // reading past the limit fails (see Request::LimitBody).
  void SetMaxBytesReader(int64_t n);
  // Every answer carries "X-Content-Type-Options: nosniff", the server's own
  // refusals (400, 404, 405, 431, 500, ...) included.
  void SetNoSniff(bool on);

  // Route registration. The handler, static and processor registrations
  // refuse an empty pattern at once with "pattern must not be empty".
  thrift::Error Handle(std::string_view pattern, ContextHandler handler);
  thrift::Error POST(std::string_view pattern, ContextHandler handler);
  thrift::Error PATCH(std::string_view pattern, ContextHandler handler);
  thrift::Error PUT(std::string_view pattern, ContextHandler handler);
  thrift::Error DELETE(std::string_view pattern, ContextHandler handler);
  thrift::Error GET(std::string_view pattern, ContextHandler handler);
  thrift::Error OPTIONS(std::string_view pattern, ContextHandler handler);
  thrift::Error HEAD(std::string_view pattern, ContextHandler handler);
  thrift::Error TRACE(std::string_view pattern, ContextHandler handler);
  thrift::Error CONNECT(std::string_view pattern, ContextHandler handler);
  // A route guarded by the filter; the handler may be none (the filter alone).
  thrift::Error HandleWithFilter(std::string_view pattern, std::shared_ptr<Filter> filter,
                                 ContextHandler handler = {});
  thrift::Error HandleFunc(std::string_view pattern, std::shared_ptr<Filter> filter, HandlerFunc handler);
  // Static routes: files under `dir`, reached by the path after the pattern.
  thrift::Error HandleStatic(std::string_view pattern, std::string_view dir, ContextHandler handler = {});
  thrift::Error HandleStaticWithFilter(std::string_view pattern, std::string_view dir,
                                       std::shared_ptr<Filter> filter, ContextHandler handler = {});
  thrift::Error HandleStaticFunc(std::string_view pattern, std::string_view dir, std::shared_ptr<Filter> filter,
                                 HandlerFunc handler);
  // Thrift processors over HTTP: the published library's JSON protocol, and
  // the runtime's binary and compact protocols.
  thrift::Error HandleJsonProcessor(std::string_view pattern, std::shared_ptr<apache::thrift::TProcessor> p);
  thrift::Error HandleBinaryProcessor(std::string_view pattern, std::shared_ptr<thrift::TProcessor> p);
  thrift::Error HandleCompactProcessor(std::string_view pattern, std::shared_ptr<thrift::TProcessor> p);
  // WebSocket endpoints (their patterns are checked when mounted).
  void HandleWebSocket(std::string_view pattern, ContextHandler handler);
  void HandleWebSocketBindOrigin(std::string_view pattern, std::string_view origin, ContextHandler handler);
  void HandleWebSocketBindOriginFunc(std::string_view pattern, OriginFunc origin, ContextHandler handler);
  void HandleWebSocketBindConfig(std::string_view pattern, ContextHandler handler, WebsocketConfig config);

  // Mounts the routes (once per server) and serves plain HTTP on "host:port"
  // or ":port" until Close. Returns the failure, or ErrServerClosed after Close.
  thrift::Error HttpStart(std::string_view address);
  // The same over TLS with the PEM certificate chain and key files.
  thrift::Error HttpsStart(std::string_view address, const std::string& cert_file, const std::string& key_file);
  // The same with the PEM texts themselves; the only application protocol
  // offered is "http/1.1".
  thrift::Error HttpsStartWithBytes(std::string_view address, std::string_view cert_pem, std::string_view key_pem);
  // Stops serving: the listener and every HTTP connection close at once;
  // WebSocket connections stay open until they end (or the Ravlo goes).
  thrift::Error Close();
  // The bound port while serving (0 before), e.g. after listening on ":0".
  int ListenPort() const;

 private:
  // Records a route, refusing an empty pattern.
  thrift::Error record(std::string_view op, stub s, std::vector<stub>& list);
  thrift::Error addhandlerFunc(std::string_view op, stub s);
  thrift::Error addStatic(std::string_view op, stub s);
  thrift::Error addProcessor(std::string_view op, std::string_view pattern,
                             std::shared_ptr<apache::thrift::TProcessor> json,
                             std::shared_ptr<thrift::TProcessor> runtime, int8_t type);
  thrift::Error method(std::string_view pattern, std::string_view name, ContextHandler handler);
  void addWebSocket(std::string_view op, std::string_view pattern, ContextHandler handler, WebsocketConfig config);
  // Mounts every recorded route; run by each start, effective once.
  thrift::Error handle();
  thrift::Error serve(std::string_view address, boost::asio::ssl::context* tls, std::string_view fail_text);

  std::mutex mu_;  // registrations and mounting
  int64_t maxBytes_ = 0;  // of the routes registered from now on
  std::vector<stub> processors_, handlers_, staticHandlers_;
  std::vector<wsStub> wss_;
  std::unique_ptr<RavloMux> handlemux_;
  uint8_t mod_ = 1;
  bool mounted_ = false;
  thrift::Error mount_err_;
  std::shared_ptr<boost::asio::ssl::context> tls_config_;
  detail::ServerSettings settings_;
  std::unique_ptr<detail::Server> server_;
};

std::unique_ptr<Ravlo> NewRavlo();

}  // namespace ravlo
