// The dispatcher: replies and exception replies byte for byte, what Process
// answers in each case, what handlers receive, and the connectivity watch.
#include "stub/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "stub/wire.h"
#include "tavrin/thrift/fakes.h"

namespace stub {
namespace {

using namespace stub::testing;
using namespace thrift::testing;
using namespace std::chrono_literals;
using T = thrift::TType;
using thrift::Error;

// A handler whose answers the test chooses and which records what it got.
class FakeHandler : public KivIface {
 public:
  // Canned answers returned by the handler's methods. Ack serves Append, Auth, Delete and Rename,
  // data serves Get, and Ping starts with value 1 and no error.
  AckResult ack{KivAck{}, Error()};
  DataResult data;
  thrift::Result<int8_t> ping{1, Error()};
  std::function<Error(const thrift::Context&)> during;  // runs inside every call

  // These record what the last call received, so tests can check how missing arguments reach the
  // handler.
  bool file_was_null = false;
  bool wa_was_null = false;
  std::string path, newpath;
  std::atomic<const thrift::Context*> ctx_seen{nullptr};  // calls may run on many threads at once

  AckResult Append(const thrift::Context& ctx, const KivFile* file) override {
    file_was_null = file == nullptr;
    return Answer(ctx, ack);
  }
  AckResult Auth(const thrift::Context& ctx, const KivAuth* wa) override {
    wa_was_null = wa == nullptr;
    return Answer(ctx, ack);
  }
  AckResult Delete(const thrift::Context& ctx, const std::string& p) override {
    path = p;
    return Answer(ctx, ack);
  }
  DataResult Get(const thrift::Context& ctx, const std::string& p) override {
    path = p;
    return Answer(ctx, data);
  }
  thrift::Result<int8_t> Ping(const thrift::Context& ctx) override { return Answer(ctx, ping); }
  AckResult Rename(const thrift::Context& ctx, const std::string& p, const std::string& np) override {
    path = p;
    newpath = np;
    return Answer(ctx, ack);
  }

 private:
  // Copies the canned answer so that an error from during replaces the error of this reply only,
  // leaving the configured answer for later calls; it also records which context the call got.
  template <class R>
  R Answer(const thrift::Context& ctx, const R& r) {
    ctx_seen = &ctx;
    R out = r;
    if (during) {
      if (Error err = during(ctx)) out.err = err;
    }
    return out;
  }
};

// A transport over a request whose "open" state the test controls.
class RequestTransport : public thrift::TTransport {
 public:
  explicit RequestTransport(std::string bytes) : buf_(std::move(bytes)) {}
  // Atomic because the handler's thread may clear it through Close while the connectivity watch
  // reads IsOpen from another thread.
  std::atomic<bool> open{true};
  Error Close() override {
    open = false;
    return Error();
  }
  Error Flush(const thrift::Context&) override { return Error(); }
  bool IsOpen() override { return open; }
  Error Open() override { return Error(); }
  // Reads come from the request bytes held in memory; writes are accepted and dropped.
  Error Read(char* b, size_t len, size_t& n) override { return buf_.Read(b, len, n); }
  uint64_t RemainingBytes() override { return buf_.RemainingBytes(); }
  Error Write(std::string_view) override { return Error(); }

 private:
  thrift::TMemoryBuffer buf_;
};

// What one Process call returned, with the reply from the output buffer as spaced hex.
struct Outcome {
  bool go_on = false;
  Error err;
  std::string reply;  // hex
};

class Dispatch : public ::testing::Test {
 protected:
  // Puts the global connectivity interval back to 5 ms after each test, since some tests change
  // it.
  void TearDown() override { thrift::ConnectivityCheckInterval = std::chrono::milliseconds(5); }

  // Runs one call message through a fresh dispatcher.
  Outcome Call(const Ops& request) {
    // The input transport is kept in in_trans so tests and handlers can close it or check how much
    // of the request was consumed.
    in_trans = std::make_shared<RequestTransport>(BytesOf(request));
    thrift::TCompactProtocol in(in_trans, nullptr);
    auto out_buf = std::make_shared<thrift::TMemoryBuffer>();
    thrift::TCompactProtocol out(out_buf, nullptr);
    // Each call gets a new processor, while the handler and call_ctx are shared, so whatever the
    // handler recorded carries over between calls within one test.
    auto p = NewKivIfaceProcessor(handler);
    auto [go_on, err] = p->Process(call_ctx, in, out);
    return {go_on, err, kivtest::SpacedHex(out_buf->Bytes())};
  }

  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::shared_ptr<RequestTransport> in_trans;
  thrift::Context call_ctx;
};

// Frames argument operations as a CALL message with the given name and sequence id.
Ops CallOf(const std::string& name, int32_t seq, Ops args) {
  Ops ops = {Msg(name, thrift::TMessageType::CALL, seq)};
  ops.insert(ops.end(), args.begin(), args.end());
  ops.push_back(MsgEnd());
  return ops;
}

const Ops kEmptyArgs = {SB(), FS(), SE()};

TEST_F(Dispatch, BuildsTheSixMethods) {
  auto p = NewKivIfaceProcessor(handler);
  // Lookup is by exact name: "ping" is not found, and a function added under a new name comes back
  // as the same object.
  EXPECT_EQ(p->ProcessorMap().size(), 6u);
  for (const char* name : {"Append", "Delete", "Rename", "Auth", "Get", "Ping"}) {
    EXPECT_TRUE(p->GetProcessorFunction(name).second) << name;
  }
  EXPECT_FALSE(p->GetProcessorFunction("ping").second);
  auto ping = p->ProcessorMap().at("Ping");
  p->AddToProcessorMap("Extra", ping);
  EXPECT_EQ(p->GetProcessorFunction("Extra").first, ping.get());
}

TEST_F(Dispatch, UnknownMethodsGetTypeOneAndEndTheConnection) {
  for (std::string name : {"Nope", "ping", "APPEND"}) {
    Outcome o = Call(CallOf(name, 300, {SB(), FB(T::STRING, 1), Str("x"), FE(), FS(), SE()}));
    EXPECT_FALSE(o.go_on) << name;
    EXPECT_EQ(o.err.Kind(), thrift::TExceptionType::kApplication);
    EXPECT_EQ(o.err.TypeId(), thrift::UNKNOWN_METHOD);
    // Message type byte 61 marks an exception reply; the exception's type id 1 is written
    // zigzagged as 02 after the field header 15.
    std::string text = "Unknown function " + name;
    EXPECT_EQ(o.err.Text(), text);
    // 82 61, sequence id 300 as a varint, the name, then the exception struct.
    EXPECT_EQ(o.reply, "82 61 AC 02 " + kivtest::SpacedHex(std::string(1, char(name.size()))) + " " + kivtest::SpacedHex(name) +
                           " 18 " + kivtest::SpacedHex(std::string(1, char(text.size()))) + " " + kivtest::SpacedHex(text) +
                           " 15 02 00");
    // Even with no such method, the argument struct is read to its end, so no bytes are left on
    // the transport.
    EXPECT_EQ(in_trans->RemainingBytes(), 0u) << "the arguments were skipped";
  }
}

TEST_F(Dispatch, PingAnswersTheHandlersValue) {
  handler->ping.value = 1;
  // The unknown field 3 in Ping's arguments is skipped. The header byte 41 marks a normal reply,
  // and the result's success field 0 carries the byte 1.
  Outcome o = Call(CallOf("Ping", 5, {SB(), FB(T::STRING, 3), Str("junk"), FE(), FS(), SE()}));
  EXPECT_TRUE(o.go_on);
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.reply, "82 41 05 04 50 69 6E 67 03 00 01 00");
  o = Call(CallOf("Ping", 6, kEmptyArgs));
  EXPECT_EQ(o.reply, "82 41 06 04 50 69 6E 67 03 00 01 00");
}

TEST_F(Dispatch, UnreadableArgumentsGetTypeSeven) {
  // The file lacks its required data, so argument decoding fails: type 7 is written as 0E, the
  // connection ends, and the handler never runs.
  Outcome o = Call(CallOf("Append", 9,
                          {SB(), FB(T::STRUCT, 1), SB(), FB(T::STRING, 2), Str("n"), FE(), FS(), SE(),
                           FE(), FS(), SE()}));
  const std::string text = "*stub.KivFile error reading struct: Required field Data is not set";
  EXPECT_FALSE(o.go_on);
  EXPECT_EQ(o.err.Text(), text);
  EXPECT_EQ(o.err.Kind(), thrift::TExceptionType::kProtocol);
  EXPECT_EQ(o.reply, "82 61 09 06 " + kivtest::SpacedHex("Append") + " 18 " + kivtest::SpacedHex(std::string(1, char(text.size()))) +
                         " " + kivtest::SpacedHex(text) + " 15 0E 00");
  EXPECT_EQ(handler->ctx_seen.load(), nullptr) << "the handler must not run";
}

TEST_F(Dispatch, MissingArgumentsReachTheHandlerAsDefaults) {
  Outcome o = Call(CallOf("Auth", 1, kEmptyArgs));
  EXPECT_TRUE(o.go_on);
  EXPECT_TRUE(handler->wa_was_null);
  // Field 1 sent as an i32 is skipped, so Append receives a null file.
  Call(CallOf("Append", 1, {SB(), FB(T::I32, 1), I32(4), FE(), FS(), SE()}));
  EXPECT_TRUE(handler->file_was_null);
  // Preset so the check below proves that Delete really overwrote it with the default empty path.
  handler->path = "unchanged";
  Call(CallOf("Delete", 1, kEmptyArgs));
  EXPECT_EQ(handler->path, "");
  Call(CallOf("Rename", 1, {SB(), FB(T::STRING, 2), Str("b"), FE(), FS(), SE()}));
  EXPECT_EQ(handler->path, "");
  EXPECT_EQ(handler->newpath, "b");
}

TEST_F(Dispatch, ResultsAreWrittenWhenPresent) {
  // With no ack value, the result struct is written empty: just its stop byte after the name.
  handler->ack.value.reset();
  Outcome o = Call(CallOf("Delete", 2, kEmptyArgs));
  EXPECT_TRUE(o.go_on);
  EXPECT_EQ(o.reply, "82 41 02 06 " + kivtest::SpacedHex("Delete") + " 00");

  handler->ack.value.emplace().ok = true;
  o = Call(CallOf("Rename", 3, kEmptyArgs));
  EXPECT_EQ(o.reply, "82 41 03 06 " + kivtest::SpacedHex("Rename") + " 0C 00 11 00 00");

  // The Get result nests the data record under field 0: 0C 00, then field 1 of length 2, then two
  // stop bytes.
  handler->data.value.emplace().data = Binary(std::string("hi"));
  o = Call(CallOf("Get", 4, {SB(), FB(T::STRING, 1), Str("p"), FE(), FS(), SE()}));
  EXPECT_EQ(handler->path, "p");
  EXPECT_EQ(o.reply, "82 41 04 03 " + kivtest::SpacedHex("Get") + " 0C 00 18 02 68 69 00 00");
}

TEST_F(Dispatch, HandlerErrorsGetTypeSixAndKeepTheConnection) {
  // A handler error keeps the connection open. Process returns the handler's own error, while the
  // reply wraps its text in "Internal error processing <method>: " with type 6, written 0C.
  handler->ack.err = Error("code:4105,info:limited authority");
  Outcome o = Call(CallOf("Delete", 7, kEmptyArgs));
  const std::string text = "Internal error processing Delete: code:4105,info:limited authority";
  EXPECT_TRUE(o.go_on);
  EXPECT_EQ(o.err.Text(), "code:4105,info:limited authority");
  EXPECT_EQ(o.reply, "82 61 07 06 " + kivtest::SpacedHex("Delete") + " 18 " + kivtest::SpacedHex(std::string(1, char(text.size()))) +
                         " " + kivtest::SpacedHex(text) + " 15 0C 00");
}

TEST_F(Dispatch, FailedWritesEndTheConnection) {
  // Every write to this transport fails, so the reply cannot be sent and Process must end the
  // connection with the transport error.
  auto scripted = std::make_shared<ScriptedTransport>();
  scripted->write_error = thrift::NewTTransportException(thrift::NOT_OPEN, "Connection not open");
  auto in_buf = std::make_shared<thrift::TMemoryBuffer>(BytesOf(CallOf("Ping", 1, kEmptyArgs)));
  thrift::TCompactProtocol in(in_buf, nullptr);
  thrift::TCompactProtocol out(scripted, nullptr);
  auto [go_on, err] = NewKivIfaceProcessor(handler)->Process(call_ctx, in, out);
  EXPECT_FALSE(go_on);
  EXPECT_TRUE(err.HasException(thrift::TExceptionType::kTransport)) << err.Text();

  // The same for the exception reply of a handler error.
  handler->ack.err = Error("boom");
  auto in2 = std::make_shared<thrift::TMemoryBuffer>(BytesOf(CallOf("Delete", 1, kEmptyArgs)));
  thrift::TCompactProtocol in_p2(in2, nullptr);
  // The second processor reuses the same output protocol over the failing transport.
  auto [go_on2, err2] = NewKivIfaceProcessor(handler)->Process(call_ctx, in_p2, out);
  EXPECT_FALSE(go_on2);
  EXPECT_TRUE(err2.HasException(thrift::TExceptionType::kTransport)) << err2.Text();
}

TEST_F(Dispatch, UnreadableHeaderWritesNothing) {
  // With no bytes, reading the message header hits end of stream before there is anything to
  // answer.
  Outcome o = Call({});
  EXPECT_FALSE(o.go_on);
  EXPECT_TRUE(o.err);
  EXPECT_TRUE(thrift::IsEndOfStream(o.err));
  EXPECT_EQ(o.reply, "");
}

TEST_F(Dispatch, ClosedTransportCancelsTheHandlerWithTheAbandonCause) {
  thrift::ConnectivityCheckInterval = std::chrono::milliseconds(5);
  Error cause_seen;
  // Runs inside the handler: closes the transport, waits up to 5 s for the watch to cancel the
  // handler's context, then returns the resulting error.
  handler->during = [&](const thrift::Context& ctx) -> Error {
    EXPECT_NE(&ctx, &call_ctx) << "the handler gets a context of its own";
    EXPECT_FALSE(ctx.Done());
    in_trans->Close();
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!ctx.Done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    cause_seen = ctx.Cause();
    return ctx.Err();
  };
  Outcome o = Call(CallOf("Get", 1, kEmptyArgs));
  EXPECT_TRUE(thrift::IsAbandonRequest(cause_seen)) << cause_seen.Text();
  EXPECT_FALSE(o.go_on);
  EXPECT_TRUE(thrift::IsAbandonRequest(o.err)) << o.err.Text();
  EXPECT_EQ(o.reply, "") << "nothing is written for an abandoned call";
  EXPECT_FALSE(call_ctx.Done()) << "only the handler's context is cancelled";
}

TEST_F(Dispatch, AbandonErrorFromTheHandlerWritesNothing) {
  // An abandon error returned directly by the handler is treated like a cancellation by the watch:
  // no reply, and the connection ends.
  handler->ack.err = thrift::AbandonRequestError();
  Outcome o = Call(CallOf("Append", 1, kEmptyArgs));
  EXPECT_FALSE(o.go_on);
  EXPECT_TRUE(thrift::IsAbandonRequest(o.err));
  EXPECT_EQ(o.reply, "");
}

TEST_F(Dispatch, CancellationWithoutAbandonIsAnInternalError) {
  // A plain cancellation without the abandon cause is answered like any handler error, and the
  // connection stays open.
  handler->ack.err = thrift::Canceled();
  Outcome o = Call(CallOf("Delete", 1, kEmptyArgs));
  EXPECT_TRUE(o.go_on);
  EXPECT_NE(o.reply.find(kivtest::SpacedHex("Internal error processing Delete: context canceled")), std::string::npos);
}

TEST_F(Dispatch, NoWatchWhenTheIntervalIsZero) {
  // A zero interval disables the watch. The handler gets call_ctx itself, and closing the
  // transport does not cancel it during the 30 ms wait.
  thrift::ConnectivityCheckInterval = std::chrono::nanoseconds(0);
  handler->during = [&](const thrift::Context&) -> Error {
    in_trans->Close();
    std::this_thread::sleep_for(30ms);
    return Error();
  };
  Outcome o = Call(CallOf("Ping", 1, kEmptyArgs));
  EXPECT_EQ(handler->ctx_seen.load(), &call_ctx);
  EXPECT_TRUE(o.go_on);
  EXPECT_FALSE(call_ctx.Done());
}

TEST_F(Dispatch, ConcurrentCallsAreEachWatchedByTheSharedMonitor) {
  // Many connections at once: only the calls whose transport closes are cancelled.
  auto p = NewKivIfaceProcessor(handler);
  constexpr int kCalls = 16;
  // A call runs until it is cancelled; one whose transport stays open runs at
  // least 200 ms, and on until every closed one was cancelled, however long a
  // busy machine makes the monitor take (within a minute).
  std::atomic<int> cancelled{0};
  handler->during = [&](const thrift::Context& ctx) -> Error {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // An open call may stop early only after 200 ms and once all 8 closed calls were cancelled, so
    // open and closed calls overlap while the monitor runs.
    auto watched = [&] { return cancelled.load() >= kCalls / 2 && Clock::now() - start >= 200ms; };
    while (!ctx.Done() && !watched() && Clock::now() - start < 60s) std::this_thread::sleep_for(1ms);
    // Counted before returning, so open calls can see how many closed ones were cancelled.
    if (ctx.Done()) ++cancelled;
    return ctx.Err();
  };
  std::atomic<int> abandoned{0}, answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      auto trans = std::make_shared<RequestTransport>(BytesOf(CallOf("Ping", i, kEmptyArgs)));
      // Even-numbered calls start with their transport closed, so exactly half must be abandoned
      // and the other half answered.
      if (i % 2 == 0) trans->open = false;
      thrift::TCompactProtocol in(trans, nullptr);
      auto out_buf = std::make_shared<thrift::TMemoryBuffer>();
      thrift::TCompactProtocol out(out_buf, nullptr);
      thrift::Context ctx;
      auto [go_on, err] = p->Process(ctx, in, out);
      if (!go_on && thrift::IsAbandonRequest(err)) ++abandoned;
      // An answer counts only if the connection goes on and a reply was written.
      if (go_on && out_buf->Len() > 0) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(abandoned, kCalls / 2);
  EXPECT_EQ(answered, kCalls / 2);
}

}  // namespace
}  // namespace stub
