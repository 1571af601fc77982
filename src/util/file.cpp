// File opening that honours the umask.
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace util {

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

thrift::Error File::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(release());
  if (rc != 0) return thrift::Error(std::string("close: ") + std::strerror(errno));
  return {};
}

namespace {

// The process's file mode creation mask, read without changing it (umask(2)
// cannot read it without setting it, which would race with other threads).
std::optional<mode_t> currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    char* end = nullptr;
    const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
    if (end == line.c_str() + 6 || mask > 0777) return std::nullopt;
    return static_cast<mode_t>(mask);
  }
  return std::nullopt;
}

}  // namespace

thrift::Result<File> OpenFile(const std::string& name, int flags, unsigned perm) {
  int fd = ::open(name.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) {
    return {File(), thrift::Error("open " + name + ": " + std::strerror(errno))};
  }
  // An existing file gets the bits asked for too. Unreadable status or mask:
  // the check is skipped; a failed change is not an error of the open.
  struct stat st {};
  const std::optional<mode_t> mask = currentUmask();
  if (mask && ::fstat(fd, &st) == 0) {
    const mode_t want = static_cast<mode_t>(perm) & 0777 & ~*mask;
    if ((st.st_mode & 0777) != want) (void)::fchmod(fd, want);
  }
  return {File(fd), {}};
}

}  // namespace util
