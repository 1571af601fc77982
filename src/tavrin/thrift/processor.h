// The interfaces through which records, the dispatcher and the RPC service meet
// the runtime: self-serialising records, processors and their factory, and the
// interval of the connection watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tavrin/thrift/context.h"
#include "tavrin/thrift/error.h"
#include "tavrin/thrift/protocol.h"
#include "tavrin/thrift/transport.h"

namespace thrift {

// A record that reads and writes itself through a protocol.
class TStruct {
 public:
  virtual ~TStruct() = default;
  virtual Error Read(const Context& ctx, TProtocol& in) = 0;
  virtual Error Write(const Context& ctx, TProtocol& out) const = 0;
};

// Handles the rest of one call whose message header has been read. The value
// says whether the connection may go on; the error is the call's failure.
class TProcessorFunction {
 public:
  virtual ~TProcessorFunction() = default;
  virtual Result<bool> Process(const Context& ctx, int32_t seq_id, TProtocol& in, TProtocol& out) = 0;
};

// Hash that lets a map keyed by std::string be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TProcessorMap = std::unordered_map<std::string, std::shared_ptr<TProcessorFunction>, StringHash,
                                         std::equal_to<>>;

// Dispatches calls by method name. One processor serves many connections at
// once, so implementations must be safe for concurrent Process calls.
class TProcessor {
 public:
  virtual ~TProcessor() = default;
  virtual void AddToProcessorMap(std::string name, std::shared_ptr<TProcessorFunction> fn) = 0;
  // Reads one message from `in` and answers on `out`; the value says whether
  // the connection may go on.
  virtual Result<bool> Process(const Context& ctx, TProtocol& in, TProtocol& out) = 0;
  virtual const TProcessorMap& ProcessorMap() const = 0;
};

class TProcessorFactory {
 public:
  virtual ~TProcessorFactory() = default;
  virtual std::shared_ptr<TProcessor> GetProcessor(const std::shared_ptr<TTransport>& trans) = 0;
};

// Hands out its one processor whatever the transport.
class tProcessorFactory final : public TProcessorFactory {
 public:
  explicit tProcessorFactory(std::shared_ptr<TProcessor> processor) : processor_(std::move(processor)) {}
  std::shared_ptr<TProcessor> GetProcessor(const std::shared_ptr<TTransport>&) override { return processor_; }

 private:
  std::shared_ptr<TProcessor> processor_;
};

inline std::shared_ptr<TProcessorFactory> NewTProcessorFactory(std::shared_ptr<TProcessor> processor) {
  return std::make_shared<tProcessorFactory>(std::move(processor));
}

// How often a running call checks that its connection is still open; 0 or less
// switches the check off.
inline std::atomic<std::chrono::nanoseconds> ConnectivityCheckInterval{std::chrono::milliseconds(5)};

// The application exception as the struct "TApplicationException": field 1
// "message" (STRING), field 2 "type" (I32).
class TApplicationException final : public TStruct {
 public:
  TApplicationException() = default;
  TApplicationException(int32_t type, std::string message)
      : type_(type), message_(std::move(message)) {}
  // The type id and text of an application exception error.
  static TApplicationException FromError(const Error& err) {
    return TApplicationException(err.TypeId(), err.Text());
  }

  int32_t TypeId() const noexcept { return type_; }
  const std::string& Message() const noexcept { return message_; }
  // The message, or the type's default text when the message is empty.
  std::string Text() const;
  // The exception as an error value of kind kApplication.
  Error ToError() const { return NewTApplicationException(type_, message_); }

  // Fields are replaced only once the whole struct has been read.
  Error Read(const Context& ctx, TProtocol& in) override;
  // Field 1 only when Text() is not empty; field 2 always.
  Error Write(const Context& ctx, TProtocol& out) const override;

 private:
  int32_t type_ = 0;
  std::string message_;
};

// Writes an application exception error as its struct.
inline Error WriteTApplicationException(const Context& ctx, TProtocol& out, const Error& err) {
  return TApplicationException::FromError(err).Write(ctx, out);
}

}  // namespace thrift
