// Memory-mapped append file over mmap(2), with posix_fallocate for new files.
#include "pelkit/mmap/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace pelkit::mmap {

struct Mmap::Region {
  Region(char* a, size_t l, int f) : addr(a), len(l), fd(f) {}
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region() {
    munmap(addr, len);
    close(fd);
  }
  char* const addr;
  const size_t len;
  const int fd;
};

namespace {

const thrift::Error& Unmapped() {
  static const thrift::Error err("the file is unmapped");
  return err;
}
const thrift::Error& TooLarge() {
  static const thrift::Error err("exceeding file size limit");
  return err;
}

thrift::Error SysError(const std::string& what, int errnum) {
  return thrift::Error(what + ": " + std::strerror(errnum));
}

int64_t PageSize() {
  static const int64_t size = sysconf(_SC_PAGESIZE);
  return size;
}

}  // namespace

Mmap::Mmap(std::shared_ptr<Region> region, int64_t size, int64_t offset)
    : region_(std::move(region)), base_(region_->addr), maxsize_(size), offset_(offset) {}

thrift::Error Mmap::CheckMapped() const {
  // Relaxed is enough: the region stays valid whatever this load sees, the
  // flag only turns away work that begins after Unmap.
  if (!mapped_.load(std::memory_order_relaxed)) return Unmapped();
  return {};
}

thrift::Result<Mmap::Reservation> Mmap::Reserve(int64_t n) {
  if (auto err = CheckMapped()) return {{}, err};
  if (n < 0) return {{}, thrift::Error("negative length")};
  // The cursor only publishes positions, never bytes, so relaxed order does.
  int64_t start = offset_.load(std::memory_order_relaxed);
  do {
    if (n > maxsize_ - start) return {{}, TooLarge()};
  } while (!offset_.compare_exchange_weak(start, start + n, std::memory_order_relaxed));
  return {{start, std::span<char>(base_ + start, static_cast<size_t>(n))}, {}};
}

thrift::Result<int64_t> Mmap::Append(std::string_view bytes) {
  auto [r, err] = Reserve(static_cast<int64_t>(bytes.size()));
  if (err) return {0, err};
  if (!bytes.empty()) std::memcpy(r.bytes.data(), bytes.data(), bytes.size());
  return {r.start, {}};
}

thrift::Result<int64_t> Mmap::AppendSync(std::string_view bytes) {
  auto [start, err] = Append(bytes);
  if (err) return {0, err};
  return {start, SyncToDisk(start, static_cast<int64_t>(bytes.size()))};
}

thrift::Error Mmap::Claim(int64_t position, int64_t n) {
  if (position < 0) return thrift::Error("negative offset");
  if (position > maxsize_ || n > maxsize_ - position) return TooLarge();
  int64_t end = position + n;
  int64_t cur = offset_.load(std::memory_order_relaxed);
  while (end > cur && !offset_.compare_exchange_weak(cur, end, std::memory_order_relaxed)) {
  }
  return {};
}

thrift::Error Mmap::WriteAt(std::string_view bytes, int64_t position) {
  if (auto err = CheckMapped()) return err;
  if (auto err = Claim(position, static_cast<int64_t>(bytes.size()))) return err;
  if (!bytes.empty()) std::memcpy(base_ + position, bytes.data(), bytes.size());
  return {};
}

thrift::Error Mmap::WriteAtSync(std::string_view bytes, int64_t position) {
  if (auto err = WriteAt(bytes, position)) return err;
  return SyncToDisk(position, static_cast<int64_t>(bytes.size()));
}

thrift::Result<util::SharedBytes> Mmap::Read(int64_t offset, int64_t length) const {
  if (auto err = CheckMapped()) return {{}, err};
  if (offset < 0) return {{}, thrift::Error("negative offset")};
  if (length < 0) return {{}, thrift::Error("negative length")};
  if (offset > maxsize_ || length > maxsize_ - offset) {
    return {{}, thrift::Error("read beyond the end of the file")};
  }
  return {util::SharedBytes::Mapped(region_, std::string_view(base_ + offset, static_cast<size_t>(length))),
          {}};
}

util::SharedBytes Mmap::Bytes() const {
  if (!Mapped()) return {};
  return util::SharedBytes::Mapped(region_, std::string_view(base_, static_cast<size_t>(maxsize_)));
}

thrift::Error Mmap::SyncToDisk(int64_t position, int64_t length) {
  if (auto err = CheckMapped()) return err;
  if (position < 0) return thrift::Error("negative offset");
  if (length < 0) return thrift::Error("negative length");
  if (position > maxsize_ || length > maxsize_ - position) return TooLarge();
  if (length == 0) return {};
  // msync wants a page-aligned start; the mapping itself starts on a page.
  int64_t start = position - position % PageSize();
  // On Linux a synchronous msync writes the range's pages and flushes the
  // file's data to the device as fdatasync does (a second flush after it only
  // costs another round trip to the disk). The file's size and blocks were
  // fixed when it was made, so no other metadata needs to reach the disk.
  if (msync(base_ + start, static_cast<size_t>(position + length - start), MS_SYNC) != 0) {
    return SysError("msync", errno);
  }
  return {};
}

thrift::Error Mmap::Flush() { return SyncToDisk(0, maxsize_); }

thrift::Error Mmap::DetachTail(int64_t from) {
  if (from < 0 || from > maxsize_) return thrift::Error("offset outside the file");
  const int64_t page = PageSize();
  const int64_t start = (from + page - 1) / page * page;
  if (start >= maxsize_) return {};
  // One call swaps the pages atomically: a reader sees the file's page or a
  // zero page, never a hole. The region's munmap covers the new pages too.
  void* at = ::mmap(base_ + start, static_cast<size_t>(maxsize_ - start), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (at == MAP_FAILED) return SysError("mmap", errno);
  return {};
}

thrift::Error Mmap::Unmap() {
  mapped_.store(false, std::memory_order_relaxed);
  return {};
}

thrift::Error Mmap::UnmapAndCloseFile() { return Unmap(); }

thrift::Error Mmap::Close() {
  if (auto err = Flush()) return err;
  return Unmap();
}

thrift::Result<std::shared_ptr<Mmap>> NewMMAP(int fd, int64_t offset) {
  auto fail = [fd](thrift::Error err) -> thrift::Result<std::shared_ptr<Mmap>> {
    close(fd);
    return {nullptr, std::move(err)};
  };
  if (offset < 0) return fail(thrift::Error("negative offset"));
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail(SysError("fstat", errno));
  int64_t size = st.st_size;
  if (size == 0) return fail(thrift::Error("the file capacity is zero"));
  if (size <= offset) return fail(thrift::Error("offset Exceeds the file limit"));
  void* addr = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return fail(SysError("mmap", errno));
  std::shared_ptr<Mmap::Region> region;
  try {
    region = std::make_shared<Mmap::Region>(static_cast<char*>(addr), static_cast<size_t>(size), fd);
  } catch (const std::bad_alloc&) {
    munmap(addr, static_cast<size_t>(size));
    return fail(thrift::Error("out of memory"));
  }
  try {
    return {std::make_shared<Mmap>(std::move(region), size, offset), {}};
  } catch (const std::bad_alloc&) {
    return {nullptr, thrift::Error("out of memory")};  // the region closes fd
  }
}

thrift::Result<std::shared_ptr<Mmap>> CreateMMAP(const std::string& path, int64_t size) {
  if (size <= 0) return {nullptr, thrift::Error("the file capacity is zero")};
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return {nullptr, SysError("open " + path, errno)};
  if (int rc = posix_fallocate(fd, 0, size); rc != 0) {
    close(fd);
    unlink(path.c_str());
    return {nullptr, SysError("allocate " + path, rc)};
  }
  auto result = NewMMAP(fd, 0);
  if (result.err) unlink(path.c_str());
  return result;
}

thrift::Result<std::shared_ptr<Mmap>> OpenMMAP(const std::string& path, int64_t offset) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {nullptr, SysError("open " + path, errno)};
  return NewMMAP(fd, offset);
}

}  // namespace pelkit::mmap
