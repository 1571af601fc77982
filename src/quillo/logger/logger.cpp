// The logger: level filter, line building, file and console output, and the
// package's default logger.
#include "quillo/logger/logger.h"

#include <filesystem>
#include <limits>

#include "pelkit/buffer/buffer.h"
#include "pelkit/pool/pool.h"
#include "quillo/logger/caller.h"
#include "quillo/logger/file_sink.h"
#include "quillo/logger/layout.h"

namespace logger {

// Each set-up is an immutable snapshot. Writers copy it, change the copy and store it back, so a
// line being built always sees one consistent configuration. level_options is indexed by level -
// DEBUG.
struct Logging::Config {
  std::string formatter;
  std::array<std::optional<LevelOption>, 5> level_options;  // DEBUG .. FATAL
  std::optional<AttrFormat> attr;
  CustomHandler custom;
  int call_depth = 0;
  LEVELTYPE stacktrace = ALL;
  bool gzip = false;
  std::chrono::milliseconds retry{1000};
  std::shared_ptr<FileSink> sink;
  thrift::Error setup_err;  // a set-up refused before any sink was made
};

namespace {

constexpr FORMAT kSourceFlags = FORMAT_LONGFILENAME | FORMAT_SHORTFILENAME | FORMAT_RELATIVEFILENAME;

// The pool is allocated once and never deleted, so it stays usable during static destruction. Its
// lambda empties a stack's frames so a reused stack starts out clean.
pelkit::pool::Pool<callStack>& StackPool() {
  static auto* p = new pelkit::pool::Pool<callStack>(nullptr, [](callStack& s) { s.stack.clear(); });
  return *p;
}

// The line of one message in the flag or template layout (`output`).
void Output(std::string& line, LEVELTYPE level, std::string_view message, const Message& msg,
            int depth, FORMAT flags, std::string_view formatter, LEVELTYPE stack_level,
            const AttrFormat* attr) {
  std::unique_ptr<callStack> frames;
  if (flags & kSourceFlags) {
    frames = StackPool().Get();
    // The whole stack is collected only when a stacktrace threshold above ALL is set and this
    // level reaches it. For example, with the threshold at ERROR, WARN lines get just the call
    // site while ERROR and FATAL lines get the full stack.
    const bool whole = stack_level > ALL && stack_level <= level;
    internal::CollectCallStack(*frames, msg.loc, depth, whole, (flags & FORMAT_FUNC) != 0);
  }
  static const std::vector<callerInfo> kNone;
  internal::FormatMsg(line, flags, formatter, level, message, frames ? frames->stack : kNone, attr,
                      internal::Now());
  // The frames go back to the pool only after FormatMsg has copied their text into the line.
  if (frames) StackPool().Put(frames);
}

// The note on standard output for a line that could not be built; writes only.
void ReportDropped(const char* why) noexcept {
  // ReportDropped writes in three pieces and builds no string, so it adds no allocation while
  // reporting a failure.
  internal::ConsoleWrite("[ERROR]log line dropped: ");
  internal::ConsoleWrite(why);
  internal::ConsoleWrite("\n");
}

}  // namespace

Logging::Logging() : config_(std::make_shared<const Config>()) {}

Logging::~Logging() = default;

std::shared_ptr<const Logging::Config> Logging::Snapshot() const { return config_.load(); }

// config_mu_ serializes writers, so two concurrent changes cannot each copy the same snapshot and
// lose one of the updates.
template <class F>
void Logging::Update(F&& change) {
  std::lock_guard<std::mutex> lk(config_mu_);
  auto next = std::make_shared<Config>(*config_.load());
  change(*next);
  config_.store(std::move(next));
}

// The level filter runs before anything is built. Any exception from building or writing the line
// is reported as a dropped line and never reaches the caller.
Logging& Logging::println(LEVELTYPE level, const Message& msg, int call_depth) noexcept {
  if (!Enabled(level)) return *this;
  try {
    Emit(level, msg, call_depth);
  } catch (const std::exception& e) {
    ReportDropped(e.what());
  } catch (...) {
    ReportDropped("unknown failure");
  }
  return *this;
}

// Builds the line of one message and writes it to the file and the console.
void Logging::Emit(LEVELTYPE level, const Message& msg, int call_depth) {
  std::shared_ptr<const Config> cfg = Snapshot();
  if (cfg->custom) {
    LogContext ctx{level, msg.args, msg.format ? std::optional<std::string_view>(*msg.format) : std::nullopt};
    // A custom handler that returns false suppresses the line for both the file and the console.
    if (!cfg->custom(ctx)) return;
  }
  // A configured call depth of zero or below adds nothing.
  const int depth = call_depth + (cfg->call_depth > 0 ? cfg->call_depth : 0);
  const FORMAT own = GetFormat();
  const bool console = console_.load(std::memory_order_relaxed);
  FileSink* sink = cfg->sink.get();
  // Ready may try to reopen the file when a retry is due. With neither the file nor the console to
  // write to, nothing is built.
  const bool to_file = sink && sink->Ready(own);
  if (!to_file && !console) return;

  FORMAT flags = own;
  std::string_view formatter = cfg->formatter;
  // A per-level option replaces both the flags and the template. The raw file layout is still
  // decided by the logger's own format, not by these flags.
  if (level >= DEBUG && level <= FATAL && cfg->level_options[level - DEBUG]) {
    flags = cfg->level_options[level - DEBUG]->Format;
    formatter = cfg->level_options[level - DEBUG]->Formatter;
  }
  const AttrFormat* attr = cfg->attr ? &*cfg->attr : nullptr;
  const bool body_hook = attr && attr->SetBodyFmt;

  pelkit::buffer::Buffer line_buf = pelkit::buffer::NewBufferByPool();
  pelkit::buffer::Buffer msg_buf = pelkit::buffer::NewBufferByPool();
  std::string& line = *line_buf.Storage();
  std::string& message = *msg_buf.Storage();

  if (to_file) {
    // The raw layout joins the arguments with spaces in raw mode and adds no prefix, source part
    // or body hook.
    if (own == FORMAT_NULL) {  // the raw file layout: the bare message
      internal::AppendMessage(line, msg, /*raw=*/true);
      line += '\n';
    } else {
      internal::AppendMessage(message, msg, false);
      Output(line, level, message, msg, depth, flags, formatter, cfg->stacktrace, attr);
      if (body_hook) line = attr->SetBodyFmt(level, line);
    }
    (void)sink->WriteLine(line, own);  // file failures are the sink's to report
    if (console) internal::ConsoleWrite(line);
    return;
  }

  // Standard output only.
  internal::AppendMessage(message, msg, false);
  if (own == FORMAT_NULL) {
    if (body_hook) {
      // In the console-only raw case, the body hook receives the bare message, and its result is
      // written unchanged without an added newline.
      line = attr->SetBodyFmt(level, message);
    } else {
      line = message;
      line += '\n';
    }
  } else {
    Output(line, level, message, msg, depth, flags, formatter, cfg->stacktrace, attr);
    if (body_hook) line = attr->SetBodyFmt(level, line);
  }
  internal::ConsoleWrite(line);
}

thrift::Result<size_t> Logging::Write(std::string_view bytes) {
  std::shared_ptr<const Config> cfg = Snapshot();
  if (!cfg->sink) return {0, thrift::Error("no log file found")};
  return cfg->sink->WriteRaw(bytes, GetFormat());
}

void Logging::SetFormatter(std::string formatter) {
  Update([&](Config& c) { c.formatter = std::move(formatter); });
}

void Logging::SetLevelOption(LEVELTYPE level, std::optional<LevelOption> option) {
  if (level < DEBUG || level > FATAL) return;
  Update([&](Config& c) { c.level_options[level - DEBUG] = std::move(option); });
}

void Logging::SetAttrFormat(std::optional<AttrFormat> attr) {
  Update([&](Config& c) { c.attr = std::move(attr); });
}

void Logging::SetCustomHandler(CustomHandler handler) {
  Update([&](Config& c) { c.custom = std::move(handler); });
}

void Logging::SetCallDepth(int depth) {
  Update([&](Config& c) { c.call_depth = depth; });
}

void Logging::SetStacktrace(LEVELTYPE level) {
  Update([&](Config& c) { c.stacktrace = level; });
}

void Logging::SetGzip(bool on) {
  Update([&](Config& c) { c.gzip = on; });
}

void Logging::SetRetryInterval(std::chrono::milliseconds interval) {
  Update([&](Config& c) { c.retry = interval; });
}

// For size mode, size * unit must be positive and fit in 64 bits. For example, with unit 1024,
// size may be at most INT64_MAX / 1024. When current_path fails, the directory stays empty and the
// empty-path branch reports the error.
thrift::Error Logging::SetUp(const std::string& dir, const std::string& name, CUTMODE cut,
                             int64_t size, UNIT unit, MODE_TIME mode, int kept) {
  if (cut == SIZEMODE && (size <= 0 || unit <= 0)) {
    return thrift::Error("log file size must be positive");
  }
  if (cut == SIZEMODE && size > std::numeric_limits<int64_t>::max() / unit) {
    return thrift::Error("log file size is too large");  // size * unit bytes must fit 64 bits
  }
  if (cut == TIMEMODE && (mode < MODE_HOUR || mode > MODE_MONTH)) {
    return thrift::Error("log time granularity must be hour, day or month");
  }
  std::lock_guard<std::mutex> lk(config_mu_);
  auto next = std::make_shared<Config>(*config_.load());
  FileSettings s;
  s.dir = dir;
  if (s.dir.empty()) {
    std::error_code ec;
    s.dir = std::filesystem::current_path(ec).string();
  }
  s.name = name;
  s.max_size = size;
  s.unit = unit;
  s.cutmode = cut;
  s.mode = mode;
  s.max_backup = kept;
  // Gzip and the retry interval are read from the configuration at this call, so SetGzip and
  // SetRetryInterval affect the sink only when called before SetUp.
  s.gzip = next->gzip;
  thrift::Error err;
  if (s.dir.empty() || s.name.empty()) {
    err = thrift::Error("log filePath is null or error");
    internal::ReportError(FORMAT_DEFAULT, err.Text());
    next->sink.reset();
    next->setup_err = err;
  } else {
    next->sink = FileSink::Acquire(s, GetFormat(), next->retry, &err);
    // Once a sink exists, its own opening error replaces the set-up error, which is why Err asks
    // the sink first.
    next->setup_err = {};
  }
  config_.store(std::move(next));
  return err;
}

thrift::Error Logging::SetRollingFile(const std::string& dir, const std::string& name, int64_t size,
                                      UNIT unit) {
  // kept 0 means every backup is kept.
  return SetUp(dir, name, SIZEMODE, size, unit, MODE_DAY, 0);
}

thrift::Error Logging::SetRollingFileLoop(const std::string& dir, const std::string& name,
                                          int64_t size, UNIT unit, int kept) {
  return SetUp(dir, name, SIZEMODE, size, unit, MODE_DAY, kept);
}

thrift::Error Logging::SetRollingDaily(const std::string& dir, const std::string& name) {
  // Time mode ignores size and unit. The values 0 and 1 only satisfy the signature.
  return SetUp(dir, name, TIMEMODE, 0, 1, MODE_DAY, 0);
}

thrift::Error Logging::SetRollingByTime(const std::string& dir, const std::string& name,
                                        MODE_TIME mode, int kept) {
  return SetUp(dir, name, TIMEMODE, 0, 1, mode, kept);
}

thrift::Error Logging::Err() const {
  auto cfg = Snapshot();
  if (cfg->sink) return cfg->sink->OpenError();
  return cfg->setup_err;
}

bool Logging::HasFile() const {
  auto cfg = Snapshot();
  return cfg->sink && cfg->sink->IsOpen();
}

void Logging::Flush() {
  if (auto cfg = Snapshot(); cfg->sink) cfg->sink->Flush();
}

void Logging::WaitBackground() {
  if (auto cfg = Snapshot(); cfg->sink) cfg->sink->WaitBackground();
}

std::unique_ptr<Logging> NewLogger() { return std::make_unique<Logging>(); }

// Runs internal::InitFrames, then creates the stack pool and the default logger up front rather
// than on first use.
void Init() {
  internal::InitFrames();
  StackPool();
  Default();
}

Logging& Default() {
  static Logging* logger = new Logging();  // never destroyed: threads may log during exit
  return *logger;
}

void SetLevel(LEVELTYPE level) { Default().SetLevel(level); }
void SetFormat(FORMAT flags) { Default().SetFormat(flags); }

void FlushAll() { FlushAllSinks(); }

// skip + 1 also skips StackText's own frame. Each frame becomes one line of the form
// file[:func]:line, using the full file name.
std::string StackText(int skip) {
  callStack frames;
  internal::CurrentStack(frames, skip + 1, true);
  std::string out;
  for (const auto& f : frames.stack) {
    out += f.FileName;
    if (!f.FuncName.empty()) {
      out += ':';
      out += f.FuncName;
    }
    out += ':';
    out += std::to_string(f.Line);
    out += '\n';
  }
  return out;
}

}  // namespace logger
