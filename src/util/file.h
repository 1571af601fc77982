// Opening files for the storage engine and the dump commands.
#pragma once

#include <string>

#include "tavrin/thrift/error.h"

namespace util {

// An open file descriptor, closed when the owner goes away.
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.release()) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int release() noexcept;
  // Closes the file; the error of the close, if any.
  thrift::Error Close();

 private:
  int fd_ = -1;
};

// Opens `name` with the open(2) `flags` (close-on-exec added) and gives the file
// the permission bits `perm` as the umask leaves them, also when it existed with
// other bits (a failed change is ignored). The error names the file and the cause.
thrift::Result<File> OpenFile(const std::string& name, int flags, unsigned perm);

}  // namespace util
