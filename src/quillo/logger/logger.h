// The levelled logger. A Logging filters messages by level, lays each one out
// as a line (date, time, source position, level prefix, or a template) and
// writes the line to standard output and, once a file is set up, to a log file
// that rolls by size or by time.
//
// Using it:
//
//   logger::Info("listening on", addr);          // the library's default logger
//   logger::Errorf("open %s: %s", path, err);    // printf-style variant
//   logger::Default().SetLevel(logger::OFF);     // the default logger itself
//
//   auto log = logger::NewLogger();               // a logger of one's own
//   log->SetFormat(logger::FORMAT_DATE | logger::FORMAT_TIME);
//   log->SetLevel(logger::INFO);
//   if (auto err = log->SetRollingFile(dir, "kiv.log", 100, logger::MB)) ...
//   log->Info("started", 3, "services");          // "started3services" spacing: see below
//
// Arguments of the plain level calls are rendered in their default text form
// and joined with one space between two neighbours only when neither of them
// is text ("a","b" -> "ab"; 1,2 -> "1 2"; "n=",1 -> "n=1"). The ...f calls
// take a printf-style format. Any type fmt can format may be logged, and
// thrift::Error (its text). The caller's source position is taken where the
// level call is written (std::source_location).
//
// A message below the logger's level returns at once: nothing is formatted
// or allocated. FATAL only labels a line; nothing here ends the process.
// Failures of the log file never reach the caller: they are reported as
// ERROR lines on standard output; while the file cannot be opened the logger
// keeps writing to standard output and tries the file again later.
//
// Loggers given the same file path share one file sink (one open file, one
// size count, one roll), so a roll by one never leaves another writing into
// the backup. The latest set-up of a path gives the rolling settings of all
// its loggers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>

#include "quillo/logger/arg.h"
#include "tavrin/thrift/error.h"

namespace logger {

// Levels, in rising order. A message is written when its level is at or above
// the logger's level; messages carry DEBUG to FATAL.
enum LEVELTYPE : uint8_t { ALL = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, FATAL = 5, OFF = 6 };

// Layout flags.
using FORMAT = uint64_t;
inline constexpr FORMAT FORMAT_DATE = 0x001;          // 2024/05/06
inline constexpr FORMAT FORMAT_TIME = 0x002;          // 07:08:09
inline constexpr FORMAT FORMAT_MICROSECONDS = 0x004;  // 07:08:09.123456 (turns the time on)
inline constexpr FORMAT FORMAT_LONGFILENAME = 0x008;  // source file, full path as compiled
inline constexpr FORMAT FORMAT_SHORTFILENAME = 0x010; // source file, base name
inline constexpr FORMAT FORMAT_LEVELFLAG = 0x020;     // "[INFO]" before everything
inline constexpr FORMAT FORMAT_NULL = 0x040;          // exactly this: the bare message
inline constexpr FORMAT FORMAT_FUNC = 0x080;          // function name in the source position
inline constexpr FORMAT FORMAT_RELATIVEFILENAME = 0x100;  // source file relative to the working dir
// A new logger's layout: level prefix, date, time, short file name.
inline constexpr FORMAT FORMAT_DEFAULT = 0x33;

// Bytes per size unit of a rolling file.
using UNIT = int64_t;
inline constexpr UNIT KB = int64_t{1} << 10;
inline constexpr UNIT MB = int64_t{1} << 20;
inline constexpr UNIT GB = int64_t{1} << 30;

// How a file rolls: by time (a new hour, day or month) or by size.
enum CUTMODE : uint8_t { TIMEMODE = 1, SIZEMODE = 2 };
enum MODE_TIME : uint8_t { MODE_HOUR = 1, MODE_DAY = 2, MODE_MONTH = 3 };

// Replaces a logger's flags and template for the messages of one level.
struct LevelOption {
  FORMAT Format = FORMAT_DEFAULT;
  std::string Formatter;  // empty: the flag layout
};

// Hooks over the line layout; each is optional.
struct AttrFormat {
  // Replaces the level prefix.
  std::function<std::string(LEVELTYPE)> SetLevelFmt;
  // Replaces the date, the time and the microseconds texts.
  std::function<std::tuple<std::string, std::string, std::string>()> SetTimeFmt;
  // Replaces the whole finished line.
  std::function<std::string(LEVELTYPE, std::string_view)> SetBodyFmt;
};

// What a custom handler sees of a message. Format is set for printf-style calls.
struct LogContext {
  LEVELTYPE Level;
  std::span<const Arg> Args;
  std::optional<std::string_view> Format;
};
// Answers false to drop the message (nothing is written anywhere).
using CustomHandler = std::function<bool(const LogContext&)>;

class FileSink;  // the log file behind one path, shared by its loggers

class Logging {
 public:
  // Level ALL, layout FORMAT_DEFAULT, console on, no file.
  Logging();
  ~Logging();
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

  // ---- messages ----
  template <class... A>
  Logging& Debug(Lead first, const A&... rest) { return Print(DEBUG, first, rest...); }
  template <class... A>
  Logging& Info(Lead first, const A&... rest) { return Print(INFO, first, rest...); }
  template <class... A>
  Logging& Warn(Lead first, const A&... rest) { return Print(WARN, first, rest...); }
  template <class... A>
  Logging& Error(Lead first, const A&... rest) { return Print(ERROR, first, rest...); }
  template <class... A>
  Logging& Fatal(Lead first, const A&... rest) { return Print(FATAL, first, rest...); }

  template <class... A>
  Logging& Debugf(Format f, const A&... args) { return Printf(DEBUG, f, args...); }
  template <class... A>
  Logging& Infof(Format f, const A&... args) { return Printf(INFO, f, args...); }
  template <class... A>
  Logging& Warnf(Format f, const A&... args) { return Printf(WARN, f, args...); }
  template <class... A>
  Logging& Errorf(Format f, const A&... args) { return Printf(ERROR, f, args...); }
  template <class... A>
  Logging& Fatalf(Format f, const A&... args) { return Printf(FATAL, f, args...); }

  // True when a message of this level would be written.
  bool Enabled(LEVELTYPE level) const noexcept { return level >= level_.load(std::memory_order_relaxed); }

  // The single entry of every message; wrappers that take their own caller's
  // std::source_location build the Message themselves. call_depth moves the
  // reported position that many frames further out (see SetCallDepth). A
  // failure while the line is built (a hook or an argument's formatter that
  // throws, memory running out) drops that line with a note on standard
  // output; it never reaches the caller.
  Logging& println(LEVELTYPE level, const Message& msg, int call_depth = 0) noexcept;

  // Raw bytes to the log file only (no layout, no console), with the roll
  // check. "no log file found" when no file is open.
  thrift::Result<size_t> Write(std::string_view bytes);

  // ---- settings ----
  void SetLevel(LEVELTYPE level) noexcept { level_.store(level, std::memory_order_relaxed); }
  LEVELTYPE Level() const noexcept { return level_.load(std::memory_order_relaxed); }
  void SetFormat(FORMAT flags) noexcept { format_.store(flags, std::memory_order_relaxed); }
  FORMAT GetFormat() const noexcept { return format_.load(std::memory_order_relaxed); }
  // Also write every line to standard output (on for a new logger).
  void SetConsole(bool on) noexcept { console_.store(on, std::memory_order_relaxed); }
  // A layout template with the placeholders {level}, {time}, {file} and
  // {message}; empty returns to the flag layout. No newline is added.
  void SetFormatter(std::string formatter);
  void SetLevelOption(LEVELTYPE level, std::optional<LevelOption> option);
  void SetAttrFormat(std::optional<AttrFormat> attr);
  void SetCustomHandler(CustomHandler handler);
  // Reports the source position `depth` frames further out than the caller
  // of the level call (for code that logs on behalf of its own caller).
  // Needs debug information; without it the caller's position is kept.
  void SetCallDepth(int depth);
  // Messages at or above `level` carry the whole call stack in their source
  // part (frames joined by '#'); 0 turns it off.
  void SetStacktrace(LEVELTYPE level);

  // ---- the log file ----
  // Size rolling: the file rolls before the first write that finds it holding
  // size * unit bytes or more, to <stem>_<N><ext> in the same directory (N one
  // more than the count of existing backups, skipping names taken). kept > 0
  // deletes the oldest backups beyond that count; 0 keeps them all. An empty
  // directory means the working directory. A size or unit below 1, or a limit
  // past the 64-bit range, is refused.
  thrift::Error SetRollingFile(const std::string& dir, const std::string& name, int64_t size, UNIT unit);
  thrift::Error SetRollingFileLoop(const std::string& dir, const std::string& name, int64_t size,
                                   UNIT unit, int kept);
  // Time rolling: the file rolls before the first write of a new hour, day or
  // month, to <stem>_<YYYYMMDD[HH]|YYYYMM><ext> (with _<N> when taken).
  thrift::Error SetRollingDaily(const std::string& dir, const std::string& name);
  thrift::Error SetRollingByTime(const std::string& dir, const std::string& name, MODE_TIME mode,
                                 int kept = 0);
  // Compress backups with gzip (<backup>.gz). Takes effect at the next set-up.
  void SetGzip(bool on);
  // How soon a log file that could not be opened is tried again.
  void SetRetryInterval(std::chrono::milliseconds interval);

  // The error of the last failed file opening; success once a file is open.
  thrift::Error Err() const;
  // True while a log file is open.
  bool HasFile() const;
  // Returns when every line written so far is in the file.
  void Flush();
  // Waits for the compression and pruning of backups started so far.
  void WaitBackground();

 private:
  struct Config;

  template <class... A>
  Logging& Print(LEVELTYPE level, const Lead& first, const A&... rest) {
    if (!Enabled(level)) return *this;
    const Arg args[] = {static_cast<const Arg&>(first), Arg(rest)...};
    return println(level, Message{args, nullptr, nullptr, first.loc});
  }
  template <class... A>
  Logging& Printf(LEVELTYPE level, const Format& f, const A&... args) {
    if (!Enabled(level)) return *this;
    const std::array<Arg, sizeof...(A)> list{Arg(args)...};
    auto store = fmt::make_printf_args(detail::PrintfValue(args)...);
    const fmt::printf_args pargs(store);
    return println(level, Message{list, &f.text, &pargs, f.loc});
  }

  void Emit(LEVELTYPE level, const Message& msg, int call_depth);
  thrift::Error SetUp(const std::string& dir, const std::string& name, CUTMODE cut, int64_t size,
                      UNIT unit, MODE_TIME mode, int kept);
  std::shared_ptr<const Config> Snapshot() const;
  template <class F>
  void Update(F&& change);

  std::atomic<LEVELTYPE> level_{ALL};
  std::atomic<FORMAT> format_{FORMAT_DEFAULT};
  std::atomic<bool> console_{true};
  std::mutex config_mu_;  // serialises setters; readers take snapshots
  std::atomic<std::shared_ptr<const Config>> config_;
};

// A logger with the defaults above.
std::unique_ptr<Logging> NewLogger();

// ---- the library's default logger ----
// Registers the package: makes the default logger, the frame cache and the
// pools. Safe to call more than once; the default logger also comes into
// being on first use.
void Init();
// The default logger (level ALL, layout FORMAT_DEFAULT, console only, until
// configured). It is never destroyed.
Logging& Default();

void SetLevel(LEVELTYPE level);
void SetFormat(FORMAT flags);

template <class... A>
void Debug(Lead first, const A&... rest) { Default().Debug(first, rest...); }
template <class... A>
void Info(Lead first, const A&... rest) { Default().Info(first, rest...); }
template <class... A>
void Warn(Lead first, const A&... rest) { Default().Warn(first, rest...); }
template <class... A>
void Error(Lead first, const A&... rest) { Default().Error(first, rest...); }
template <class... A>
void Fatal(Lead first, const A&... rest) { Default().Fatal(first, rest...); }
template <class... A>
void Debugf(Format f, const A&... args) { Default().Debugf(f, args...); }
template <class... A>
void Infof(Format f, const A&... args) { Default().Infof(f, args...); }
template <class... A>
void Warnf(Format f, const A&... args) { Default().Warnf(f, args...); }
template <class... A>
void Errorf(Format f, const A&... args) { Default().Errorf(f, args...); }
template <class... A>
void Fatalf(Format f, const A&... args) { Default().Fatalf(f, args...); }

// Returns when every line written so far by any logger is in its file; for
// the process's exit path.
void FlushAll();

// The call stack of the caller, innermost first, one frame per line as
// "file:function:line" (needs debug information for files and lines).
// `skip` leaves out that many more frames.
std::string StackText(int skip = 0);

}  // namespace logger
