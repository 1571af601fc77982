// The pid file <data>/logs/kiv.pid and the lock on it that lets one server at a
// time use a data directory.
#pragma once

#include <memory>
#include <string>

#include "tavrin/thrift/error.h"

namespace sys {

// The pid file, open and locked (flock, exclusive) until the object goes. The
// lock belongs to the open file: a second server, which opens the file anew,
// cannot take it while the first one runs, and the kernel drops it when the
// process ends, however it ends.
class PidFile {
 public:
  // Opens <dir>/logs/kiv.pid (creating it and the directory, never writable by
  // others) and locks it, without changing its content. When another open file
  // holds the lock, `busy` is set and the error names the process written in
  // the file; any other error says what failed.
  static thrift::Result<std::unique_ptr<PidFile>> Lock(const std::string& dir, bool* busy = nullptr);
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Replaces the content with this process's id in decimal; failures are ignored.
  void Write() const;
  const std::string& Dir() const { return dir_; }

 private:
  PidFile(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
  int fd_;
  std::string dir_;
};

// Locks the pid file of `dir` for the life of the process (sys::writePid then
// writes through it). When another process holds it, prints so to standard
// output and ends the process with code 1; a pid file that cannot be opened or
// locked at all is reported with a WARN and start-up goes on. Called before the
// log file or the pid file is written.
void holdPidFile(const std::string& dir);

// Writes <dir>/logs/kiv.pid: the process id in decimal, nothing else. The file is
// never writable by others. Written through the file that holdPidFile locked for
// `dir`; otherwise only when no other process holds its lock. Failures are
// ignored.
void writePid(const std::string& dir);

}  // namespace sys
