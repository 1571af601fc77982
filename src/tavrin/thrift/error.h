// Error values shared by the whole project: a text, a kind and a type id, and an
// optional cause. A default-constructed Error means success; errors are returned,
// never thrown across a module boundary. This header also holds the runtime's
// exception families (transport, protocol, application) and their conversions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace thrift {

// The kind of a runtime error. kPlain marks an ordinary error that is not a
// Thrift exception; the other values are the Thrift exception kinds.
enum class TExceptionType : int8_t {
  kPlain = -1,
  kUnknown = 0,
  kCompiled = 1,
  kApplication = 2,
  kProtocol = 3,
  kTransport = 4,
};

// Type ids of transport exceptions.
inline constexpr int32_t UNKNOWN_TRANSPORT_EXCEPTION = 0;
inline constexpr int32_t NOT_OPEN = 1;
inline constexpr int32_t ALREADY_OPEN = 2;
inline constexpr int32_t TIMED_OUT = 3;
inline constexpr int32_t END_OF_FILE = 4;

// Type ids of protocol exceptions.
inline constexpr int32_t UNKNOWN_PROTOCOL_EXCEPTION = 0;
inline constexpr int32_t INVALID_DATA = 1;
inline constexpr int32_t NEGATIVE_SIZE = 2;
inline constexpr int32_t SIZE_LIMIT = 3;
inline constexpr int32_t BAD_VERSION = 4;
inline constexpr int32_t NOT_IMPLEMENTED = 5;
inline constexpr int32_t DEPTH_LIMIT = 6;

// Type ids of application exceptions.
inline constexpr int32_t UNKNOWN_APPLICATION_EXCEPTION = 0;
inline constexpr int32_t UNKNOWN_METHOD = 1;
inline constexpr int32_t INVALID_MESSAGE_TYPE_EXCEPTION = 2;
inline constexpr int32_t WRONG_METHOD_NAME = 3;
inline constexpr int32_t BAD_SEQUENCE_ID = 4;
inline constexpr int32_t MISSING_RESULT = 5;
inline constexpr int32_t INTERNAL_ERROR = 6;
inline constexpr int32_t PROTOCOL_ERROR = 7;
inline constexpr int32_t INVALID_TRANSFORM = 8;
inline constexpr int32_t INVALID_PROTOCOL = 9;
inline constexpr int32_t UNSUPPORTED_CLIENT_TYPE = 10;
inline constexpr int32_t VALIDATION_FAILED = 11;

class Error {
 public:
  // Conditions an error can stand for; the Is* tests below look for them along
  // the whole cause chain.
  enum Condition : uint8_t {
    kEndOfStream = 1,  // the stream ended
    kTimeout = 2,      // a deadline passed
    kCanceled = 4,     // the call context was cancelled
    kAbandoned = 8,    // the request was abandoned (also a cancellation)
    kMalformedBase64 = 16,  // base64 input that does not decode
  };

  Error() noexcept = default;  // success
  // A plain error with this text.
  explicit Error(std::string text);
  // An error of a chosen kind and type id, optionally around a cause.
  Error(TExceptionType kind, int32_t type_id, std::string text, Error cause = Error());

  // A plain error that stands for a condition, optionally around a cause.
  static Error WithCondition(Condition condition, std::string text, Error cause = Error());
  // An error of a chosen kind around another error (not itself a transport,
  // protocol or application exception, even when it carries one of those kinds).
  static Error Wrapped(TExceptionType kind, std::string text, Error cause);

  bool ok() const noexcept { return rep_ == nullptr; }
  // True when this is a failure, so that `if (err) return err;` reads naturally.
  explicit operator bool() const noexcept { return rep_ != nullptr; }

  // The text; empty for success.
  const std::string& Text() const noexcept;
  TExceptionType Kind() const noexcept { return rep_ ? rep_->kind : TExceptionType::kPlain; }
  int32_t TypeId() const noexcept { return rep_ ? rep_->type_id : 0; }
  // The error this one wraps; success when there is none.
  Error Cause() const noexcept { return rep_ ? Error(rep_->cause) : Error(); }
  bool IsTException() const noexcept { return rep_ && rep_->kind != TExceptionType::kPlain; }
  // True for an error made by Wrapped.
  bool IsWrapped() const noexcept { return rep_ && (rep_->flags & kWrappedFlag); }

  // True when this error or one it wraps stands for the condition.
  bool Has(Condition condition) const noexcept;
  // True when this error or one it wraps is a (not wrapped) exception of this kind.
  bool HasException(TExceptionType kind) const noexcept;
  // The first error of the chain, this one included, that is a (not wrapped)
  // exception of this kind; success when there is none.
  Error FindException(TExceptionType kind) const noexcept;

 private:
  static constexpr uint8_t kWrappedFlag = 0x80;
  struct Rep {
    std::string text;
    TExceptionType kind;
    int32_t type_id;
    uint8_t flags;  // Condition bits and kWrappedFlag
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}
  Error(TExceptionType kind, int32_t type_id, uint8_t flags, std::string text, Error cause);

  std::shared_ptr<const Rep> rep_;  // null means success; immutable once made
};

// A value and the error that came with it.
template <class T>
struct Result {
  T value{};
  Error err;
};

// The end of a stream ("EOF").
Error EndOfStream();
// The cancellation of a call context ("context canceled").
Error Canceled();
// A passed context deadline ("context deadline exceeded"); it is a timeout.
Error DeadlineExceeded();
// The abandon-request error ("request abandoned"); it wraps Canceled(), so it also
// counts as a cancellation.
Error AbandonRequestError();
// Base64 input that does not decode ("illegal base64 data at input byte <offset>").
Error CorruptBase64InputError(int64_t offset);

inline bool IsEndOfStream(const Error& err) noexcept { return err.Has(Error::kEndOfStream); }
inline bool IsCanceled(const Error& err) noexcept { return err.Has(Error::kCanceled); }
inline bool IsAbandonRequest(const Error& err) noexcept { return err.Has(Error::kAbandoned); }
// True when the error or one it wraps is a timeout: a transport exception of
// type id TIMED_OUT or an error that stands for a passed deadline.
bool isTimeoutError(const Error& err) noexcept;

// A transport exception whose cause is a plain error of the text.
Error NewTTransportException(int32_t type_id, std::string text);
// Success stays success; a transport exception stays as it is; any other error
// becomes a transport exception around it: TIMED_OUT for a timeout, END_OF_FILE
// for the end of the stream, else UNKNOWN_TRANSPORT_EXCEPTION.
Error NewTTransportExceptionFromError(Error err);

// A protocol exception of the type id around the error (success stays success).
Error NewTProtocolExceptionWithType(int32_t type_id, Error err);
namespace detail {
Error MakeProtocolException(Error err);
}  // namespace detail
// Success stays success; protocol and transport exceptions stay as they are; any
// other error becomes a protocol exception around it: of type id INVALID_DATA
// when it is or wraps malformed base64 input, else of type id 0.
inline Error NewTProtocolException(Error err) {
  if (!err) return err;
  if (!err.IsWrapped() &&
      (err.Kind() == TExceptionType::kProtocol || err.Kind() == TExceptionType::kTransport)) {
    return err;
  }
  return detail::MakeProtocolException(std::move(err));
}

// An application exception; an empty text takes the type's default text.
Error NewTApplicationException(int32_t type_id, std::string text);
// The default text of an application exception type ("" outside the table).
std::string_view ApplicationExceptionDefaultText(int32_t type_id) noexcept;

// Says where a failure happened: the prefix goes before the error's text, and
// the kind (and for transport and protocol exceptions the type id) is kept.
Error PrependError(std::string_view prefix, const Error& err);
// Success stays success; an exception stays as it is; a plain error becomes an
// exception of kind kUnknown with the same text around it.
Error WrapTException(Error err);

}  // namespace thrift
