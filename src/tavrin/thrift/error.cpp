// Error values shared by the whole project, and the runtime's exception families.
#include "tavrin/thrift/error.h"

#include <array>

namespace thrift {

namespace {

// Text() returns a reference, so an empty Error needs this long-lived empty string.
const std::string kEmpty;

// Indexed by application exception type id; ids outside 0 to 11 have no default text.
constexpr std::array<std::string_view, 12> kApplicationTexts = {
    "unknown application exception",
    "unknown method",
    "invalid message type",
    "wrong method name",
    "bad sequence ID",
    "missing result",
    "unknown internal error",
    "unknown protocol error",
    "Invalid transform",
    "Invalid protocol",
    "Unsupported client type",
    "validation failed",
};

}  // namespace

Error::Error(std::string text)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), TExceptionType::kPlain, 0, 0, nullptr})) {}

Error::Error(TExceptionType kind, int32_t type_id, std::string text, Error cause)
    : Error(kind, type_id, 0, std::move(text), std::move(cause)) {}

// The cause's shared representation is moved in, forming the chain that Has, FindException and
// Cause walk.
Error::Error(TExceptionType kind, int32_t type_id, uint8_t flags, std::string text, Error cause)
    : rep_(std::make_shared<const Rep>(
          Rep{std::move(text), kind, type_id, flags, std::move(cause.rep_)})) {}

Error Error::WithCondition(Condition condition, std::string text, Error cause) {
  // Conditions ride in the flags byte of a plain error, so Has can find them anywhere in a chain.
  return Error(TExceptionType::kPlain, 0, condition, std::move(text), std::move(cause));
}

Error Error::Wrapped(TExceptionType kind, std::string text, Error cause) {
  // kWrappedFlag gives the result a kind without letting it count as that exception: FindException
  // skips it.
  return Error(kind, 0, kWrappedFlag, std::move(text), std::move(cause));
}

const std::string& Error::Text() const noexcept { return rep_ ? rep_->text : kEmpty; }

bool Error::Has(Condition condition) const noexcept {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->flags & condition) return true;
  }
  return false;
}

bool Error::HasException(TExceptionType kind) const noexcept {
  return static_cast<bool>(FindException(kind));
}

Error Error::FindException(TExceptionType kind) const noexcept {
  // Returns the first unwrapped link of the kind; a protocol exception caused by a transport
  // exception yields the transport link for kTransport.
  for (const std::shared_ptr<const Rep>* r = &rep_; *r; r = &(*r)->cause) {
    if ((*r)->kind == kind && !((*r)->flags & kWrappedFlag)) return Error(*r);
  }
  return Error();
}

// The shared condition errors are never destroyed: threads that outlive main
// (detached connection threads) may still copy them while the process exits.
Error EndOfStream() {
  static const Error& eof = *new Error(Error::WithCondition(Error::kEndOfStream, "EOF"));
  return eof;
}

Error Canceled() {
  static const Error& canceled = *new Error(Error::WithCondition(Error::kCanceled, "context canceled"));
  return canceled;
}

Error DeadlineExceeded() {
  static const Error& exceeded =
      *new Error(Error::WithCondition(Error::kTimeout, "context deadline exceeded"));
  return exceeded;
}

Error AbandonRequestError() {
  static const Error& abandoned =
      *new Error(Error::WithCondition(Error::kAbandoned, "request abandoned", Canceled()));
  return abandoned;
}

Error CorruptBase64InputError(int64_t offset) {
  return Error::WithCondition(Error::kMalformedBase64, "illegal base64 data at input byte " + std::to_string(offset));
}

bool isTimeoutError(const Error& err) noexcept {
  // Matches the timeout condition anywhere in the chain, or an unwrapped transport exception of
  // type TIMED_OUT.
  if (err.Has(Error::kTimeout)) return true;
  for (Error e = err; e; e = e.Cause()) {
    if (e.Kind() == TExceptionType::kTransport && !e.IsWrapped() && e.TypeId() == TIMED_OUT) {
      return true;
    }
  }
  return false;
}

Error NewTTransportException(int32_t type_id, std::string text) {
  // The text also becomes a plain cause, so a transport exception always has a link below it.
  Error cause(text);
  return Error(TExceptionType::kTransport, type_id, std::move(text), std::move(cause));
}

Error NewTTransportExceptionFromError(Error err) {
  if (!err) return err;
  // An unwrapped transport exception is returned unchanged; anything else is wrapped with a type
  // chosen from its chain: timeouts become TIMED_OUT, end of stream END_OF_FILE, the rest
  // UNKNOWN_TRANSPORT_EXCEPTION.
  if (err.Kind() == TExceptionType::kTransport && !err.IsWrapped()) return err;
  int32_t type_id = UNKNOWN_TRANSPORT_EXCEPTION;
  if (isTimeoutError(err)) {
    type_id = TIMED_OUT;
  } else if (IsEndOfStream(err)) {
    type_id = END_OF_FILE;
  }
  std::string text = err.Text();
  return Error(TExceptionType::kTransport, type_id, std::move(text), std::move(err));
}

Error NewTProtocolExceptionWithType(int32_t type_id, Error err) {
  // An empty error stays empty, so callers can pass a read's result straight through.
  if (!err) return err;
  std::string text = err.Text();
  return Error(TExceptionType::kProtocol, type_id, std::move(text), std::move(err));
}

namespace detail {
Error MakeProtocolException(Error err) {
  // Malformed base64 anywhere in the chain gives INVALID_DATA; anything else is an unknown
  // protocol error.
  const int32_t type_id = err.Has(Error::kMalformedBase64) ? INVALID_DATA : UNKNOWN_PROTOCOL_EXCEPTION;
  return NewTProtocolExceptionWithType(type_id, std::move(err));
}
}  // namespace detail

std::string_view ApplicationExceptionDefaultText(int32_t type_id) noexcept {
  if (type_id < 0 || static_cast<size_t>(type_id) >= kApplicationTexts.size()) return {};
  return kApplicationTexts[static_cast<size_t>(type_id)];
}

Error NewTApplicationException(int32_t type_id, std::string text) {
  // An empty text takes the default for the id, e.g. 1 gives "unknown method".
  if (text.empty()) text = std::string(ApplicationExceptionDefaultText(type_id));
  return Error(TExceptionType::kApplication, type_id, std::move(text));
}

// Example: prefixing "read: " to an unwrapped protocol exception keeps its kind and type id; when
// the first exception in the chain is an application one, the result is a new application
// exception with that id.
Error PrependError(std::string_view prefix, const Error& err) {
  std::string text;
  text.reserve(prefix.size() + err.Text().size());
  text.append(prefix).append(err.Text());
  // The first exception along the chain decides the kind of the result.
  Error first;
  for (Error e = err; e; e = e.Cause()) {
    if (e.IsTException()) {
      first = e;
      break;
    }
  }
  if (!first) return Error(std::move(text));
  const bool self_is_exception = !err.IsWrapped();
  switch (first.Kind()) {
    case TExceptionType::kTransport:
    case TExceptionType::kProtocol:
      // Transport and protocol errors keep their type id only when the error itself is that
      // exception; otherwise they fall through to a wrapped result.
      if (self_is_exception && err.Kind() == first.Kind()) {
        return Error(err.Kind(), err.TypeId(), std::move(text), err);
      }
      break;
    case TExceptionType::kApplication:
      if (Error app = err.FindException(TExceptionType::kApplication)) {
        return NewTApplicationException(app.TypeId(), std::move(text));
      }
      break;
    default:
      break;
  }
  // The wrapped result reports the first exception's kind but, being flagged as wrapped, is
  // skipped by FindException; the original error stays as its cause.
  return Error::Wrapped(first.Kind(), std::move(text), err);
}

Error WrapTException(Error err) {
  // Empty errors and exceptions pass through; anything else is wrapped with kind kUnknown, keeping
  // its text.
  if (!err || err.IsTException()) return err;
  std::string text = err.Text();
  return Error::Wrapped(TExceptionType::kUnknown, std::move(text), std::move(err));
}

}  // namespace thrift
