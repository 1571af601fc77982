// The command-line tool's WebSocket client: one connection to an admin console
// endpoint, carrying whole binary messages, over plain TCP or TLS.
//
// All I/O of a connection runs on one thread of its own, so the stream (and its
// TLS session) is never read and written from two threads at once; Send and
// Receive may still be called from two different threads at the same time (one
// sending, one receiving), as the imports do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tavrin/thrift/error.h"

namespace sys {

// How a "wss://" connection checks the console's certificate.
struct TlsCheck {
  // Verify the certificate chain against the system's trust store and the host
  // name of the URL. Off only on request (self-signed local certificates).
  bool verify = true;
  // A PEM certificate file: a peer presenting exactly its first certificate is
  // accepted whatever its name and issuer (the local console's own certificate).
  std::string pinnedCertFile;
};

// One open client connection.
class WS {
 public:
  class Impl;
  explicit WS(std::unique_ptr<Impl> impl);
  ~WS();
  WS(const WS&) = delete;
  WS& operator=(const WS&) = delete;

  // Sends `bytes` as one binary message. A failure is remembered and returned.
  thrift::Error Send(std::string_view bytes);
  // Receives messages and hands each to `handler` until the handler answers
  // false (no error), a receive fails (the error, remembered), or the
  // connection was closed or failed before.
  thrift::Error Receive(const std::function<bool(std::string_view message)>& handler);
  // Closes the connection (a closing handshake, or at once when a send is under
  // way); later calls do nothing. The closing error, if any.
  thrift::Error Close();

  // The first send or receive failure; success while there was none.
  thrift::Error Err() const;

  // From now on the connection fails when the console gives no sign for
  // `idle`: it sent no frame (a message, or the answer to the ping it gets
  // after half of that) and took none of our queued bytes. A send or receive
  // under way then fails with "no answer from the console for <idle> s".
  // Zero turns it off.
  void SetIdleDeadline(std::chrono::seconds idle);
  // The status code of the console's close frame once a receive has met it;
  // 0 before.
  uint16_t PeerCloseCode() const;
  // The reason of that close frame; "" before.
  std::string PeerCloseReason() const;

 private:
  std::unique_ptr<Impl> impl_;
};

using WSRef = std::shared_ptr<WS>;

// Opens a connection to `url` ("ws://host[:port]/path" or "wss://..."; ports
// 80 and 443 by default) with the Origin `origin` and the handshake headers
// "username" and "password". Received messages are limited to MaxWireMessage()
// bytes; a longer one fails the receive. Errors name the step that failed and
// never carry the password.
thrift::Result<WSRef> NewKivClient(const std::string& url, const std::string& origin,
                                   const std::string& user, const std::string& pwd,
                                   const TlsCheck& tls = {});

// The largest message the tool and the console's export and import endpoints
// take: 32 MiB, or the largest stored file plus 1 MiB when that is more, so
// that every stored file fits one record.
size_t MaxWireMessage();

// Opens the tool's connection to the console endpoint `uri`: to `host` with
// `tls`, `user` and `pwd` when a host is given, otherwise to the console of the
// data directory `dir` (read from its key store). Filled by the web services.
extern std::function<thrift::Result<WSRef>(bool tls, const std::string& dir,
                                           const std::string& host, const std::string& uri,
                                           const std::string& user, const std::string& pwd)>
    AdminWsClient;

// The close code (policy violation) and reason with which the console ends an
// import connection that an observer opened.
inline constexpr uint16_t kCloseNeedsAdministrator = 1008;
inline constexpr const char* kNeedsAdministrator = "an import needs an administrator";

// The close code (try again later) with which the console ends a connection
// whose message found no room in the memory of messages in flight; its close
// frame's reason says so.
inline constexpr uint16_t kCloseTryAgainLater = 1013;

// "***" for a password that was given, "" for none: what messages show of it.
std::string MaskPassword(std::string_view pwd);

}  // namespace sys
