// Error values shared by the whole project: a text, a kind and a type id, and an
// optional cause. A default-constructed Error means success; errors are returned,
// never thrown across a module boundary.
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

class Error {
 public:
  Error() noexcept = default;  // success
  // A plain error with this text.
  explicit Error(std::string text);
  // An error of a chosen kind and type id, optionally around a cause.
  Error(TExceptionType kind, int32_t type_id, std::string text, Error cause = Error());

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

 private:
  struct Rep {
    std::string text;
    TExceptionType kind;
    int32_t type_id;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;  // null means success; immutable once made
};

// A value and the error that came with it.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace thrift
