// Log set-up: the server core's logger and the default logger with and without -log.
#include "sys/logsink.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/tempdir.h"
#include "quillo/logger/logger.h"
#include "sys/fmtlog.h"

namespace {

namespace fs = std::filesystem;

// "2024/05/06 07:08:09 " at the start of `line`.
bool stamped(std::string_view line) {
  // A 'd' marks a digit slot and every other character must match exactly. The shape is 20
  // characters, which is why the tests below skip 20 characters as the stamp.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// Members initialise in declaration order, so `dir_` reads the path only after `tmp_` has made the
// temporary directory.
class LogSetup : public ::testing::Test {
 protected:
  // Each test starts from the default logger's initial level, as a new process
  // does, whatever an earlier test in this process switched off.
  void SetUp() override { logger::Default().SetLevel(logger::ALL); }
  // Logs are flushed before reading so buffered lines have reached kiv.log.
  std::string logText() {
    sys::flushLogs();
    std::ifstream in(dir_ / "kiv.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  kivtest::TempDir tmp_{"logsink"};
  const fs::path dir_ = tmp_.path();
};

// The raw "\n" lands unstamped. The FmtLog banner centres "svc1" on a stamped line. With debug
// off, the default logger's Error is dropped, while logError and logWarn still write stamped lines
// to the same file.
TEST_F(LogSetup, WithoutDebugLogTheDefaultLoggerIsSilentAndSystemLinesStillReachTheFile) {
  sys::setupLogFiles(dir_.string(), false);
  sys::logRaw("\n");
  sys::FmtLog("svc", 1);
  logger::Error("hidden debug line");
  sys::logError("the cause of a failure");
  sys::logWarn("a bound lowered");
  std::string log = logText();
  ASSERT_TRUE(log.starts_with("\n")) << log;
  EXPECT_TRUE(stamped(std::string_view(log).substr(1))) << log;
  const std::string banner = fmt::format(" {}\n", sys::CenterLine("svc1"));
  // `first` is the index just past the banner line. Dropping its 20-character stamp (which ends in
  // a blank) leaves the banner without the blank that `banner` starts with.
  const size_t first = log.find('\n', 1) + 1;
  EXPECT_EQ(log.substr(1, first - 1).substr(20), banner.substr(1)) << log;
  const std::string rest = log.substr(first);
  EXPECT_EQ(rest.find("hidden"), std::string::npos) << log;
  // The exact size, two 20-character stamps plus the two messages, proves nothing else was written
  // after the banner.
  ASSERT_EQ(rest.size(), 20 + std::string("ERROR the cause of a failure\n").size() + 20 +
                             std::string("WARN a bound lowered\n").size())
      << log;
  EXPECT_TRUE(stamped(rest)) << log;
  // 29 is the length of "ERROR the cause of a failure\n".
  EXPECT_EQ(rest.substr(20, 29), "ERROR the cause of a failure\n") << log;
  EXPECT_TRUE(rest.ends_with(" WARN a bound lowered\n")) << log;
}

TEST_F(LogSetup, DebugLogSharesTheFileWithTheSourcePosition) {
  sys::setupLogFiles(dir_.string(), true);
  sys::logError("visible error");
  std::string log = logText();
  EXPECT_TRUE(stamped(log)) << log;
  // With debug on, the source position of the calling test file follows the stamp.
  EXPECT_EQ(log.substr(20, 17), "logsink_test.cpp:") << log;  // the caller, not the sink
  EXPECT_TRUE(log.ends_with(" ERROR visible error\n")) << log;
  // find equal to rfind means the error appears once, although both loggers share the file.
  EXPECT_EQ(log.find("visible error"), log.rfind("visible error")) << "written once: " << log;
}

}  // namespace
