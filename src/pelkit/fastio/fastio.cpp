// The append-mode file and its write combiner.
#include "pelkit/fastio/fastio.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pelkit/pool/pool.h"

namespace pelkit::fastio {
namespace {

constexpr size_t kQueueCapacity = 65536;
constexpr size_t kBufferSize = 4096;
constexpr size_t kMaxKeptCopy = 64 * 1024;

thrift::Error Errno(const char* op, int e) {
  return thrift::Error(std::string(op) + ": " + std::generic_category().message(e));
}

thrift::Error Closed() { return thrift::Error("file already closed"); }

// Writes all of p at the end of an append-mode file; the count is what was
// written before any failure.
thrift::Result<size_t> WriteAll(int fd, std::string_view p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Errno("write", errno)};
    }
    if (n == 0) return {done, thrift::Error("write: short write")};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

// One queued write. A Write's bytes are copied into `owned`; a WriteSync's
// bytes stay the caller's, who waits until the item is done.
struct Item {
  std::string owned;
  std::string_view data;
  int64_t offset = 0;             // where the data starts in the file
  bool sync = false;
  std::atomic<uint32_t> done{0};  // 1 once the data is in the file or failed
  std::atomic<int> refs{0};       // a sync item is released by drain and waiter
  thrift::Error err;
};

pool::Pool<Item>& ItemPool() {
  static auto* p = new pool::Pool<Item>(nullptr, [](Item& it) {
    if (it.owned.capacity() > kMaxKeptCopy) std::string().swap(it.owned);
    it.owned.clear();
    it.data = {};
    it.offset = 0;
    it.sync = false;
    it.done.store(0, std::memory_order_relaxed);
    it.refs.store(0, std::memory_order_relaxed);
    it.err = thrift::Error();
  });
  return *p;
}

void Release(Item* it) {
  std::unique_ptr<Item> p(it);
  ItemPool().Put(p);
}

// A 4096-byte buffered writer over a descriptor.
class BufferedWriter {
 public:
  thrift::Error Write(int fd, std::string_view p) {
    if (p.size() > kBufferSize - len_) {
      if (auto err = Flush(fd)) return err;
      if (p.size() >= kBufferSize) return WriteAll(fd, p).err;
    }
    std::memcpy(buf_ + len_, p.data(), p.size());
    len_ += p.size();
    return {};
  }
  thrift::Error Flush(int fd) {
    if (len_ == 0) return {};
    auto r = WriteAll(fd, std::string_view(buf_, len_));
    len_ = 0;
    return r.err;
  }

 private:
  char buf_[kBufferSize];
  size_t len_ = 0;
};

// The file handle and its write combiner.
//
// `cc_` counts writers inside Write/WriteSync: the one that finds itself alone
// writes straight to the file under `mu_` held shared (after draining anything
// still queued); the others queue their bytes. A drain runs under `mu_` held
// exclusively (or by the lone writer under its shared hold), so one drain runs
// at a time and never beside a direct write. `draining_` is set and cleared
// under `qmu_`, and a drain clears it only after finding the queue empty under
// that lock: a writer that queued its item and then sees `draining_` set can
// leave, because that drain will take the item; a writer that sees it clear
// drains the queue itself.
class FileHandle final : public File {
 public:
  FileHandle(int fd, int64_t offset) : fd_(fd), offset_(offset) {}
  ~FileHandle() override {
    if (!closed_.load()) Close();
  }

  thrift::Error Close() override;
  thrift::Result<size_t> Read(std::span<char> dst) override;
  thrift::Result<size_t> ReadAt(std::span<char> dst, int64_t pos) override;
  thrift::Result<size_t> Write(std::string_view p) override;
  thrift::Result<size_t> WriteAt(std::string_view p, int64_t pos) override;
  thrift::Result<int64_t> WriteSync(std::string_view p) override;
  int64_t Offset() const noexcept override { return offset_.load(); }

 private:
  struct Inside {  // keeps cc_ counting the writers inside
    explicit Inside(std::atomic<int32_t>& c) : cc(c), alone(c.fetch_add(1) + 1 == 1) {}
    ~Inside() { cc.fetch_sub(1); }
    std::atomic<int32_t>& cc;
    bool alone;
  };

  // Queues an item; false when the file is closed.
  bool Enqueue(Item* it);
  // Writes everything queued; the caller holds mu_ (see above).
  thrift::Error Drain();
  thrift::Result<size_t> WriteDirect(std::string_view p);

  int fd_;
  std::atomic<int64_t> offset_;
  std::atomic<bool> closed_{false};

  std::shared_mutex mu_;            // one drain at a time, apart from direct writes
  std::atomic<int32_t> cc_{0};      // writers inside Write or WriteSync
  std::atomic<int32_t> wc_{0};      // queued items not yet drained
  std::atomic<bool> draining_{false};

  std::mutex qmu_;                  // guards queue_, the setting of draining_ and closed_
  std::condition_variable not_full_;
  std::vector<Item*> queue_;
  thrift::Error drain_err_;         // first failed drain, reported again by Close

  // Owned by the running drain.
  std::vector<Item*> batch_;
  std::vector<Item*> waiting_;
  BufferedWriter bw_;
};

bool FileHandle::Enqueue(Item* it) {
  std::unique_lock<std::mutex> lk(qmu_);
  not_full_.wait(lk, [&] { return queue_.size() < kQueueCapacity || closed_.load(); });
  if (closed_.load()) return false;
  queue_.push_back(it);
  wc_.fetch_add(1);
  return true;
}

thrift::Error FileHandle::Drain() {
  {
    std::lock_guard<std::mutex> lk(qmu_);
    if (queue_.empty()) return {};
    draining_.store(true);
  }
  thrift::Error err;
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(qmu_);
      if (queue_.empty()) {
        draining_.store(false);
        break;
      }
      batch_.swap(queue_);
    }
    not_full_.notify_all();
    for (Item* it : batch_) {
      if (!err) {
        it->offset = offset_.load();
        err = bw_.Write(fd_, it->data);
        if (!err) offset_.fetch_add(static_cast<int64_t>(it->data.size()));
      }
      wc_.fetch_sub(1);
      if (it->sync) {
        waiting_.push_back(it);
      } else {
        Release(it);
      }
    }
    batch_.clear();
  }
  if (auto ferr = bw_.Flush(fd_); !err) err = ferr;
  for (Item* it : waiting_) {
    it->err = err;
    it->done.store(1);
    it->done.notify_all();
    if (it->refs.fetch_sub(1) == 1) Release(it);
  }
  waiting_.clear();
  if (err) {
    std::lock_guard<std::mutex> lk(qmu_);
    if (!drain_err_) drain_err_ = err;
  }
  return err;
}

thrift::Result<size_t> FileHandle::WriteDirect(std::string_view p) {
  auto r = WriteAll(fd_, p);
  offset_.fetch_add(static_cast<int64_t>(r.value));
  return r;
}

thrift::Result<size_t> FileHandle::Write(std::string_view p) {
  Inside inside(cc_);
  if (inside.alone) {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (closed_.load()) return {0, Closed()};
    if (wc_.load() > 0) (void)Drain();  // its failure is the drain's to report
    return WriteDirect(p);
  }

  std::unique_ptr<Item> owned = ItemPool().Get();
  Item* it = owned.get();
  it->owned.assign(p.data(), p.size());
  it->data = it->owned;
  if (!Enqueue(it)) return {0, Closed()};
  owned.release();  // the queue has it now; the drain returns it to the pool

  while (!draining_.load()) {
    if (mu_.try_lock()) {
      thrift::Error err = Drain();
      mu_.unlock();
      if (err) return {0, err};
      break;
    }
    std::this_thread::yield();
  }
  return {p.size(), {}};
}

thrift::Result<int64_t> FileHandle::WriteSync(std::string_view p) {
  Inside inside(cc_);
  if (inside.alone) {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (closed_.load()) return {0, Closed()};
    if (wc_.load() > 0) (void)Drain();
    const int64_t pos = offset_.load();
    auto r = WriteDirect(p);
    return {pos, r.err};
  }

  std::unique_ptr<Item> owned = ItemPool().Get();
  Item* it = owned.get();
  it->data = p;
  it->sync = true;
  it->refs.store(2);
  if (!Enqueue(it)) return {0, Closed()};
  owned.release();

  thrift::Error own_err;
  while (it->done.load() == 0) {
    if (draining_.load()) {
      it->done.wait(0);  // the running drain takes the item and signals it
      continue;
    }
    if (mu_.try_lock()) {
      own_err = Drain();
      mu_.unlock();
      continue;
    }
    std::this_thread::yield();
  }
  thrift::Result<int64_t> r{it->offset, it->err ? it->err : own_err};
  if (r.err) r.value = 0;
  if (it->refs.fetch_sub(1) == 1) Release(it);
  return r;
}

thrift::Error FileHandle::Close() {
  {
    std::lock_guard<std::mutex> lk(qmu_);
    if (closed_.load()) return Closed();
    closed_.store(true);
  }
  not_full_.notify_all();
  std::unique_lock<std::shared_mutex> lk(mu_);  // waits for a direct write or a drain
  thrift::Error err = Drain();
  if (::close(fd_) != 0 && !err) err = Errno("close", errno);
  fd_ = -1;
  std::lock_guard<std::mutex> qlk(qmu_);
  return err ? err : drain_err_;
}

thrift::Result<size_t> FileHandle::Read(std::span<char> dst) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  if (closed_.load()) return {0, Closed()};
  for (;;) {
    ssize_t n = ::read(fd_, dst.data(), dst.size());
    if (n >= 0) {
      if (n == 0 && !dst.empty()) return {0, thrift::Error("EOF")};
      return {static_cast<size_t>(n), {}};
    }
    if (errno != EINTR) return {0, Errno("read", errno)};
  }
}

thrift::Result<size_t> FileHandle::ReadAt(std::span<char> dst, int64_t pos) {
  if (pos < 0) return {0, thrift::Error("invalid argument")};
  std::shared_lock<std::shared_mutex> lk(mu_);
  if (closed_.load()) return {0, Closed()};
  size_t done = 0;
  while (done < dst.size()) {
    ssize_t n = ::pread(fd_, dst.data() + done, dst.size() - done, pos + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Errno("read", errno)};
    }
    if (n == 0) return {done, thrift::Error("EOF")};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

thrift::Result<size_t> FileHandle::WriteAt(std::string_view p, int64_t pos) {
  if (pos < 0) return {0, thrift::Error("invalid argument")};
  std::shared_lock<std::shared_mutex> lk(mu_);
  if (closed_.load()) return {0, Closed()};
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::pwrite(fd_, p.data() + done, p.size() - done, pos + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Errno("write", errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

}  // namespace

thrift::Result<std::unique_ptr<File>> New(int fd) {
  if (fd < 0) return {nullptr, thrift::Error("invalid argument")};
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return {nullptr, Errno("seek", errno)};
  return {std::make_unique<FileHandle>(fd, static_cast<int64_t>(end)), {}};
}

}  // namespace pelkit::fastio
