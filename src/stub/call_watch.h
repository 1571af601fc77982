// The connectivity watch of running calls. One monitor thread, shared by every
// call in flight, asks each watched call's transport every
// thrift::ConnectivityCheckInterval whether it is still open, and cancels the
// call's handler context with the abandon-request error when it is not. The
// monitor sleeps while no call is watched.
#pragma once

#include <cstdint>

#include "tavrin/thrift/context.h"
#include "tavrin/thrift/transport.h"

namespace stub {

namespace detail {
class Monitor;
}

// Watches one call from construction to Stop (or destruction). Both the
// transport and the context must outlive the watch.
class CallWatch {
 public:
  // Starts watching, unless the check interval is 0 or less.
  CallWatch(thrift::TTransport* transport, thrift::Context* handler_ctx);
  ~CallWatch() { Stop(); }
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // True while the monitor watches this call.
  bool Watching() const noexcept { return shard_ >= 0; }
  // Ends the watch: once it returns, the monitor touches neither the transport
  // nor the context again. Later calls do nothing.
  void Stop() noexcept;

 private:
  friend class detail::Monitor;
  thrift::TTransport* transport_;
  thrift::Context* ctx_;
  CallWatch* prev_ = nullptr;
  CallWatch* next_ = nullptr;
  int shard_ = -1;       // -1 when not watched
  bool fired_ = false;   // the context has been cancelled
};

}  // namespace stub
