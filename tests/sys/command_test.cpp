// The command dispatch and the stop command against real child processes.
#include "sys/command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/tempdir.h"
#include "sys/conf.h"
#include "sys/flag.h"

namespace {

namespace fs = std::filesystem;

// Each test starts from the built-in settings and a fresh temporary directory. Every forked child
// it leaves unreaped is killed and reaped in TearDown, so a failed expectation neither leaks
// processes nor carries flags into the next test.
class StopCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = sys::Flags;
    // Saving Flags first lets TearDown restore it. SetDefaults then resets the other process-wide
    // settings, such as DataDir, which earlier tests may have changed.
    sys::SetDefaults();
  }
  void TearDown() override {
    // killed() erases every child it reaps, so each pid still listed here is unreaped. SIGKILL
    // followed by a blocking waitpid leaves no zombie behind.
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    sys::Flags = saved_;
    // Restoring Flags alone would leave DataDir at whatever a test set, so the defaults are
    // applied again.
    sys::SetDefaults();
  }

  // A child running this very executable, waiting to be stopped.
  pid_t spawnSelf() {
    // The forked child is a copy of this test binary, and pause() in a loop keeps it alive until a
    // signal ends it. That makes it the kind of process the stop command accepts, unlike
    // spawnOther's child.
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    children_.push_back(pid);
    return pid;
  }

  // A child running another program.
  pid_t spawnOther() {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      // This is reached only when execl fails. _exit keeps the forked copy from running the test
      // framework's exit handlers.
      _exit(127);
    }
    children_.push_back(pid);
    // Wait until the child runs the other program, not a copy of us.
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    // Until the exec happens, the child's exe link still names this test binary. This polls up to
    // 500 times, 2 ms apart, for the link to name sleep.
    for (int i = 0; i < 500 && fs::read_symlink(exe).filename() != "sleep"; ++i) usleep(2000);
    return pid;
  }

  // True when the child ended by SIGKILL; false when it is still running.
  bool killed(pid_t pid) {
    // The child is polled with WNOHANG up to 500 times, 2 ms apart. A reaped child is erased from
    // children_ so TearDown does not wait on it again. A child that exited normally or by another
    // signal also gives false, and one still running stays listed for TearDown.
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        std::erase(children_, pid);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      }
      usleep(2000);
    }
    return false;
  }

  void writePidFile(const fs::path& data, const std::string& text) {
    fs::create_directories(data / "logs");
    std::ofstream(data / "logs" / "kiv.pid") << text;
  }

  // out is replaced with everything runService wrote, and runService's return value is the exit
  // code.
  int run(const std::string& command, std::string& out) {
    std::ostringstream s;
    int code = sys::runService(command, s);
    out = s.str();
    return code;
  }

  kivtest::TempDir tmp_{"stopcmd"};
  // dir_ is initialised from tmp_, which works only because tmp_ is declared first and members are
  // initialised in declaration order.
  const fs::path dir_ = tmp_.path();
  sys::Options saved_;
  std::vector<pid_t> children_;
};

TEST_F(StopCommand, PidGivenAsANumberEndsThatProcess) {
  pid_t pid = spawnSelf();
  // A -p value made only of digits is taken as the pid itself, with no pid file involved.
  sys::Flags.p = std::to_string(pid);
  std::string out;
  EXPECT_EQ(run("stop", out), 0);
  EXPECT_EQ(out, "stop kiv for process " + std::to_string(pid) + ".\n");
  EXPECT_TRUE(killed(pid));
}

TEST_F(StopCommand, PidFileUnderTheGivenOrConfiguredDataDirectory) {
  pid_t a = spawnSelf();
  writePidFile(dir_ / "a", std::to_string(a));
  sys::Flags.p = (dir_ / "a").string();
  std::string out;
  EXPECT_EQ(run("stop", out), 0) << out;
  EXPECT_TRUE(killed(a));

  pid_t b = spawnSelf();
  writePidFile(dir_ / "b", std::to_string(b));
  // With -p cleared, the data directory comes from the DataDir setting instead.
  sys::Flags.p = "";
  sys::DataDir = (dir_ / "b").string();
  EXPECT_EQ(run("stop", out), 0) << out;
  EXPECT_EQ(out, "stop kiv for process " + std::to_string(b) + ".\n");
  EXPECT_TRUE(killed(b));
}

TEST_F(StopCommand, MissingPidFiles) {
  std::string out;
  sys::DataDir = (dir_ / "absent").string();
  EXPECT_EQ(run("stop", out), 1);
  EXPECT_EQ(out,
            "the kiv data directory cannot be found under the current directory.\n"
            "add -p to specify the pid or kiv data directory.\n");
  // This path is neither a number nor an existing directory, so it is reported as unparseable
  // rather than as a missing data directory.
  sys::Flags.p = (dir_ / "nowhere").string();
  EXPECT_EQ(run("stop", out), 1);
  EXPECT_EQ(out, "kiv data directory cannot be parsed:" + sys::Flags.p + "\n");
}

TEST_F(StopCommand, StalePidFileNeverEndsAnUnrelatedProcess) {
  // The pid file names a live process that runs another program. The stop command must refuse it,
  // and kill with signal 0 only checks that the process still exists.
  pid_t other = spawnOther();
  writePidFile(dir_, std::to_string(other));
  sys::Flags.p = dir_.string();
  std::string out;
  EXPECT_EQ(run("stop", out), 1);
  EXPECT_TRUE(out.starts_with("openProcess failed: ")) << out;
  EXPECT_FALSE(killed(other));
  EXPECT_EQ(kill(other, 0), 0);  // still running
}

TEST_F(StopCommand, InvalidOrMissingProcessIds) {
  // The child is reaped at once, so its pid names no running process.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);

  struct Case {
    std::string pid;
    std::string out_prefix;
  };
  // Only a plain positive decimal is accepted: signs, spaces, a trailing newline, an empty string
  // and a value too large for 32 bits are all rejected before any signal is sent. Only the reaped
  // pid reaches the process lookup, which then fails.
  const Case cases[] = {
      {"0", "invalid process ID: 0\n"},
      {"-1", "invalid process ID: -1\n"},
      {"+0", "invalid process ID: +0\n"},
      {"12\n", "invalid process ID: 12\n\n"},  // a newline is not part of a number
      {" 12", "invalid process ID:  12\n"},
      {"abc", "invalid process ID: abc\n"},
      {"", "invalid process ID: \n"},
      {"4294967297", "invalid process ID: 4294967297\n"},
      {std::to_string(gone), "could not find process with PID " + std::to_string(gone) + ": "},
  };
  for (const auto& tc : cases) {
    std::ostringstream out;
    EXPECT_EQ(sys::sendTerminated(tc.pid, out), 1) << tc.pid;
    // Only the prefix is compared, since the text after the lookup error's colon comes from the
    // system.
    EXPECT_TRUE(out.str().starts_with(tc.out_prefix)) << out.str();
  }
  // A pid file holding 0 must not signal the process group.
  writePidFile(dir_, "0");
  sys::Flags.p = dir_.string();
  std::string out;
  // The same check holds on the full stop path that reads the pid file.
  EXPECT_EQ(run("stop", out), 1);
  EXPECT_EQ(out, "invalid process ID: 0\n");
}

TEST_F(StopCommand, UnknownCommands) {
  std::string out;
  // Command names match case-sensitively.
  EXPECT_EQ(run("Stop", out), 1);
  EXPECT_EQ(out, "could not find service with: Stop\n");
}

}  // namespace
