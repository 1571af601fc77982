// File opening that honours the umask.
#include "util/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

thrift::Result<File> OpenFile(const std::string& name, int flags, unsigned perm) {
  int fd = ::open(name.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) {
    return {File(), thrift::Error("open " + name + ": " + std::strerror(errno))};
  }
  return {File(fd), {}};
}

}  // namespace util
