// Tests of the logger itself: level filtering without formatting, custom
// handlers, console and file output, source positions further out, stacks,
// the default logger, raw writes and a log file that cannot be opened.
#include "quillo/logger/logger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "log_test_util.h"

namespace {
// Counts how often it is formatted.
struct Counted {
  // Bumped by the formatter below each time a Counted is formatted; tests set it to zero first. It
  // is atomic, so formatting on several threads would still count every call.
  static inline std::atomic<int> formatted{0};
};
// Cannot be formatted.
struct Unprintable {};
}  // namespace

// Reuses the string-view formatter for the text, so a Counted always prints as counted. The count
// it raises shows whether the logger turned the value into text at all.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted&, fmt::format_context& ctx) const {
    Counted::formatted++;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

// Throws on every formatting, so it acts as an argument whose text cannot be built. The trailing
// return type is needed because a body that only throws leaves auto nothing to deduce.
template <>
struct fmt::formatter<Unprintable> : fmt::formatter<std::string_view> {
  auto format(const Unprintable&, fmt::format_context& ctx) const -> decltype(ctx.out()) {
    throw std::runtime_error("no text for this value");
  }
};

namespace logger {
namespace {

using testutil::CaptureStdout;
using testutil::Lines;
using testutil::ReadFile;
using testutil::TempDir;

// Each test gets its own temporary directory and a logger that writes only to kiv.log there, with
// the level flag as the sole prefix. Expected file text is therefore exact lines such as
// [WARN]both, and the 100 MB limit keeps these small tests far from any roll.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.SetConsole(false);
    log_.SetFormat(FORMAT_LEVELFLAG);
    ASSERT_FALSE(log_.SetRollingFile(dir_.str(), "kiv.log", 100, MB));
  }
  // Flushes first, because buffered lines may not have reached the file yet.
  std::string File() {
    log_.Flush();
    return ReadFile(dir_ / "kiv.log");
  }
  TempDir dir_;
  Logging log_;
};

// At WARN the Debug, Info and Infof calls are dropped before the Counted becomes text, so the
// count stays 0. Warn formats it once, making the count 1. After OFF even Fatal(c) is dropped
// unformatted, so the count is still 1 and only two lines reach the file.
TEST_F(LoggerTest, LevelFiltersBeforeAnyFormatting) {
  Counted c;
  Counted::formatted = 0;
  log_.SetLevel(WARN);
  log_.Debug(c);
  log_.Info("x", c);
  log_.Infof("%s", "x");
  EXPECT_EQ(Counted::formatted.load(), 0);
  log_.Warn(c);
  log_.Fatal("still running");  // FATAL only labels the line
  log_.SetLevel(OFF);
  log_.Fatal(c);
  log_.Error("nothing");
  EXPECT_EQ(Counted::formatted.load(), 1);
  EXPECT_EQ(File(), "[WARN]counted\n[FATAL]still running\n");
  // OFF sits above FATAL, so no level is enabled.
  EXPECT_FALSE(log_.Enabled(FATAL));
}

// The handler is called for both lines, including the one it drops, and its return value decides
// whether the line is written.
TEST_F(LoggerTest, CustomHandlerSeesTheMessageAndMayDropIt) {
  std::vector<std::string> seen;
  log_.SetCustomHandler([&](const LogContext& ctx) {
    // Builds level:format, with - when the call had no format string. The expected texts show INFO
    // as 2 and ERROR as 4, and Format is set only for the f-style call.
    std::string s = std::to_string(ctx.Level) + ":" + (ctx.Format ? std::string(*ctx.Format) : "-");
    // Each argument is tagged t for text and n otherwise: dropped is text, while 7 and 8 are not.
    for (const Arg& a : ctx.Args) s += fmt::format("|{}{}", a.Text(), a.IsText() ? 't' : 'n');
    seen.push_back(s);
    // Keeps ERROR and above, so dropped never reaches the file.
    return ctx.Level >= ERROR;
  });
  log_.Info("dropped", 7);
  log_.Errorf("kept %d", 8);
  EXPECT_EQ(File(), "[ERROR]kept 8\n");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "2:-|droppedt|7n");
  EXPECT_EQ(seen[1], "4:kept %d|8n");
}

// A formatter that throws and a handler that throws are both caught inside the logger. The line is
// dropped and one [ERROR]log line dropped: <reason> report goes to standard output, even though
// the console is off here. Lines written before and after are unaffected.
TEST_F(LoggerTest, AFailureWhileBuildingALineNeverReachesTheCaller) {
  CaptureStdout out(dir_ / "stdout.txt");
  log_.Info("before");
  EXPECT_NO_THROW(log_.Info("value ", Unprintable{}));
  log_.SetCustomHandler([](const LogContext&) -> bool { throw std::runtime_error("handler failed"); });
  EXPECT_NO_THROW(log_.Warn("handled"));
  // Removing the handler lets the next line be written normally again.
  log_.SetCustomHandler(nullptr);
  log_.Info("after");
  EXPECT_EQ(File(), "[INFO]before\n[INFO]after\n");
  EXPECT_EQ(out.Text(),
            "[ERROR]log line dropped: no text for this value\n"
            "[ERROR]log line dropped: handler failed\n");
}

// With the console on, the same formatted line goes to both standard output and the file. Turning
// the console off affects only the console.
TEST_F(LoggerTest, ConsoleGetsTheSameLineAsTheFile) {
  log_.SetConsole(true);
  CaptureStdout out(dir_ / "stdout.txt");
  log_.Warn("both");
  log_.SetConsole(false);
  log_.Warn("file only");
  EXPECT_EQ(out.Text(), "[WARN]both\n");
  EXPECT_EQ(File(), "[WARN]both\n[WARN]file only\n");
}

// A logger with no rolling file writes to the console only. FORMAT_NULL drops the level prefix,
// but the message text ab is built the same way.
TEST_F(LoggerTest, ConsoleOnlyWithoutAFile) {
  TempDir other;
  Logging l;
  l.SetFormat(FORMAT_LEVELFLAG);
  CaptureStdout out(other / "stdout.txt");
  l.Info("a", "b");
  l.SetFormat(FORMAT_NULL);
  l.Info("a", "b");  // the console path spaces raw messages like plain ones
  EXPECT_EQ(out.Text(), "[INFO]ab\nab\n");
  EXPECT_FALSE(l.HasFile());
  // Raw writes need a file: without one, zero bytes and this error text come back.
  auto w = l.Write("raw");
  EXPECT_EQ(w.value, 0u);
  EXPECT_EQ(w.err.Text(), "no log file found");
}

// Write passes bytes through untouched, with no level prefix, no added newline and no console
// copy. Its value is the byte count, 7 for banner plus its newline.
TEST_F(LoggerTest, RawWriteGoesToTheFileOnly) {
  log_.SetConsole(true);
  CaptureStdout out(dir_ / "stdout.txt");
  auto w = log_.Write("banner\n");
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.value, 7u);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(File(), "banner\n");
}

// noinline keeps this a separate frame. The empty asm after the call stops the call to Info from
// becoming a tail jump, so the helper stays on the stack for the call-depth test.
__attribute__((noinline)) void LogOnBehalf(Logging& l) {
  l.Info("from helper");
  asm volatile("");
}

// Depth 1 reports the helper's caller, which is the test line below. Depth 0 reports the Info call
// inside the helper, whose line is only matched by pattern. The two lines must differ.
TEST_F(LoggerTest, CallDepthReportsAFrameFurtherOut) {
  log_.SetFormat(FORMAT_SHORTFILENAME);
  log_.SetCallDepth(1);
  // The next line is the call whose position depth 1 must report.
  const int line = __LINE__ + 1;
  LogOnBehalf(log_);
  log_.SetCallDepth(0);
  LogOnBehalf(log_);
  auto lines = Lines(File());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "logger_test.cpp:" + std::to_string(line) + " from helper");
  EXPECT_TRUE(RE2::FullMatch(lines[1], R"(logger_test\.cpp:\d+ from helper)"));
  EXPECT_NE(lines[0], lines[1]);
}

// With the stacktrace level at ERROR, the Error line carries its position (file, the
// gtest-generated TestBody, line) followed by the stack after a #. Warn, below that level, gets
// only the position. StackText gives the current stack, which includes this file.
TEST_F(LoggerTest, StacktraceLevelAddsTheWholeStack) {
  log_.SetFormat(FORMAT_SHORTFILENAME | FORMAT_FUNC);
  log_.SetStacktrace(ERROR);
  const int line = __LINE__ + 1;
  log_.Error("deep");
  log_.Warn("shallow");
  auto lines = Lines(File());
  ASSERT_EQ(lines.size(), 2u);
  const std::string first = "logger_test.cpp:TestBody:" + std::to_string(line);
  // rfind from position 0 is a starts-with check.
  EXPECT_EQ(lines[0].rfind(first + "#", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("#"), std::string::npos);
  EXPECT_TRUE(RE2::FullMatch(lines[1], R"(logger_test\.cpp:TestBody:\d+ shallow)")) << lines[1];
  EXPECT_NE(StackText().find("logger_test.cpp"), std::string::npos);
}

// Default() returns one shared logger that starts at FORMAT_DEFAULT and level ALL, and the free
// functions act on it. At WARN, Info is dropped and three lines remain; after OFF, Error adds
// none.
TEST_F(LoggerTest, DefaultLoggerAndPackageFunctions) {
  Init();
  Logging& d = Default();
  EXPECT_EQ(&d, &Default());
  EXPECT_EQ(d.GetFormat(), FORMAT_DEFAULT);
  EXPECT_EQ(d.Level(), ALL);
  d.SetConsole(false);
  ASSERT_FALSE(d.SetRollingFile(dir_.str(), "default.log", 1, MB));
  SetFormat(FORMAT_LEVELFLAG);
  SetLevel(WARN);
  Info("not written");
  Warn("w", 1);
  Errorf("e%d", 2);
  Fatal("f");
  // Flushes before the file is read directly.
  FlushAll();
  EXPECT_EQ(ReadFile(dir_ / "default.log"), "[WARN]w1\n[ERROR]e2\n[FATAL]f\n");
  SetLevel(OFF);
  Error("silent");
  FlushAll();
  EXPECT_EQ(Lines(ReadFile(dir_ / "default.log")).size(), 3u);
  // Back to the defaults for whatever runs next in this process.
  SetLevel(ALL);
  SetFormat(FORMAT_DEFAULT);
  d.SetConsole(true);
}

// A directory at the log path makes the open fail with Is a directory. The error names the file
// and stays in Err(), and lines go to the console, which is still enabled. Once the directory is
// gone, the next line reopens the file, clears the error and is written there.
TEST(LoggerOpenTest, FailedOpeningKeepsTheConsoleAndRetriesLater) {
  TempDir dir;
  std::filesystem::create_directory(dir / "kiv.log");  // a directory where the file should be
  Logging l;
  l.SetFormat(FORMAT_LEVELFLAG);
  // A zero interval lets every write try to open the file again.
  l.SetRetryInterval(std::chrono::milliseconds(0));
  std::string console;
  {
    // Scoped so that standard output is restored before the assertions below can print.
    CaptureStdout out(dir / "stdout.txt");
    thrift::Error err = l.SetRollingFile(dir.str(), "kiv.log", 1, MB);
    EXPECT_TRUE(err);
    EXPECT_NE(err.Text().find("kiv.log"), std::string::npos) << err.Text();
    EXPECT_TRUE(l.Err());
    EXPECT_FALSE(l.HasFile());
    l.Info("while broken");
    l.Info("still broken");
    console = out.Text();
  }
  auto lines = Lines(console);
  // One report of the failure (not repeated for the same failure), then the lines.
  ASSERT_EQ(lines.size(), 3u) << console;
  EXPECT_TRUE(RE2::PartialMatch(lines[0], R"(^\[ERROR\].*open .*kiv\.log: Is a directory)")) << lines[0];
  EXPECT_EQ(lines[1], "[INFO]while broken");
  EXPECT_EQ(lines[2], "[INFO]still broken");

  // With the directory removed, the next write's retry can create the file. Turning the console
  // off shows that the line went to the file.
  std::filesystem::remove(dir / "kiv.log");
  l.SetConsole(false);
  l.Info("back");
  EXPECT_TRUE(l.HasFile());
  EXPECT_FALSE(l.Err());
  l.Flush();
  EXPECT_EQ(ReadFile(dir / "kiv.log"), "[INFO]back\n");
}

// With a one-hour retry interval, removing the obstacle is not enough: the next write does not try
// to open, so no file appears.
TEST(LoggerOpenTest, RetryWaitsForItsInterval) {
  TempDir dir;
  std::filesystem::create_directory(dir / "kiv.log");
  Logging l;
  l.SetConsole(false);
  l.SetRetryInterval(std::chrono::hours(1));
  {
    // Swallows the failure report, which is printed on standard output even with the console off.
    CaptureStdout out(dir / "stdout.txt");
    EXPECT_TRUE(l.SetRollingFile(dir.str(), "kiv.log", 1, MB));
  }
  std::filesystem::remove(dir / "kiv.log");
  l.Info("not yet");
  EXPECT_FALSE(l.HasFile());  // not tried again before the interval
  EXPECT_FALSE(std::filesystem::exists(dir / "kiv.log"));
}

// Each setter refuses bad input with a fixed text: a zero size, a size whose product with the unit
// passes INT64_MAX (INT64_MAX / MB + 1 megabytes), and a time mode other than hour, day or month.
// An empty file name also sets Err().
TEST(LoggerOpenTest, RefusesBadSettings) {
  TempDir dir;
  Logging l;
  l.SetConsole(false);
  EXPECT_EQ(l.SetRollingFile(dir.str(), "x.log", 0, MB).Text(), "log file size must be positive");
  EXPECT_EQ(l.SetRollingFileLoop(dir.str(), "x.log", INT64_MAX / MB + 1, MB, 3).Text(),
            "log file size is too large");
  EXPECT_EQ(l.SetRollingByTime(dir.str(), "x.log", static_cast<MODE_TIME>(9)).Text(),
            "log time granularity must be hour, day or month");
  {
    CaptureStdout out(dir / "stdout.txt");
    EXPECT_EQ(l.SetRollingFile(dir.str(), "", 1, MB).Text(), "log filePath is null or error");
  }
  EXPECT_EQ(l.Err().Text(), "log filePath is null or error");
  // An empty directory means the working directory.
  const std::string name = "cwd-" + std::to_string(::getpid()) + ".log";
  // An empty directory puts the file in the working directory. The pid in its name keeps
  // concurrent runs apart, and the file is removed at the end.
  ASSERT_FALSE(l.SetRollingFile("", name, 1, MB));
  l.Info("here");
  l.Flush();
  EXPECT_TRUE(std::filesystem::exists(name));
  std::filesystem::remove(name);
}

// Eight threads write 1000 lines each through one logger. Every line has a distinct (t, i) pair,
// so 8000 lines, 8000 distinct values and the pattern on each line show that no line was lost,
// duplicated or mixed with another.
TEST(LoggerConcurrencyTest, ManyThreadsManyLinesNoneTorn) {
  TempDir dir;
  Logging l;
  l.SetConsole(false);
  l.SetFormat(FORMAT_NULL);
  ASSERT_FALSE(l.SetRollingFile(dir.str(), "c.log", 100, MB));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) l.Info("t", t, "i", i, std::string(static_cast<size_t>(i % 50), 'x'));
    });
  }
  for (auto& t : ts) t.join();
  l.Flush();
  auto lines = Lines(ReadFile(dir / "c.log"));
  ASSERT_EQ(lines.size(), 8000u);
  std::set<std::string> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), 8000u);
  for (const auto& line : lines) EXPECT_TRUE(RE2::FullMatch(line, R"(t \d i \d+ x*)")) << line;
}

}  // namespace
}  // namespace logger
