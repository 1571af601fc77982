// The operating system's Env over POSIX files, mmap and msync.
#include "stor/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "pelkit/util/file.h"

namespace stor {

// Implements the engine's file-system seam over POSIX descriptors: PosixEnv creates, maps,
// renames, lists and truncates files and hands out PosixFile objects for positioned I/O, while
// WriteFull and ReadFull repeat those single calls until every byte has moved. System errors
// become Status values, and fromErrno turns ENOENT and EEXIST into kNotFound and kExists so
// callers can branch on them. Env::Default hands the one PosixEnv to the whole process.
Status WriteFull(File& f, int64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = f.Write(offset, bytes);
    if (n.status) return n.status;
    // A zero-byte write without an error would make this loop spin forever, so it is reported as
    // an I/O error instead.
    if (n.value == 0) return Status::IOError("write made no progress");
    bytes.remove_prefix(n.value);
    offset += static_cast<int64_t>(n.value);
  }
  return {};
}

Status ReadFull(const File& f, int64_t offset, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = f.Read(offset + static_cast<int64_t>(got), out + got, n - got);
    if (r.status) return r.status;
    // A zero read means the file ended early: asking for n = 8 with 5 bytes left reads 5, then
    // gets 0 and answers Corruption.
    if (r.value == 0) return Status::Corruption("the file ends before the bytes read");
    got += r.value;
  }
  return {};
}

// Any failure to open or read answers false, so a file that cannot be read is never taken as
// empty; with fingerprintLen 32 it inspects the first 320 bytes.
bool isEmptyBigFile(Env& env, const std::string& path, size_t fingerprintLen) {
  auto f = env.OpenFile(path);
  if (f.status) return false;
  std::string buf(10 * fingerprintLen, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    auto r = f.value->Read(static_cast<int64_t>(got), buf.data() + got, buf.size() - got);
    if (r.status) return false;
    if (r.value == 0) break;  // the rest counts as zero
    got += r.value;
  }
  return buf.find_first_not_of('\0') == std::string::npos;
}

namespace {

Status fromErrno(std::string_view what, const std::string& path, int err) {
  std::string context = std::string(what) + " " + path;
  // Only these two errno values get codes of their own; every other goes to Status::FromErrno with
  // the operation and path as context.
  if (err == ENOENT) return Status::NotFound(context + ": no such file");
  if (err == EEXIST) return Status::Exists(context + ": the name is taken");
  return Status::FromErrno(context, err);
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  Result<size_t> Write(int64_t offset, std::string_view bytes) override {
    for (;;) {
      // pwrite may write fewer bytes than asked, and that count goes back to WriteFull; on EINTR
      // nothing was written, so the same call is repeated.
      ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n >= 0) return {static_cast<size_t>(n), {}};
      if (errno != EINTR) return {0, Status::FromErrno("write", errno)};
    }
  }
  Result<size_t> Read(int64_t offset, char* out, size_t n) const override {
    for (;;) {
      ssize_t r = ::pread(fd_, out, n, static_cast<off_t>(offset));
      if (r >= 0) return {static_cast<size_t>(r), {}};
      if (errno != EINTR) return {0, Status::FromErrno("read", errno)};
    }
  }
  Status Sync() override {
    if (::fsync(fd_) != 0) return Status::FromErrno("fsync", errno);
    return {};
  }

 private:
  int fd_;
};

class PosixEnv final : public Env {
 public:
  Result<std::shared_ptr<pelkit::mmap::Mmap>> NewMapped(const std::string& path, int64_t size) override {
    if (size <= 0) return {nullptr, Status::InvalidArgument("a data file needs a positive size")};
    // O_EXCL makes a taken name fail with EEXIST, which becomes kExists, rather than reusing an
    // existing file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return {nullptr, fromErrno("create", path, errno)};
    // posix_fallocate returns its error code instead of setting errno, so rc is passed on, and the
    // half-made file is closed and unlinked.
    if (int rc = ::posix_fallocate(fd, 0, size); rc != 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return {nullptr, fromErrno("allocate", path, rc)};
    }
    auto mm = pelkit::mmap::NewMMAP(fd, 0);  // takes fd
    // The created file is unlinked here too, so a failed mapping leaves nothing behind.
    if (mm.err) {
      ::unlink(path.c_str());
      return {nullptr, Status::IOError("map " + path, mm.err)};
    }
    return {std::move(mm.value), {}};
  }

  Result<std::shared_ptr<pelkit::mmap::Mmap>> OpenMapped(const std::string& path, int64_t cursor) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return {nullptr, fromErrno("open", path, errno)};
    auto mm = pelkit::mmap::NewMMAP(fd, cursor);
    // Unlike NewMapped, nothing is unlinked on failure, since the file existed before this call.
    if (mm.err) return {nullptr, Status::IOError("map " + path, mm.err)};
    return {std::move(mm.value), {}};
  }

  Status SyncMapped(pelkit::mmap::Mmap& mm, int64_t from, int64_t n) override {
    if (thrift::Error err = mm.SyncToDisk(from, n)) return Status::IOError("sync a data file", err);
    return {};
  }

  Result<std::unique_ptr<File>> NewFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return {nullptr, fromErrno("create", path, errno)};
    return {std::make_unique<PosixFile>(fd), {}};
  }

  Result<std::unique_ptr<File>> OpenFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {nullptr, fromErrno("open", path, errno)};
    return {std::make_unique<PosixFile>(fd), {}};
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fromErrno("rename", from, errno);
    return {};
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return fromErrno("remove", path, errno);
    return {};
  }

  Status CreateDir(const std::string& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Status::IOError("mkdir " + dir + ": " + ec.message());
    return {};
  }

  Status SyncDir(const std::string& dir) override {
    if (thrift::Error err = pelkit::util::SyncDir(dir)) return Status::IOError("sync directory", err);
    return {};
  }

  Result<std::vector<std::string>> Children(const std::string& dir) override {
    Result<std::vector<std::string>> r;
    std::error_code ec;
    // The error_code overloads keep directory_iterator from throwing; an iteration error ends the
    // loop with ec set.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.is_regular_file(ec)) r.value.push_back(e.path().filename().string());
    }
    // A missing directory answers kNotFound so callers can tell it from other I/O errors; the
    // names already collected are still returned.
    if (ec == std::errc::no_such_file_or_directory) r.status = Status::NotFound("list " + dir + ": no such directory");
    else if (ec) r.status = Status::IOError("list " + dir + ": " + ec.message());
    // directory_iterator yields names in no set order, so they are sorted here to give the
    // ascending order Env promises.
    std::sort(r.value.begin(), r.value.end());
    return r;
  }

  Result<int64_t> FileSize(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {0, fromErrno("stat", path, errno)};
    return {static_cast<int64_t>(st.st_size), {}};
  }

  Status Truncate(const std::string& path, int64_t length) override {
    if (length < 0) return Status::InvalidArgument("truncate " + path + ": negative length");
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fromErrno("open", path, errno);
    Status s;
    // The fsync makes the cut durable before returning; the descriptor is closed on every path,
    // and the first failure is the status the caller sees.
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) s = fromErrno("truncate", path, errno);
    else if (::fsync(fd) != 0) s = fromErrno("fsync", path, errno);
    ::close(fd);
    return s;
  }
};

}  // namespace

Env* Env::Default() {
  static Env* env = new PosixEnv;  // never destroyed: threads may use it until the process ends
  return env;
}

}  // namespace stor
