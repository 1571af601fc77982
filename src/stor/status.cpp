// Status texts and conversions.
#include "stor/status.h"

#include <cstring>

#include "tavrin/thrift/error.h"

namespace stor {

namespace {
// Gives the kind text that ToString puts before the message. The switch names every enumerator, so
// "unknown" is reached only for a Code value cast from a number outside the enum.
const char* kindOf(Status::Code c) {
  switch (c) {
    case Status::Code::kOk: return "ok";
    case Status::Code::kNotFound: return "not found";
    case Status::Code::kExists: return "exists";
    case Status::Code::kTargetExists: return "target exists";
    case Status::Code::kInvalidArgument: return "invalid argument";
    case Status::Code::kTooLarge: return "too large";
    case Status::Code::kBusy: return "busy";
    case Status::Code::kStopped: return "stopped";
    case Status::Code::kNoRoom: return "no room";
    case Status::Code::kNoDataFile: return "no data file";
    case Status::Code::kAborted: return "aborted";
    case Status::Code::kConflict: return "conflict";
    case Status::Code::kCorruption: return "corruption";
    case Status::Code::kMissing: return "missing";
    case Status::Code::kIOError: return "I/O error";
    case Status::Code::kRefused: return "refused";
  }
  return "unknown";
}
}  // namespace

// The message is the context, then ": ", then the library error's text. For a context of "open
// index", ToString gives "I/O error: open index: " followed by that text.
Status Status::IOError(std::string_view context, const thrift::Error& err) {
  return {Code::kIOError, std::string(context) + ": " + err.Text()};
}

// Whatever errno value is passed, the kind is kIOError; only the message text, from strerror,
// changes.
Status Status::FromErrno(std::string_view context, int err) {
  return {Code::kIOError, std::string(context) + ": " + std::strerror(err)};
}

// A success gives "ok" even if a message was set with it. NotFound("") gives "not found", and
// NotFound("a/b") gives "not found: a/b".
std::string Status::ToString() const {
  if (ok()) return "ok";
  std::string s = kindOf(code_);
  if (!message_.empty()) s.append(": ").append(message_);
  return s;
}

}  // namespace stor
