// The kiv executable as a whole: command line, start-up in a data directory, the
// two shutdown lines and exit codes after a signal, and the stop command.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "common/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

class KivProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    kiv_ = kivtest::BuildPath("src/kiv");
    ASSERT_TRUE(fs::exists(kiv_));
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Starts kiv in the test's directory with `args` and extra environment entries;
  // standard output and error go to files of their own.
  pid_t start(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    ++runs_;
    out_ = dir_ / ("out" + std::to_string(runs_));
    err_ = dir_ / ("err" + std::to_string(runs_));
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      for (const char* v : {"KIV_FILESIZE", "KIV_DATAMAXSIZE", "KIV_MEMLIMIT"}) unsetenv(v);
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      std::string prog = kiv_.string();
      argv.push_back(prog.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    running_.push_back(pid);
    return pid;
  }

  // Waits for the process to end; the exit code, or none when it did not end in
  // time or ended by a signal (then `signal` tells which).
  std::optional<int> wait(pid_t pid, int* signal = nullptr, std::chrono::seconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        std::erase(running_, pid);
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (signal && WIFSIGNALED(status)) *signal = WTERMSIG(status);
        return std::nullopt;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Runs kiv to its end and returns its exit code.
  std::optional<int> run(const std::vector<std::string>& args,
                         std::map<std::string, std::string> env = {}) {
    return wait(start(args, std::move(env)));
  }

  // Waits until the server wrote its pid file under `data`.
  bool waitStarted(pid_t pid, const fs::path& data) {
    auto pidfile = data / "logs" / "kiv.pid";
    for (int i = 0; i < 3000; ++i) {
      if (readFile(pidfile) == std::to_string(pid)) return true;
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        std::erase(running_, pid);
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // A configuration for `data` that stays small and off fixed ports, so that tests
  // can run side by side: 1 MiB data files, ephemeral RPC and console ports, no
  // client file service. `extra` adds keys.
  void writeConf(const std::string& data, const std::string& extra = "") {
    std::ofstream(dir_ / "kiv.json")
        << R"({"data.dir": ")" << data << R"(", "filesize": 1, "opaddr": "127.0.0.1:0", )"
        << R"("webaddr": "127.0.0.1:0", "listen": -1)" << extra << "}";
  }

  std::string out() { return readFile(out_); }
  std::string err() { return readFile(err_); }

  fs::path kiv_;
  kivtest::TempDir tmp_{"kivproc"};
  const fs::path dir_ = tmp_.path();
  fs::path out_, err_;
  int runs_ = 0;
  std::vector<pid_t> running_;
};

TEST_F(KivProcess, CommandLineExitCodes) {
  EXPECT_EQ(run({"-h"}), 0);
  EXPECT_NE(err().find("-c text"), std::string::npos) << err();
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_EQ(run({"-nosuch"}), 2);
  EXPECT_NE(err().find("-nosuch"), std::string::npos) << err();
  EXPECT_EQ(run({"-gc", "x"}), 2);
  EXPECT_EQ(run({"-c"}), 2);
  EXPECT_EQ(run({"-s", "Stop"}), 1);
  EXPECT_EQ(out(), "could not find service with: Stop\n");
  // Nothing of the server's start-up ran for a command.
  EXPECT_FALSE(fs::exists(dir_ / "kivdata"));
}

TEST_F(KivProcess, StopWithoutAServerNeedsNoUsageText) {
  EXPECT_EQ(run({"-s", "stop"}), 1);
  EXPECT_EQ(out(),
            "the kiv data directory cannot be found under the current directory.\n"
            "add -p to specify the pid or kiv data directory.\n");
  EXPECT_EQ(err().find("Usage:"), std::string::npos);
}

// Every stop that ends no server exits 1 with its reason on a line of its own,
// while the server it missed keeps running; the stop that ends it exits 0.
TEST_F(KivProcess, StopThatEndsNoServerFails) {
  auto data = dir_ / "data";
  writeConf(data.string());
  pid_t server = start({});
  ASSERT_TRUE(waitStarted(server, data)) << out() << err();

  auto empty = dir_ / "emptypid";
  fs::create_directories(empty / "logs");
  std::ofstream(empty / "logs" / "kiv.pid").flush();
  auto gone = dir_ / "gonepid";
  fs::create_directories(gone / "logs");
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  std::ofstream(gone / "logs" / "kiv.pid") << ended;

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string message;  // the whole output when `exact`, else its start
    bool exact;
  };
  const std::vector<Case> cases = {
      {"a -p that names nothing", {"-s", "stop", "-p", "kivdta"},
       "kiv data directory cannot be parsed:kivdta\n", true},
      {"no data directory under the working directory", {"-s", "stop", "-c", "none.json"},
       "the kiv data directory cannot be found under the current directory.\n"
       "add -p to specify the pid or kiv data directory.\n",
       true},
      {"an empty pid file", {"-s", "stop", "-p", empty.string()},
       "no kiv process id in " + empty.string() + "/logs/kiv.pid\n", true},
      {"a pid file naming no running process", {"-s", "stop", "-p", gone.string()},
       "could not find process with PID " + std::to_string(ended) + ": ", false},
      {"a pid of no running process", {"-s", "stop", "-p", std::to_string(ended)},
       "could not find process with PID " + std::to_string(ended) + ": ", false},
      {"a pid of a process that is not kiv", {"-s", "stop", "-p", std::to_string(getpid())},
       "openProcess failed: ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), 1) << c.what;
    std::string o = out();
    if (c.exact) {
      EXPECT_EQ(o, c.message) << c.what;
    } else {
      EXPECT_TRUE(o.starts_with(c.message)) << c.what << ": " << o;
    }
    EXPECT_TRUE(o.ends_with("\n")) << c.what << ": " << o;
    EXPECT_EQ(count(o, "\n"), c.exact ? count(c.message, "\n") : 1u) << c.what << ": " << o;
    EXPECT_EQ(kill(server, 0), 0) << c.what << ": the server must keep running";
  }

  EXPECT_EQ(run({"-s", "stop", "-p", data.string()}), 0);
  EXPECT_EQ(out(), "stop kiv for process " + std::to_string(server) + ".\n");
  int sig = 0;
  EXPECT_EQ(wait(server, &sig), std::nullopt);
  EXPECT_EQ(sig, SIGKILL);
}

TEST_F(KivProcess, InterruptAndTerminateStopTheServerCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    auto data = dir_ / ("data" + std::to_string(sig));
    writeConf(data.string());
    pid_t pid = start({});
    ASSERT_TRUE(waitStarted(pid, data)) << out() << err();
    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_EQ(wait(pid), 0) << "signal " << sig;

    std::string log = readFile(data / "logs" / "kiv.log");
    EXPECT_EQ(count(log, "=services closing down="), 1u) << log;
    EXPECT_EQ(count(log, "=services stopped="), 1u) << log;
    EXPECT_LT(log.find("services closing down"), log.find("services stopped"));
    EXPECT_NE(log.find("\t==========    ===    ===    ========"), std::string::npos) << log;
    EXPECT_EQ(count(out(), "services stopped"), 1u) << out();
    EXPECT_NE(err().find("kiv version: kiv/1.0.8\nUsage: linux108_kiv"), std::string::npos);
    for (const char* part : {"logs", "kivdb", "kivfile"}) {
      EXPECT_TRUE(fs::is_directory(data / part)) << part;
    }
  }
}

TEST_F(KivProcess, ASecondSignalDoesNotRunTheStopAgain) {
  auto data = dir_ / "data";
  writeConf(data.string());
  pid_t pid = start({});
  ASSERT_TRUE(waitStarted(pid, data)) << out() << err();
  kill(pid, SIGINT);
  kill(pid, SIGINT);
  kill(pid, SIGTERM);
  EXPECT_EQ(wait(pid), 0);
  std::string log = readFile(data / "logs" / "kiv.log");
  EXPECT_EQ(count(log, "services closing down"), 1u) << log;
  EXPECT_EQ(count(log, "services stopped"), 1u) << log;
}

TEST_F(KivProcess, StopCommandEndsARunningServerByItsDataDirectory) {
  auto data = dir_ / "data";
  writeConf(data.string());
  pid_t server = start({"-c", (dir_ / "kiv.json").string()});
  ASSERT_TRUE(waitStarted(server, data)) << out() << err();

  EXPECT_EQ(run({"-s", "stop", "-p", data.string()}), 0);
  EXPECT_EQ(out(), "stop kiv for process " + std::to_string(server) + ".\n");
  int sig = 0;
  EXPECT_EQ(wait(server, &sig), std::nullopt);
  EXPECT_EQ(sig, SIGKILL);
}

TEST_F(KivProcess, ASecondStartOnTheSameDataDirectoryLeavesTheFirstAlone) {
  auto data = dir_ / "data";
  writeConf(data.string());
  pid_t first = start({});
  ASSERT_TRUE(waitStarted(first, data)) << out() << err();
  const std::string banner = "\t==========    ===    ===    ========    ===       ===     ==========";
  auto log = data / "logs" / "kiv.log";
  for (int i = 0; i < 3000 && count(readFile(log), banner) == 0; ++i) std::this_thread::sleep_for(10ms);

  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(out(), "the data directory " + data.string() + " is in use by the running kiv process " +
                       std::to_string(first) + " (" + (data / "logs" / "kiv.pid").string() +
                       " is locked)\n");
  EXPECT_EQ(readFile(data / "logs" / "kiv.pid"), std::to_string(first));
  EXPECT_EQ(count(readFile(log), banner), 1u) << readFile(log);

  // The tool still finds and stops the first server.
  EXPECT_EQ(run({"-s", "stop", "-p", data.string()}), 0);
  EXPECT_EQ(out(), "stop kiv for process " + std::to_string(first) + ".\n");
  int sig = 0;
  EXPECT_EQ(wait(first, &sig), std::nullopt);
  EXPECT_EQ(sig, SIGKILL);

  // Its lock went with it: the next start takes the directory over.
  pid_t next = start({});
  ASSERT_TRUE(waitStarted(next, data)) << out() << err();
  kill(next, SIGTERM);
  EXPECT_EQ(wait(next), 0);
}

TEST_F(KivProcess, StopCommandRefusesAStalePidFile) {
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  running_.push_back(other);
  std::string exe = "/proc/" + std::to_string(other) + "/exe";
  for (int i = 0; i < 500 && fs::read_symlink(exe).filename() != "sleep"; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  fs::create_directories(dir_ / "kivdata" / "logs");
  std::ofstream(dir_ / "kivdata" / "logs" / "kiv.pid") << other;
  EXPECT_EQ(run({"-s", "stop"}), 1);
  EXPECT_TRUE(out().starts_with("openProcess failed: ")) << out();
  EXPECT_EQ(kill(other, 0), 0);  // still running

  EXPECT_EQ(run({"-s", "stop", "-p", "0"}), 1);
  EXPECT_EQ(out(), "invalid process ID: 0\n");
}

// A configuration file that exists and gives no settings starts on the
// defaults, with a WARN on standard error at once and in kiv.log.
TEST_F(KivProcess, ConfigurationFileThatGivesNoSettingsIsReported) {
  std::ofstream(dir_ / "kiv.json") << "{\"filesize\": 1,\n \"listen\": -1,\n}\n";
  const std::string warn = "WARN the configuration file " + (dir_ / "kiv.json").string() +
                           " gives no settings, so the built-in defaults are used: parse error at line 3, "
                           "column 1 (byte 32): syntax error while parsing object key - unexpected '}'; "
                           "expected string literal";
  // The start on the defaults may fail on their fixed ports, busy elsewhere:
  // the warning comes first either way.
  pid_t pid = start({});
  auto log = dir_ / "kivdata" / "logs" / "kiv.log";
  bool ended = false;
  for (int i = 0; i < 3000 && !ended && readFile(log).find(warn) == std::string::npos; ++i) {
    ended = waitpid(pid, nullptr, WNOHANG) == pid;
    std::this_thread::sleep_for(10ms);
  }
  if (ended) {
    std::erase(running_, pid);
  } else {
    kill(pid, SIGTERM);
    wait(pid);
  }
  EXPECT_EQ(count(err(), warn + "\n"), 1u) << err();
  EXPECT_LT(err().find(warn), err().find("kiv version:")) << err();
  EXPECT_EQ(count(readFile(log), warn + "\n"), 1u) << readFile(log);

  // A command reports it too, and a missing file is not reported.
  EXPECT_EQ(run({"-s", "stop", "-p", "0"}), 1);
  EXPECT_NE(err().find(warn), std::string::npos) << err();
  EXPECT_EQ(run({"-s", "stop", "-p", "0", "-c", "absent.json"}), 1);
  EXPECT_EQ(err(), "");
}

TEST_F(KivProcess, DataDirectoryThatCannotBeCreatedEndsWithCode1) {
  std::ofstream(dir_ / "plain") << "x";
  writeConf((dir_ / "plain").string());
  EXPECT_EQ(run({}), 1);
  EXPECT_NE(out().find("logs"), std::string::npos) << out();
}

TEST_F(KivProcess, RefusedSizesAreReportedAndTheDefaultsKept) {
  auto data = dir_ / "data";
  writeConf(data.string(), R"(, "memlimit": -4)");
  pid_t pid = start({}, {{"KIV_DATAMAXSIZE", "0"}});
  ASSERT_TRUE(waitStarted(pid, data)) << out() << err();
  kill(pid, SIGTERM);
  EXPECT_EQ(wait(pid), 0);
  std::string o = out();
  EXPECT_NE(o.find("KIV_DATAMAXSIZE=0 refused"), std::string::npos) << o;
  EXPECT_NE(o.find("\"memlimit\" -4 refused"), std::string::npos) << o;
  // Told again in kiv.log, which did not exist yet when they were refused.
  const std::string log = readFile(data / "logs" / "kiv.log");
  EXPECT_EQ(count(log, "WARN environment KIV_DATAMAXSIZE=0 refused"), 1u) << log;
  EXPECT_EQ(count(log, "WARN configuration \"memlimit\" -4 refused"), 1u) << log;
}

TEST_F(KivProcess, EmptyDataDirectoryIsTheWorkingDirectory) {
  writeConf("");
  pid_t pid = start({});
  ASSERT_TRUE(waitStarted(pid, dir_)) << out() << err();
  kill(pid, SIGINT);
  EXPECT_EQ(wait(pid), 0);
  EXPECT_TRUE(fs::is_directory(dir_ / "kivfile"));
}

}  // namespace
