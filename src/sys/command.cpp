// Command dispatch and the stop command.
#include "sys/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>

#include "pelkit/util/decimal.h"
#include "pelkit/util/file.h"
#include "sys/conf.h"
#include "sys/dumpcmd.h"
#include "sys/exit.h"
#include "sys/flag.h"

namespace sys {

namespace {

// The content of the pid file under the data directory `dir`; an error when it
// cannot be read.
thrift::Result<std::string> readPidFile(const std::string& dir) {
  return pelkit::util::ReadFile(dir + "/logs/kiv.pid");
}

// The process descriptor calls, straight through the system call (the C library's
// header for them is not usable from C++ here).
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

std::string errnoText(int err) { return std::strerror(err); }

// The executable a process runs, without the marker of a replaced file.
std::optional<std::string> exeOf(const std::string& proc, int& err) {
  char buf[PATH_MAX];
  ssize_t n = readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

// Empty when process `pid` runs this program's executable (the same file, or a
// file at the same path, as after a rebuild); otherwise why it does not.
std::string notThisProgram(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  int err = 0;
  auto theirs = exeOf(proc, err);
  if (!theirs) return errnoText(err);
  auto ours = exeOf("/proc/self", err);
  if (ours && *ours == *theirs) return "";
  struct stat a {}, b {};
  if (stat((proc + "/exe").c_str(), &a) == 0 && stat("/proc/self/exe", &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    return "";
  }
  return "process " + std::to_string(pid) + " runs " + *theirs + ", not kiv";
}

// Sends SIGKILL through a pidfd, so that the process checked is the one signalled.
int killChecked(pid_t pid, std::ostream& out) {
  int fd = pidfdOpen(pid);
  if (fd < 0) {
    out << "could not find process with PID " << pid << ": " << errnoText(errno) << "\n";
    return 1;
  }
  std::string why = notThisProgram(pid);
  // The checks above read /proc/<pid>: they describe our process only if it is
  // still alive now (a pid is not reused while its process lives).
  if (why.empty() && pidfdSignal(fd, 0) != 0) why = errnoText(errno);
  if (!why.empty()) {
    close(fd);
    out << "openProcess failed: " << why << "\n";
    return 1;
  }
  if (pidfdSignal(fd, SIGKILL) != 0) {
    int err = errno;
    close(fd);
    out << "terminateProcess failed: " << errnoText(err) << "\n";
    return 1;
  }
  close(fd);
  out << "stop kiv for process " << pid << ".\n";
  return 0;
}

// Ends the server that `-p` names (a process id, or a data directory whose pid file
// names it), else the one of the configured data directory. Every stop that ends
// no server says why on a line of its own and answers 1.
int stop(std::ostream& out) {
  const std::string& p = Flags.p;
  std::string dir;
  if (p.empty()) {
    dir = DataDir;
  } else if (pelkit::util::ParseInt64(p)) {
    return sendTerminated(p, out);
  } else {
    dir = p;
  }
  auto text = readPidFile(dir);
  if (text.err) {
    if (p.empty()) {
      out << "the kiv data directory cannot be found under the current directory.\n"
          << "add -p to specify the pid or kiv data directory.\n";
    } else {
      out << "kiv data directory cannot be parsed:" << p << "\n";
    }
    return 1;
  }
  if (text.value.empty()) {
    out << "no kiv process id in " << dir << "/logs/kiv.pid\n";
    return 1;
  }
  return sendTerminated(text.value, out);
}

}  // namespace

int sendTerminated(const std::string& pid, std::ostream& out) {
  auto id = pelkit::util::ParseInt64(pid);
  // On Linux 0 and negative ids signal whole process groups: never valid here.
  if (!id || *id <= 0 || *id > INT_MAX) {
    out << "invalid process ID: " << pid << "\n";
    return 1;
  }
  return killChecked(static_cast<pid_t>(*id), out);
}

int runService(const std::string& command, std::ostream& out) {
  if (command == "stop") return stop(out);
  if (command == "export") {
    if (Flags.file) return exportfile(out);
    if (Flags.start > 0 || Flags.limit > 0) return exportincr(out);
    return exportmeta(out);
  }
  if (command == "import") return Flags.file ? importfile(out) : importmeta(out);
  out << "could not find service with: " << command << "\n";
  return 1;
}

void praseService(const std::string& command) {
  int code = runService(command, std::cout);
  Exit(code);
}

}  // namespace sys
