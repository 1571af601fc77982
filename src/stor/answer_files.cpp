// Stored forms decoded for answers: into counted memory, or into shared
// temporary files beside the data files.
#include "stor/answer_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "pelkit/compress/codec.h"
#include "pelkit/compress/length.h"
#include "sys/answer_budget.h"

namespace stor {

namespace {

using pelkit::util::SharedBytes;
using Grant = sys::AnswerBudget::Grant;

struct AnswerFile;

// The temporary files alive, by record key, and the keys being decoded now.
// Never destroyed: a file may outlive the engine in an answer still sent.
struct Registry {
  std::mutex mu;
  std::condition_variable decoded;
  std::unordered_map<std::string, std::weak_ptr<const AnswerFile>> files;
  std::unordered_set<std::string> decoding;
  std::atomic<int64_t> live{0};
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// One temporary file's mapping and the disk it is counted in. The file has no
// name: it goes with its mapping.
struct AnswerFile {
  char* addr = nullptr;
  size_t n = 0;
  std::optional<Grant> grant;
  std::string key;

  ~AnswerFile() {
    if (addr == nullptr) return;
    ::munmap(addr, n);
    Registry& r = registry();
    r.live.fetch_sub(1, std::memory_order_relaxed);
    std::lock_guard lk(r.mu);
    auto it = r.files.find(key);
    if (it != r.files.end() && it->second.expired()) r.files.erase(it);
  }
};

// Decodes `src` into exactly `out` and checks the result against its record.
Status decodeInto(const AnswerSource& src, std::span<char> out) {
  auto n = pelkit::compress::DecompressInto(src.type, src.stored.view(), out);
  if (n.err) return Status::Corruption("the stored form does not decode: " + n.err.Text());
  if (n.value != out.size()) return Status::Corruption("the stored form decodes to another length than it states");
  if (!src.verify(std::string_view(out.data(), out.size()))) {
    return Status::Corruption("the decoded bytes fail their fingerprint");
  }
  return {};
}

// Decodes into a buffer of the process's own, held with `grant`.
Status inMemory(const AnswerSource& src, size_t n, std::optional<Grant> grant, SharedBytes* out) {
  struct Held {
    std::unique_ptr<char[]> buf;
    std::optional<Grant> grant;
  };
  auto held = std::make_shared<Held>(Held{std::make_unique_for_overwrite<char[]>(n), std::move(grant)});
  if (Status s = decodeInto(src, std::span<char>(held->buf.get(), n))) return s;
  std::string_view view(held->buf.get(), n);
  *out = SharedBytes(std::move(held), view);
  return {};
}

// An unnamed file in `dir`; where the file system makes none, a named one
// removed at once (a kill in between leaves it to sweepAnswerFiles).
int openTemp(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = dir + "/" + kAnswerFilePrefix + "XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// The disk space temporary files are being given now: promised before the
// free space is read, so that two files made at once never both take what
// only one may.
struct Promised {
  std::mutex mu;
  int64_t bytes = 0;
};

Promised& promised() {
  static Promised* p = new Promised;
  return *p;
}

// Holds `n` bytes of `dir`'s disk for a temporary file while it is allocated;
// refused when the disk would then keep less than `keepFree` free.
class DiskHold {
 public:
  DiskHold(const std::string& dir, int64_t n, int64_t keepFree) : n_(n) {
    Promised& p = promised();
    std::lock_guard lk(p.mu);
    struct statvfs st {};
    if (keepFree > 0 && ::statvfs(dir.c_str(), &st) == 0) {
      const int64_t free = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
      if (free - p.bytes - n < keepFree) {
        status_ = Status::Refused("the disk is too full for a temporary answer: " + std::to_string(free >> 20) +
                                  " MiB are free, and the data files and the metadata store keep " +
                                  std::to_string(keepFree >> 20) + " MiB");
        n_ = 0;
        return;
      }
    }
    p.bytes += n_;
  }
  ~DiskHold() {
    Promised& p = promised();
    std::lock_guard lk(p.mu);
    p.bytes -= n_;
  }
  DiskHold(const DiskHold&) = delete;
  DiskHold& operator=(const DiskHold&) = delete;
  const Status& status() const { return status_; }

 private:
  int64_t n_;
  Status status_;
};

// A temporary file of `n` bytes, allocated on disk (a sparse file would turn a
// full disk into SIGBUS), mapped, with `src` decoded into it.
Result<std::shared_ptr<const AnswerFile>> makeFile(const AnswerSource& src, size_t n, std::optional<Grant> grant) {
  std::optional<DiskHold> hold(std::in_place, src.dir, static_cast<int64_t>(n), src.keepFree);
  if (hold->status()) return {nullptr, hold->status()};
  const int fd = openTemp(src.dir);
  if (fd < 0) return {nullptr, Status::FromErrno("a temporary file in " + src.dir, errno)};
  const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(n));
  hold.reset();  // allocated or not: the free space now says so
  void* p = rc == 0 ? ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  const int mapErr = errno;
  ::close(fd);
  if (rc == ENOSPC) return {nullptr, Status::Refused("the disk has no room for a temporary file")};
  if (rc != 0) return {nullptr, Status::FromErrno("allocating a temporary file", rc)};
  if (p == MAP_FAILED) return {nullptr, Status::FromErrno("mapping a temporary file", mapErr)};
  auto f = std::make_shared<AnswerFile>();
  f->addr = static_cast<char*>(p);
  f->n = n;
  if (grant) f->grant.emplace(std::move(*grant));
  f->key = src.key;
  registry().live.fetch_add(1, std::memory_order_relaxed);
  if (Status s = decodeInto(src, std::span<char>(f->addr, n))) return {nullptr, s};
  ::mprotect(p, n, PROT_READ);
  return {std::move(f), {}};
}

// Ends a decoding of `key` however it leaves: its waiters look again.
struct Decoding {
  Registry& r;
  const std::string& key;
  ~Decoding() {
    {
      std::lock_guard lk(r.mu);
      r.decoding.erase(key);
    }
    r.decoded.notify_all();
  }
};

// The temporary file of `src` that readers hold now, or a new one counted in
// the target's disk budget.
Status inFile(const AnswerSource& src, size_t n, sys::DecodeTarget& to, SharedBytes* out) {
  Registry& r = registry();
  std::shared_ptr<const AnswerFile> f;
  {
    std::unique_lock lk(r.mu);
    for (;;) {
      auto it = r.files.find(src.key);
      if (it != r.files.end() && (f = it->second.lock())) break;
      if (r.decoding.insert(src.key).second) break;
      r.decoded.wait(lk);  // another reader decodes it: share its file
    }
  }
  if (!f) {
    Decoding decoding{r, src.key};
    std::optional<Grant> grant =
        to.disk ? to.disk->TryTake(to.address, static_cast<int64_t>(n)) : std::nullopt;
    if (to.disk && !grant) return Status::Refused("the disk of answers in flight is used up");
    auto made = makeFile(src, n, std::move(grant));
    if (made.status) return made.status;
    f = std::move(made.value);
    std::lock_guard lk(r.mu);
    r.files[src.key] = f;
  }
  std::string_view view(f->addr, f->n);
  *out = SharedBytes::Mapped(std::move(f), view);
  return {};
}

}  // namespace

Status decodeAnswer(const AnswerSource& src, sys::DecodeTarget& to, SharedBytes* out) {
  auto len = pelkit::compress::DecodedLength(src.type, src.stored.view(), src.maxOut);
  if (len.err) return Status::Corruption("the stored form does not decode: " + len.err.Text());
  const size_t n = len.value;
  if (static_cast<int64_t>(n) < sys::kCountedAnswer) return inMemory(src, n, std::nullopt, out);
  if (static_cast<int64_t>(n) < kFileAnswer) {
    if (!to.memory) return inMemory(src, n, std::nullopt, out);
    if (std::optional<Grant> g = to.memory->TryTake(to.address, static_cast<int64_t>(n))) {
      return inMemory(src, n, std::move(g), out);
    }
  }
  Status s = inFile(src, n, to, out);
  if (s.code() == Status::Code::kRefused) {
    to.refused = true;
    to.why = s.message();
  }
  return s;
}

void sweepAnswerFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string_view prefix(kAnswerFilePrefix);
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(prefix)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

int64_t liveAnswerFiles() { return registry().live.load(std::memory_order_relaxed); }

}  // namespace stor
