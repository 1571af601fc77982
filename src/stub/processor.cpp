// The dispatcher of "KivIface" and its six per-method processors.
#include "stub/processor.h"

#include "stub/call_watch.h"
#include "stub/iface_calls.h"

namespace stub {

using thrift::Context;
using thrift::Error;
using thrift::Result;
using thrift::TMessageType;
using thrift::TProtocol;

namespace {

// Writes one whole message (header, body, end) and flushes it, calling every
// step even after a failure; the first failure is returned.
Error WriteMessage(const Context& ctx, TProtocol& out, std::string_view name, TMessageType type,
                   int32_t seq_id, const thrift::TStruct& body) {
  // The header's result starts as the first error. Body, end and flush still run after a failure,
  // and each later error is kept only if nothing failed earlier. If both the header write and the
  // flush fail, the header's error is returned.
  Error first = out.WriteMessageBegin(ctx, name, type, seq_id);
  Error err = body.Write(ctx, out);
  if (!first) first = std::move(err);
  err = out.WriteMessageEnd(ctx);
  if (!first) first = std::move(err);
  err = out.Flush(ctx);
  if (!first) first = std::move(err);
  return first;
}

Error WriteException(const Context& ctx, TProtocol& out, std::string_view name, int32_t seq_id,
                     int32_t type, std::string message) {
  // The exception goes out under the call's own name and sequence id, so the client can match it
  // to its request.
  thrift::TApplicationException x(type, std::move(message));
  return WriteMessage(ctx, out, name, TMessageType::EXCEPTION, seq_id, x);
}

// One method of the interface: its records and how its handler is called.
struct AppendCall {
  static constexpr std::string_view kName = "Append";
  using Args = KivIfaceAppendArgs;
  using Reply = KivIfaceAppendResult;
  // The handler's value is moved into success only when there is no error. On error the reply is
  // left without a success value, and the error is returned for the processor to turn into an
  // exception.
  static Error Call(KivIface& h, const Context& ctx, const Args& a, Reply& r) {
    AckResult res = h.Append(ctx, a.GetFile());
    if (!res.err) r.success = std::move(res.value);
    return res.err;
  }
};

struct DeleteCall {
  static constexpr std::string_view kName = "Delete";
  using Args = KivIfaceDeleteArgs;
  using Reply = KivIfaceDeleteResult;
  static Error Call(KivIface& h, const Context& ctx, const Args& a, Reply& r) {
    AckResult res = h.Delete(ctx, a.path);
    if (!res.err) r.success = std::move(res.value);
    return res.err;
  }
};

struct RenameCall {
  static constexpr std::string_view kName = "Rename";
  using Args = KivIfaceRenameArgs;
  using Reply = KivIfaceRenameResult;
  static Error Call(KivIface& h, const Context& ctx, const Args& a, Reply& r) {
    AckResult res = h.Rename(ctx, a.path, a.newpath);
    if (!res.err) r.success = std::move(res.value);
    return res.err;
  }
};

struct AuthCall {
  static constexpr std::string_view kName = "Auth";
  using Args = KivIfaceAuthArgs;
  using Reply = KivIfaceAuthResult;
  static Error Call(KivIface& h, const Context& ctx, const Args& a, Reply& r) {
    AckResult res = h.Auth(ctx, a.GetWa());
    if (!res.err) r.success = std::move(res.value);
    return res.err;
  }
};

struct GetCall {
  static constexpr std::string_view kName = "Get";
  using Args = KivIfaceGetArgs;
  using Reply = KivIfaceGetResult;
  static Error Call(KivIface& h, const Context& ctx, const Args& a, Reply& r) {
    DataResult res = h.Get(ctx, a.path);
    if (!res.err) r.success = std::move(res.value);
    return res.err;
  }
};

struct PingCall {
  static constexpr std::string_view kName = "Ping";
  using Args = KivIfacePingArgs;
  using Reply = KivIfacePingResult;
  // Ping takes no arguments, so Args is ignored. Its int8_t result is copied rather than moved.
  static Error Call(KivIface& h, const Context& ctx, const Args&, Reply& r) {
    Result<int8_t> res = h.Ping(ctx);
    if (!res.err) r.success = res.value;
    return res.err;
  }
};

// Runs `call` with the handler's context while the call is watched. The value
// is the handler's error, or the abandon error when the handler gave up because
// its context was cancelled for a closed transport; `abandoned` says which.
template <class F>
Error RunWatched(const Context& ctx, TProtocol& in, F&& call, bool& abandoned) {
  abandoned = false;
  Error err;
  Error cause;
  // With a positive check interval, the handler runs under a child context that the watch can
  // cancel, and the caller's ctx is left untouched. A zero or negative interval runs the handler
  // directly on ctx with no watch.
  if (thrift::ConnectivityCheckInterval.load().count() > 0) {
    Context handler_ctx(&ctx);
    CallWatch watch(in.Transport().get(), &handler_ctx);
    err = call(static_cast<const Context&>(handler_ctx));
    // The watch is stopped before the cause is read, so it cannot cancel the context once the
    // handler has returned.
    watch.Stop();
    // The cause is fetched only for a cancellation error. It is taken from the child context,
    // since that is the one the watch cancels.
    if (err && thrift::IsCanceled(err)) cause = handler_ctx.Cause();
  } else {
    err = call(ctx);
    if (err && thrift::IsCanceled(err)) cause = ctx.Cause();
  }
  if (!err) return err;
  // The handler's own error is checked first. Only a cancellation whose cause is the abandon error
  // is replaced by that cause. Any other error, including a cancellation with another cause, is
  // returned as it is.
  if (thrift::IsAbandonRequest(err)) {
    abandoned = true;
    return err;
  }
  if (cause && thrift::IsAbandonRequest(cause)) {
    abandoned = true;
    return cause;
  }
  return err;
}

}  // namespace

// The per-method processor of one method of the interface.
template <class M>
class methodProcessor final : public thrift::TProcessorFunction {
 public:
  explicit methodProcessor(std::shared_ptr<KivIface> handler) : handler_(std::move(handler)) {}

  Result<bool> Process(const Context& ctx, int32_t seq_id, TProtocol& in, TProtocol& out) override {
    typename M::Args args;
    // After a failed argument read, the message end is still read and a PROTOCOL_ERROR exception
    // carrying the read error's text is sent. Both results are ignored, and false ends the
    // connection.
    if (Error err = args.Read(ctx, in)) {
      (void)in.ReadMessageEnd(ctx);
      (void)WriteException(ctx, out, M::kName, seq_id, thrift::PROTOCOL_ERROR, err.Text());
      return {false, thrift::WrapTException(err)};
    }
    (void)in.ReadMessageEnd(ctx);

    typename M::Reply reply;
    bool abandoned = false;
    // The message end has already been read here, so the input is fully consumed before the
    // handler runs under the watch.
    Error err = RunWatched(
        ctx, in, [&](const Context& hctx) { return M::Call(*handler_, hctx, args, reply); }, abandoned);
    // An abandoned call writes nothing and reports false, so the connection is not used further.
    if (abandoned) return {false, thrift::WrapTException(err)};
    if (err) {
      // For example, a Get handler failing with "disk full" produces "Internal error processing
      // Get: disk full".
      std::string message = "Internal error processing ";
      message.append(M::kName).append(": ").append(err.Text());
      if (Error w = WriteException(ctx, out, M::kName, seq_id, thrift::INTERNAL_ERROR, std::move(message))) {
        return {false, thrift::WrapTException(w)};
      }
      // The exception reached the client, so true keeps the connection going, while the handler's
      // error is still handed back to the caller.
      return {true, thrift::WrapTException(err)};
    }
    if (Error w = WriteMessage(ctx, out, M::kName, TMessageType::REPLY, seq_id, reply)) {
      return {false, thrift::WrapTException(w)};
    }
    return {true, Error()};
  }

 private:
  // The same handler is shared with the dispatcher and with every other processor built by
  // NewKivIfaceProcessor.
  std::shared_ptr<KivIface> handler_;
};

using kivIfaceProcessorAppend = methodProcessor<AppendCall>;
using kivIfaceProcessorDelete = methodProcessor<DeleteCall>;
using kivIfaceProcessorRename = methodProcessor<RenameCall>;
using kivIfaceProcessorAuth = methodProcessor<AuthCall>;
using kivIfaceProcessorGet = methodProcessor<GetCall>;
using kivIfaceProcessorPing = methodProcessor<PingCall>;

void KivIfaceProcessor::AddToProcessorMap(std::string name,
                                          std::shared_ptr<thrift::TProcessorFunction> fn) {
  processorMap_.insert_or_assign(std::move(name), std::move(fn));
}

std::pair<thrift::TProcessorFunction*, bool> KivIfaceProcessor::GetProcessorFunction(
    std::string_view name) const {
  auto it = processorMap_.find(name);
  if (it == processorMap_.end()) return {nullptr, false};
  // The returned pointer is not owned; the map keeps the processor alive.
  return {it->second.get(), true};
}

Result<bool> KivIfaceProcessor::Process(const Context& ctx, TProtocol& in, TProtocol& out) {
  std::string name;
  TMessageType type = TMessageType::INVALID;
  int32_t seq_id = 0;
  // When the header cannot be read, there is no name or sequence id to answer with, so no
  // exception is written.
  if (Error err = in.ReadMessageBegin(ctx, name, type, seq_id)) {
    return {false, thrift::WrapTException(err)};
  }
  if (auto [fn, found] = GetProcessorFunction(name); found) {
    return fn->Process(ctx, seq_id, in, out);
  }
  (void)in.Skip(ctx, thrift::TType::STRUCT);
  (void)in.ReadMessageEnd(ctx);
  // The unknown call's argument struct and message end are consumed first. The exception is then
  // sent under the unknown name, so a call named "Pong" gets "Unknown function Pong". The result
  // is false even when that write succeeds.
  std::string message = "Unknown function " + name;
  (void)WriteException(ctx, out, name, seq_id, thrift::UNKNOWN_METHOD, message);
  return {false, thrift::NewTApplicationException(thrift::UNKNOWN_METHOD, std::move(message))};
}

std::shared_ptr<KivIfaceProcessor> NewKivIfaceProcessor(std::shared_ptr<KivIface> handler) {
  // The dispatcher and all six processors hold the same handler.
  auto p = std::make_shared<KivIfaceProcessor>(handler);
  p->AddToProcessorMap("Append", std::make_shared<kivIfaceProcessorAppend>(handler));
  p->AddToProcessorMap("Delete", std::make_shared<kivIfaceProcessorDelete>(handler));
  p->AddToProcessorMap("Rename", std::make_shared<kivIfaceProcessorRename>(handler));
  p->AddToProcessorMap("Auth", std::make_shared<kivIfaceProcessorAuth>(handler));
  p->AddToProcessorMap("Get", std::make_shared<kivIfaceProcessorGet>(handler));
  p->AddToProcessorMap("Ping", std::make_shared<kivIfaceProcessorPing>(handler));
  return p;
}

}  // namespace stub
