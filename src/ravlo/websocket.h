// WebSocket endpoints (RFC 6455, server side) and their connections.
//
// An endpoint checks the handshake's Origin, completes the handshake and then
// runs one receive loop per connection in the connection's own task: each
// whole message is kept as the connection's last message and handed to the
// endpoint's handler, which runs in that task (no further message is read
// while it runs, unless the handler waits with WaitPeerGone). An open
// callback, when configured, decides before anything is read: the loop reads
// its first message once the callback has returned, and nothing at all when it
// closed the connection, so a peer the check refuses never makes the server
// hold a message. The error callback runs at most once, when the connection
// fails or ends.
//
// Each message is read into a buffer of its own bounded by the endpoint's
// limit, all its fragments together: the first frame that would pass the limit
// ends the connection with close code 1009 and nothing more is read. With a
// message memory, the bytes are also counted against it as they arrive (see
// ravlo/message.h); a message that finds no room ends its connection with
// kCloseTryAgainLater and kNoRoomForMessages.
//
// Threads: after the handshake the socket (and its TLS session) is driven only
// by asynchronous operations on one strand of the server's reactor. The
// receive loop and any sender wait for their operation's completion; senders
// are serialised with a write mutex, so one read and one write may be in
// flight together, both on the strand. So the stream is never read and
// written from two threads at once, and Send may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "pelkit/util/shared_bytes.h"
#include "ravlo/context.h"
#include "ravlo/message.h"
#include "ravlo/response.h"
#include "tavrin/thrift/error.h"

namespace ravlo {

namespace detail {
class WsTransport;
}  // namespace detail

class Websocket;
using OriginFunc = std::function<bool(const boost::urls::url_view&)>;

// Largest message received when the configuration sets no limit.
inline constexpr int64_t kDefaultMaxPayloadBytes = 33554432;

// The close code (try again later) and reason of a connection whose message
// found no room in the message memory.
inline constexpr uint16_t kCloseTryAgainLater = 1013;
inline constexpr const char* kNoRoomForMessages = "the memory of messages in flight is used up; try again later";

struct WebsocketConfig {
  std::string Origin;          // when not empty, the only origin accepted
  ::ravlo::OriginFunc OriginFunc;  // when set, accepts the origins it returns true for
  // When true, only the server's own origin as the handshake shows it
  // (IsOwnOrigin, ravlo/origin.h) is accepted.
  bool OwnOriginOnly = false;
  int64_t MaxPayloadBytes = 0; // largest message received; 0: kDefaultMaxPayloadBytes
  // When set, messages are counted against it by client address as they arrive.
  std::shared_ptr<MessageMemory> Memory;
  // Called when a message found no room in Memory, before the connection closes.
  std::function<void(std::string_view reason)> OnRefused;
  std::function<void(Websocket&)> OnError;
  std::function<void(HttpContext&)> OnOpen;
};

class Websocket {
 public:
  explicit Websocket(detail::WsTransport* conn, std::function<void(Websocket&)> on_error);
  Websocket(const Websocket&) = delete;
  Websocket& operator=(const Websocket&) = delete;

  const int64_t Id;

  // One text message / one binary message. Once the connection has failed
  // nothing is sent and the first failure is returned. A failure is kept as
  // the connection's error and the error callback runs.
  thrift::Error SendText(std::string_view text);
  thrift::Error SendBinary(std::string_view bytes);
  thrift::Error SendBinary(pelkit::util::SharedBytes bytes);
  // One binary message of `parts` (at most kMaxSendParts) in order, sent from
  // where they are: no joined copy is made.
  static constexpr size_t kMaxSendParts = 4;
  thrift::Error SendBinary(std::span<const std::string_view> parts);
  // The last whole message received, without waiting.
  pelkit::util::SharedBytes Read() const;
  // For a handler that keeps the receiving task (a stream it sends): waits up
  // to `limit` and tells whether the connection has ended (the peer closed or
  // dropped it, or it failed; the connection's error is then set). To notice
  // a closing peer it reads ahead: control frames are answered, and a message
  // that arrives meanwhile is kept for the handler's next call. Only from the
  // endpoint's handler.
  bool WaitPeerGone(std::chrono::milliseconds limit);
  // True when the last message received was binary.
  bool ReadBinary() const;
  // Counts `n` bytes more against the endpoint's message memory for as long as
  // the last message is kept (a copy the handler makes of it); false, nothing
  // counted, when they find no room. Always true without a memory.
  bool Hold(size_t n);
  // Closes the connection: a close frame (normal closure), then the socket.
  thrift::Error Close();
  // The same with the close frame's status code (RFC 6455) and reason, of
  // which the first 123 bytes are sent.
  thrift::Error Close(uint16_t code, std::string_view reason);
  // The first failure of the connection, or none.
  thrift::Error Err() const;
  bool Closed() const { return closed_.load(); }

  // Used by the receive loop: the message received (none to let the last go).
  void Received(std::shared_ptr<MessageBuffer> message, bool binary);
  void Fail(thrift::Error err);
  // Runs the error callback when there is an error, at most once.
  void _onErrorChan();

 private:
  thrift::Error Send(bool binary, std::span<const std::string_view> parts);

  detail::WsTransport* conn_;
  std::function<void(Websocket&)> onError_;
  mutable std::mutex mu_;     // error and last message
  std::mutex callback_mu_;    // the error callback runs under it, once
  std::mutex write_mu_;       // one write at a time
  thrift::Error error_;
  bool doErrorFunc_ = false;
  std::shared_ptr<MessageBuffer> rbody_;
  bool rbinary_ = false;
  std::atomic<bool> closed_{false};
};

// One WebSocket endpoint.
class wsHandler final : public Handler {
 public:
  wsHandler(ContextHandler handler, WebsocketConfig config);
  void ServeHTTP(ResponseWriter& w, ravlo::Request& r) override;
  // None to accept the handshake's origin; "null origin", a parse failure or
  // "error origin" to refuse it.
  thrift::Error checkOrigin(ravlo::Request& r) const;

 private:
  void handle(detail::WsTransport& conn, ravlo::Request& r);
  // Ends a connection whose message found no room in the message memory.
  void refuse(Websocket& ws);

  ContextHandler httpContextFunc_;
  WebsocketConfig config_;
};

}  // namespace ravlo
