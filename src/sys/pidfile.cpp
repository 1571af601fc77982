// The pid file and its lock.
#include "sys/pidfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "sys/exit.h"
#include "sys/logsink.h"

namespace sys {

namespace {

// Kept so the lock lasts until the process ends; writePid writes through it instead of opening the
// file again.
std::unique_ptr<PidFile> held;  // the server's own, for the life of the process

// What the file says now (a process id, or nothing yet).
std::string content(int fd) {
  char buf[32];
  // Reads at most 32 bytes from offset 0 without moving the file offset; an error or an empty file
  // gives "".
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

thrift::Result<std::unique_ptr<PidFile>> PidFile::Lock(const std::string& dir, bool* busy) {
  if (busy) *busy = false;
  std::string logs = dir + "/logs";
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  std::string path = logs + "/kiv.pid";
  // O_CLOEXEC keeps child processes from inheriting the descriptor, and with it the lock, past
  // this process's end.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return {nullptr, thrift::Error("open " + path + ": " + std::strerror(errno))};
  // LOCK_NB makes a second start fail at once instead of waiting for the first server to end.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    std::string pid = content(fd);
    close(fd);
    if (err != EWOULDBLOCK) return {nullptr, thrift::Error("lock " + path + ": " + std::strerror(err))};
    if (busy) *busy = true;
    std::string who = pid.empty() ? "another process" : "the running kiv process " + pid;
    return {nullptr, thrift::Error("the data directory " + dir + " is in use by " + who + " (" +
                                   path + " is locked)")};
  }
  // A pid file that others could rewrite would let them aim the stop command.
  struct stat st {};
  // Masking with 0755 drops group and other write bits, e.g. 0664 becomes 0644.
  if (fstat(fd, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fchmod(fd, st.st_mode & 0755);
  }
  return {std::unique_ptr<PidFile>(new PidFile(fd, dir)), {}};
}

PidFile::~PidFile() { close(fd_); }

void PidFile::Write() const {
  std::string pid = std::to_string(getpid());
  // Truncating first keeps a shorter pid from leaving old digits behind, e.g. "987" over "12345"
  // would read "98745".
  if (ftruncate(fd_, 0) != 0) return;
  [[maybe_unused]] ssize_t n = pwrite(fd_, pid.data(), pid.size(), 0);
}

void holdPidFile(const std::string& dir) {
  bool busy = false;
  auto locked = PidFile::Lock(dir, &busy);
  if (busy) {
    std::cout << locked.err.Text() << "\n";
    Exit(1);
  }
  if (locked.err) {
    logWarn("no lock on the pid file, so a second start on this data directory is not refused: " +
            locked.err.Text());
    return;
  }
  held = std::move(locked.value);
}

void writePid(const std::string& dir) {
  // A second flock from this process on a new open file would conflict with held's own lock.
  if (held && held->Dir() == dir) return held->Write();
  auto locked = PidFile::Lock(dir);
  if (!locked.err) locked.value->Write();
}

}  // namespace sys
