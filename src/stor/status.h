// The storage engine's one status type: success, or a failure of a kind with
// a message. The metadata stores, the data files, the committer, compaction and
// export all answer one; the hook slots translate it into the business error
// table and log its cause, in one place (service.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace thrift {
class Error;
}  // namespace thrift

namespace stor {

class Status {
 public:
  enum class Code : uint8_t {
    kOk = 0,
    kNotFound,         // the path, content, key or file is not stored
    kExists,           // already there: the path holds these bytes, a file name is taken
    kTargetExists,     // a rename's new path is stored
    kInvalidArgument,  // the caller's arguments are unusable
    kTooLarge,         // the content can never fit a data file
    kBusy,             // the data file is in use (current, prepared, written or compacted)
    kStopped,          // the engine is not serving
    kNoRoom,           // a record found no room in a data file
    kNoDataFile,       // no data file could be made or recorded as current
    kAborted,          // the operation could not be done and changed nothing
    kConflict,         // two records would share one key (a fingerprint collision)
    kCorruption,       // stored bytes or records are damaged
    kMissing,          // a record names a content record or data file that is not there
    kIOError,          // the metadata store or the file system failed
    kRefused,          // an answer found no room in its budgets; nothing was decoded
  };

  Status() noexcept = default;  // success
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status OK() { return {}; }
  static Status NotFound(std::string m) { return {Code::kNotFound, std::move(m)}; }
  static Status Exists(std::string m) { return {Code::kExists, std::move(m)}; }
  static Status TargetExists(std::string m) { return {Code::kTargetExists, std::move(m)}; }
  static Status InvalidArgument(std::string m) { return {Code::kInvalidArgument, std::move(m)}; }
  static Status TooLarge(std::string m) { return {Code::kTooLarge, std::move(m)}; }
  static Status Busy(std::string m) { return {Code::kBusy, std::move(m)}; }
  static Status Stopped(std::string m = "the storage engine is not serving") { return {Code::kStopped, std::move(m)}; }
  static Status NoRoom(std::string m) { return {Code::kNoRoom, std::move(m)}; }
  static Status NoDataFile(std::string m) { return {Code::kNoDataFile, std::move(m)}; }
  static Status Aborted(std::string m) { return {Code::kAborted, std::move(m)}; }
  static Status Conflict(std::string m) { return {Code::kConflict, std::move(m)}; }
  static Status Corruption(std::string m) { return {Code::kCorruption, std::move(m)}; }
  static Status Missing(std::string m) { return {Code::kMissing, std::move(m)}; }
  static Status IOError(std::string m) { return {Code::kIOError, std::move(m)}; }
  static Status Refused(std::string m) { return {Code::kRefused, std::move(m)}; }
  // An I/O error from a library error value, its text after `context`.
  static Status IOError(std::string_view context, const thrift::Error& err);
  // An I/O error from errno, after `context`.
  static Status FromErrno(std::string_view context, int err);

  bool ok() const noexcept { return code_ == Code::kOk; }
  // True for a failure, as for every error value of the project: `if (s) return s;`.
  explicit operator bool() const noexcept { return code_ != Code::kOk; }
  Code code() const noexcept { return code_; }
  bool IsNotFound() const noexcept { return code_ == Code::kNotFound; }
  const std::string& message() const noexcept { return message_; }
  // "<kind>: <message>", or "ok".
  std::string ToString() const;

 private:
  Code code_ = Code::kOk;
  std::string message_;
};

// A value and the status that came with it; the value is meaningful only when
// the status is ok.
template <class T>
struct Result {
  T value{};
  Status status;
};

}  // namespace stor
