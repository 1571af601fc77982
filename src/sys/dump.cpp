// Writing and reading dump files.
#include "sys/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sys::dump {

namespace {

// Each refill in take asks read for up to 1 MiB at once.
constexpr size_t kReadBuffer = 1 << 20;
// Record flushes buf_ once it holds at least this many bytes; a record of at least this size skips
// buf_ entirely.
constexpr size_t kWriteBuffer = 1 << 20;

std::string errnoText(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Appends the low `width` bytes of n, most significant first: n = 300 with width 2 gives 0x01
// 0x2C. Higher bits are dropped, so callers check the range first.
void putLength(std::string& out, uint64_t n, size_t width) {
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

// Inverse of putLength: bytes 0x01 0x2C give (1 << 8) | 44 = 300.
uint64_t getLength(const unsigned char* p, size_t width) {
  uint64_t n = 0;
  for (size_t i = 0; i < width; ++i) n = (n << 8) | p[i];
  return n;
}

}  // namespace

thrift::Result<Writer> Writer::Create(const std::string& path, uint8_t kind, bool& exists) {
  // Reset first so that a successful create reports false.
  exists = false;
  auto f = util::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0666);
  if (f.err) {
    struct stat st {};
    // O_EXCL makes an existing path fail the open; lstat does not follow a symlink, so even a
    // dangling link counts as existing.
    exists = ::lstat(path.c_str(), &st) == 0;
    return {Writer(), f.err};
  }
  Writer w;
  w.file_ = std::move(f.value);
  w.kind_ = kind;
  return {std::move(w), {}};
}

thrift::Error Writer::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than asked, so the loop resends the rest; EINTR is retried.
    ssize_t n = ::write(file_.fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return thrift::Error(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

thrift::Error Writer::flush() {
  thrift::Error err = writeAll(buf_);
  // The buffer is cleared even when the write failed, so those bytes are not tried again.
  buf_.clear();
  return err;
}

// Only appends to buf_; the two bytes reach the file with the first flush, ahead of every record
// collected after them.
thrift::Error Writer::Header(bool compressed) {
  buf_.push_back(static_cast<char>(kind_));
  buf_.push_back(static_cast<char>(compressed ? 1 : 0));
  return {};
}

thrift::Error Writer::Record(std::string_view bytes) {
  // Checked before the length field is appended, so a refused record leaves buf_ untouched.
  if (kind_ == kMeta && bytes.size() > kMaxMetaRecord) {
    return thrift::Error("a metadata record of " + std::to_string(bytes.size()) +
                         " bytes does not fit a dump (at most " + std::to_string(kMaxMetaRecord) +
                         ")");
  }
  // Keeps the length within the 4-byte field of a file-data dump.
  if (bytes.size() > UINT32_MAX) return thrift::Error("record too long for a dump");
  putLength(buf_, bytes.size(), LengthBytes(kind_));
  if (bytes.size() >= kWriteBuffer) {
    // A large record goes straight to the file after what is collected.
    if (thrift::Error err = flush()) return err;
    return writeAll(bytes);
  }
  buf_.append(bytes);
  return buf_.size() >= kWriteBuffer ? flush() : thrift::Error();
}

thrift::Error Writer::Close() {
  if (!file_.is_open()) return {};
  thrift::Error err = flush();
  if (!err && ::fdatasync(file_.fd()) != 0) {
    err = thrift::Error(std::string("sync: ") + std::strerror(errno));
  }
  thrift::Error closed = file_.Close();
  // A flush or sync failure is reported ahead of a close failure.
  return err ? err : closed;
}

thrift::Result<Reader> Reader::Open(const std::string& path) {
  // A plain open: util::OpenFile would also set the permission bits of the
  // user's dump file, which reading must leave as they are.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {Reader(), thrift::Error(errnoText("open", path, errno))};
  util::File f(fd);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) {
    return {Reader(), thrift::Error(errnoText("stat", path, errno))};
  }
  // A regular file is required so that st_size is a real length for the bounds checks in Next.
  if (!S_ISREG(st.st_mode)) return {Reader(), thrift::Error("read " + path + ": not a file")};
  Reader r;
  r.file_ = std::move(f);
  r.path_ = path;
  r.size_ = static_cast<uint64_t>(st.st_size);
  return {std::move(r), {}};
}

bool Reader::take(char* dst, size_t n, thrift::Error& err) {
  while (n > 0) {
    // Refills only when every buffered byte has been used; a read of 0 means the file ended before
    // n bytes.
    if (bufPos_ == buf_.size()) {
      buf_.resize(kReadBuffer);
      bufPos_ = 0;
      ssize_t got;
      do {
        got = ::read(file_.fd(), buf_.data(), buf_.size());
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        buf_.clear();
        err = thrift::Error(got < 0 ? errnoText("read", path_, errno)
                                    : "read " + path_ + ": the file ended early");
        return false;
      }
      buf_.resize(static_cast<size_t>(got));
    }
    size_t chunk = std::min(n, buf_.size() - bufPos_);
    std::memcpy(dst, buf_.data() + bufPos_, chunk);
    bufPos_ += chunk;
    // offset_ counts every byte consumed, header included; Next compares it with size_.
    offset_ += chunk;
    dst += chunk;
    n -= chunk;
  }
  return true;
}

bool Reader::Header(uint8_t& kind, uint8_t& compression) {
  // A file shorter than the header is refused without reading.
  if (size_ < 2) return false;
  char h[2];
  thrift::Error ignored;
  if (!take(h, 2, ignored)) return false;
  kind = static_cast<uint8_t>(h[0]);
  compression = static_cast<uint8_t>(h[1]);
  return true;
}

bool Reader::Next(uint8_t kind, size_t maxRecord, std::string& out, thrift::Error& err) {
  err = thrift::Error();
  if (offset_ < 2) {
    // No header was read (a file shorter than 2 bytes): records start at 2.
    if (size_ <= 2) return false;
    char skip[2];
    if (!take(skip, 2 - static_cast<size_t>(offset_), err)) return false;
  }
  // Ending exactly on a record boundary is the normal end: false with err empty.
  if (offset_ >= size_) return false;
  const size_t width = LengthBytes(kind);
  if (size_ - offset_ < width) {
    err = thrift::Error("read " + path_ + ": a record length is cut short at offset " +
                        std::to_string(offset_));
    return false;
  }
  // Four bytes hold either width, since LengthBytes gives 2 or 4.
  unsigned char len[4];
  if (!take(reinterpret_cast<char*>(len), width, err)) return false;
  uint64_t n = getLength(len, width);
  // Checked before resize, so a corrupt length allocates nothing: with size_ 100, offset_ 6 and n
  // = 1000, an error is returned.
  if (n > size_ - offset_) {
    err = thrift::Error("read " + path_ + ": a record of " + std::to_string(n) +
                        " bytes runs past the end of the file");
    return false;
  }
  if (n > maxRecord) {
    err = thrift::Error("read " + path_ + ": a record of " + std::to_string(n) +
                        " bytes is longer than the limit of " + std::to_string(maxRecord));
    return false;
  }
  out.resize(static_cast<size_t>(n));
  return take(out.data(), out.size(), err);
}

}  // namespace sys::dump
