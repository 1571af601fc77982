// Error values and the exception families: kinds, type ids, causes, prefixes,
// conversions, and the call context's cancellation.
#include "tavrin/thrift/error.h"

#include <gtest/gtest.h>

#include <thread>

#include "tavrin/thrift/context.h"

namespace thrift {
namespace {

// A default Error is the success value: ok() is true and its boolean conversion is false, so `if
// (err)` means "failed" throughout; text and cause are empty.
TEST(Error, DefaultIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.Cause());
}

// The four-argument constructor takes kind, type id, text and cause; the cause keeps its own kind,
// so the plain "EOF" cause is not a Thrift exception even though the error holding it is.
TEST(Error, FailureKeepsKindTypeIdAndCause) {
  Error cause("EOF");
  Error e(TExceptionType::kTransport, 4, "read: EOF", cause);
  EXPECT_TRUE(e);
  EXPECT_TRUE(e.IsTException());
  EXPECT_EQ(e.Kind(), TExceptionType::kTransport);
  EXPECT_EQ(e.TypeId(), 4);
  EXPECT_EQ(e.Text(), "read: EOF");
  EXPECT_EQ(e.Cause().Text(), "EOF");
  EXPECT_FALSE(e.Cause().IsTException());
}

// With an empty message, known application type ids get a built-in text, while an unlisted id such
// as 99 gets none; a non-empty message replaces the default, and no cause is attached.
TEST(Exceptions, ApplicationDefaultTexts) {
  EXPECT_EQ(NewTApplicationException(UNKNOWN_METHOD, "").Text(), "unknown method");
  EXPECT_EQ(NewTApplicationException(INTERNAL_ERROR, "").Text(), "unknown internal error");
  EXPECT_EQ(NewTApplicationException(VALIDATION_FAILED, "").Text(), "validation failed");
  EXPECT_EQ(NewTApplicationException(99, "").Text(), "");
  Error e = NewTApplicationException(PROTOCOL_ERROR, "bad");
  EXPECT_EQ(e.Kind(), TExceptionType::kApplication);
  EXPECT_EQ(e.TypeId(), 7);
  EXPECT_EQ(e.Text(), "bad");
  EXPECT_FALSE(e.Cause());
}

// Prefixing changes only the text: kind and type id come from the prefixed error, and a direct
// Thrift exception is not turned into a wrapper.
TEST(Exceptions, PrependKeepsKindAndTypeId) {
  // A transport exception built from EndOfStream(), whose text is "EOF"; it is reused below as the
  // cause of a plain error.
  const Error eof = NewTTransportExceptionFromError(EndOfStream());
  Error t = PrependError("*stub.KivFile field 1 read error: ", eof);
  EXPECT_EQ(t.Kind(), TExceptionType::kTransport);
  EXPECT_FALSE(t.IsWrapped());
  EXPECT_EQ(t.TypeId(), END_OF_FILE);
  EXPECT_EQ(t.Text(), "*stub.KivFile field 1 read error: EOF");
  EXPECT_EQ(t.Cause().Text(), "EOF");
  EXPECT_EQ(t.Cause().Kind(), TExceptionType::kTransport);  // the cause is the exception itself

  // Twice prefixed, still a transport exception of the same id.
  Error tt = PrependError("outer: ", t);
  EXPECT_EQ(tt.Kind(), TExceptionType::kTransport);
  EXPECT_EQ(tt.TypeId(), END_OF_FILE);
  EXPECT_EQ(tt.Text(), "outer: *stub.KivFile field 1 read error: EOF");

  Error p = PrependError("x: ", NewTProtocolExceptionWithType(SIZE_LIMIT, Error("too big")));
  EXPECT_EQ(p.Kind(), TExceptionType::kProtocol);
  EXPECT_EQ(p.TypeId(), SIZE_LIMIT);
  EXPECT_EQ(p.Text(), "x: too big");

  Error a = PrependError("y: ", NewTApplicationException(INTERNAL_ERROR, "boom"));
  EXPECT_EQ(a.Kind(), TExceptionType::kApplication);
  EXPECT_EQ(a.TypeId(), INTERNAL_ERROR);
  EXPECT_EQ(a.Text(), "y: boom");
  EXPECT_FALSE(a.Cause());

  Error plain = PrependError("z: ", Error("disk"));
  EXPECT_EQ(plain.Kind(), TExceptionType::kPlain);
  EXPECT_EQ(plain.Text(), "z: disk");

  // A plain error around an exception: the kind of that exception is kept, in a
  // wrapper, and the transport exception is still found along the chain.
  Error around(TExceptionType::kPlain, 0, "ctx: EOF", eof);
  // The outer error is plain but its cause is a transport exception, so PrependError looks down
  // the chain: the result reports kTransport, and IsWrapped is now true, unlike the direct
  // prefixes above.
  Error w = PrependError("p: ", around);
  EXPECT_TRUE(w.IsWrapped());
  EXPECT_EQ(w.Kind(), TExceptionType::kTransport);
  EXPECT_EQ(w.Text(), "p: ctx: EOF");
  EXPECT_TRUE(w.HasException(TExceptionType::kTransport));
}

// Success passes through as success and a Thrift exception comes back unchanged; a plain error
// becomes a kUnknown exception with the same text, holding the original as its cause.
TEST(Exceptions, WrapTException) {
  EXPECT_FALSE(WrapTException(Error()));
  Error proto = NewTProtocolExceptionWithType(INVALID_DATA, Error("x"));
  Error same = WrapTException(proto);
  EXPECT_EQ(same.Kind(), TExceptionType::kProtocol);
  EXPECT_EQ(same.TypeId(), INVALID_DATA);
  EXPECT_FALSE(same.IsWrapped());
  Error w = WrapTException(Error("handler failed"));
  EXPECT_EQ(w.Kind(), TExceptionType::kUnknown);
  EXPECT_TRUE(w.IsTException());
  EXPECT_EQ(w.Text(), "handler failed");
  EXPECT_EQ(w.Cause().Text(), "handler failed");
}

// A transport exception keeps its kind and id instead of being relabelled as a protocol exception;
// a plain error becomes an unknown-type protocol exception that still answers IsEndOfStream.
TEST(Exceptions, ProtocolConversionKeepsTransportExceptions) {
  Error t = NewTTransportException(NOT_OPEN, "Connection not open");
  Error p = NewTProtocolException(t);
  EXPECT_EQ(p.Kind(), TExceptionType::kTransport);
  EXPECT_EQ(p.TypeId(), NOT_OPEN);
  Error fromPlain = NewTProtocolException(EndOfStream());
  EXPECT_EQ(fromPlain.Kind(), TExceptionType::kProtocol);
  EXPECT_EQ(fromPlain.TypeId(), UNKNOWN_PROTOCOL_EXCEPTION);
  EXPECT_EQ(fromPlain.Text(), "EOF");
  EXPECT_TRUE(IsEndOfStream(fromPlain));
  EXPECT_FALSE(NewTProtocolException(Error()));
  // An application exception is not a protocol exception: it gets wrapped.
  Error app = NewTProtocolException(NewTApplicationException(1, ""));
  EXPECT_EQ(app.Kind(), TExceptionType::kProtocol);
  // The application exception's built-in text carries over into the protocol exception wrapping
  // it.
  EXPECT_EQ(app.Text(), "unknown method");
  // Malformed base64 input, also inside another error, is invalid data.
  for (const Error& in : {CorruptBase64InputError(7),
                          Error(TExceptionType::kPlain, 0, "decode: bad", CorruptBase64InputError(7))}) {
    // Both the bare base64 error and a plain error holding it map to INVALID_DATA with the outer
    // text unchanged, so the classification searches the cause chain.
    Error b = NewTProtocolException(in);
    EXPECT_EQ(b.Kind(), TExceptionType::kProtocol) << in.Text();
    EXPECT_EQ(b.TypeId(), INVALID_DATA) << in.Text();
    EXPECT_EQ(b.Text(), in.Text());
  }
  // The message carries the byte offset that was passed in, 7 here.
  EXPECT_EQ(CorruptBase64InputError(7).Text(), "illegal base64 data at input byte 7");
}

// The transport type id is chosen by the nature of the input: a timeout condition or an exceeded
// deadline gives TIMED_OUT, end of stream gives END_OF_FILE, anything else
// UNKNOWN_TRANSPORT_EXCEPTION; the text is always kept.
TEST(Exceptions, TransportFromErrorClassifies) {
  struct Case {
    Error in;
    int32_t type_id;
  } cases[] = {
      {Error::WithCondition(Error::kTimeout, "read: i/o timeout"), TIMED_OUT},
      {EndOfStream(), END_OF_FILE},
      {Error("connection reset by peer"), UNKNOWN_TRANSPORT_EXCEPTION},
      {DeadlineExceeded(), TIMED_OUT},
  };
  for (const auto& c : cases) {
    Error t = NewTTransportExceptionFromError(c.in);
    EXPECT_EQ(t.Kind(), TExceptionType::kTransport) << c.in.Text();
    EXPECT_EQ(t.TypeId(), c.type_id) << c.in.Text();
    EXPECT_EQ(t.Text(), c.in.Text());
  }
  // An existing transport exception keeps its own id, and a success value stays success rather
  // than becoming an exception.
  Error already = NewTTransportException(ALREADY_OPEN, "x");
  EXPECT_EQ(NewTTransportExceptionFromError(already).TypeId(), ALREADY_OPEN);
  EXPECT_FALSE(NewTTransportExceptionFromError(Error()));
}

TEST(Exceptions, TimeoutTestFollowsTheChain) {
  // A transport exception counts as a timeout only when its type id is TIMED_OUT.
  EXPECT_TRUE(isTimeoutError(NewTTransportException(TIMED_OUT, "t")));
  EXPECT_FALSE(isTimeoutError(NewTTransportException(END_OF_FILE, "t")));
  // A protocol exception of type id 3 (size limit) is not a timeout.
  EXPECT_FALSE(isTimeoutError(NewTProtocolExceptionWithType(3, Error("big"))));
  // Chain: prefix, then protocol exception, then a plain error with the kTimeout condition;
  // isTimeoutError finds the condition at the bottom.
  Error deep = PrependError("a: ", NewTProtocolException(Error::WithCondition(Error::kTimeout, "slow")));
  EXPECT_TRUE(isTimeoutError(deep));
  EXPECT_FALSE(isTimeoutError(Error("x")));
}

// The abandon error is a cancellation whose cause is the generic "context canceled" error; it
// stays recognisable after WrapTException, but the generic Canceled() is not an abandonment.
TEST(Exceptions, AbandonCountsAsCancellation) {
  Error a = AbandonRequestError();
  EXPECT_EQ(a.Text(), "request abandoned");
  EXPECT_TRUE(IsCanceled(a));
  EXPECT_TRUE(IsAbandonRequest(a));
  EXPECT_EQ(a.Cause().Text(), "context canceled");
  EXPECT_TRUE(IsAbandonRequest(WrapTException(a)));
  EXPECT_FALSE(IsAbandonRequest(Canceled()));
}

TEST(Context, CancelCarriesItsCauseToDerivedContexts) {
  Context root;
  Context child(&root);
  EXPECT_FALSE(child.Err());
  EXPECT_FALSE(child.Deadline());
  // Cancelling the root reaches the child: Err reports the generic cancellation, while Cause holds
  // the error given to the first Cancel.
  root.Cancel(AbandonRequestError());
  // A later Cancel does not replace the recorded cause.
  root.Cancel(Error("second cancel is ignored"));
  EXPECT_EQ(child.Err().Text(), "context canceled");
  EXPECT_TRUE(IsAbandonRequest(child.Cause()));
  EXPECT_TRUE(IsCanceled(child.Err()));
}

TEST(Context, DeadlineAndValues) {
  Context root;
  int conn = 7;
  root.SetValue(&conn, &conn);
  // A deadline already in the past makes the call context expired at once, and its Err counts as a
  // timeout; the parent root is not affected.
  Context call(&root, Context::Clock::now() - std::chrono::milliseconds(1));
  EXPECT_TRUE(call.Deadline().has_value());
  EXPECT_TRUE(isTimeoutError(call.Err()));
  EXPECT_FALSE(root.Err());
  // Values are looked up by key through the parent; a key that was never set gives nullptr.
  EXPECT_EQ(call.Value(&conn), &conn);
  EXPECT_EQ(call.Value(&root), nullptr);
}

TEST(Context, CancelFromAnotherThread) {
  Context ctx;
  std::thread t([&] { ctx.Cancel(AbandonRequestError()); });
  // Joining before reading Cause makes sure the cancel in the other thread has finished.
  t.join();
  EXPECT_TRUE(IsAbandonRequest(ctx.Cause()));
}

}  // namespace
}  // namespace thrift
