// Whole-file helpers and the directory sync over POSIX calls.
#include "pelkit/util/file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelkit::util {

namespace {

thrift::Error SysError(const char* op, const std::string& path, int err) {
  return thrift::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

bool IsFileExist(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno == EEXIST;
}

thrift::Result<std::string> ReadFile(const std::string& path) {
  thrift::Result<std::string> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.err = SysError("open", path, errno);
    return out;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    out.err = SysError("stat", path, errno);
    ::close(fd);
    return out;
  }
  std::string& buf = out.value;
  // A size of zero gives an empty buffer, and the loop then gathers everything through extra.
  buf.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  size_t used = 0;
  char extra[4096];  // catches growth after fstat without resizing the buffer twice
  // The loop fills the buffer up to the size fstat gave, then reads into extra and appends, so a
  // file that grew since fstat is read whole. A file that shrank ends early and is cut to used
  // below.
  for (;;) {
    const bool inBuffer = used < buf.size();
    const ssize_t n = inBuffer ? ::read(fd, buf.data() + used, buf.size() - used)
                               : ::read(fd, extra, sizeof extra);
    // A read interrupted by a signal is retried instead of being reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.err = SysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    if (!inBuffer) buf.append(extra, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  if (out.err) {
    // On a read error the partial content is dropped, so the caller gets either every byte or
    // none.
    buf.clear();
  } else {
    buf.resize(used);
  }
  return out;
}

thrift::Error SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  thrift::Error err;
  // Syncing the directory's descriptor flushes its entries; it is closed whether or not the fsync
  // fails.
  if (::fsync(fd) != 0) err = SysError("fsync", dir, errno);
  ::close(fd);
  return err;
}

}  // namespace pelkit::util
