// The current and prepared data files, switching, preparation and pre-faulting.
#include "stor/fileset.h"

#include <sys/mman.h>

#include <chrono>

namespace stor {

namespace {
// The appends fault in the pages of the current file this far ahead of them.
constexpr int64_t kPrefaultChunk = 1 << 20;
}  // namespace

FileSet::FileSet(DataFiles& files, int64_t fileSize, bool sync, Recorder record)
    : files_(files), fileSize_(fileSize), sync_(sync), record_(std::move(record)) {}

FileSet::~FileSet() { stop(); }

void FileSet::stop() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void FileSet::setCurrent(std::shared_ptr<fileHandler> h) {
  handlers_.push_back(h);
  current_.store(h.get(), std::memory_order_release);
}

Status FileSet::open(const std::string& name, std::optional<int64_t> used) {
  Status last;
  if (!name.empty() && used && *used >= 0 && *used < fileSize_) {
    auto h = files_.reopen(name, *used);
    if (!h.status) {
      std::lock_guard lock(mu_);
      setCurrent(std::move(h.value));
    }
  }
  // No usable current file: make and record a new one, a few times if need be.
  for (int attempt = 0; !current() && attempt < 10; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto h = files_.create(fileSize_, sync_);
    if ((last = h.status)) continue;
    if ((last = record_(*h.value))) {
      files_.unMmapById(h.value->id);
      files_.env().Remove(files_.getpathBynode(h.value->Node));
      continue;
    }
    std::lock_guard lock(mu_);
    setCurrent(std::move(h.value));
  }
  if (!current()) return Status::NoDataFile("no current data file: " + last.ToString());
  worker_ = std::jthread([this](std::stop_token st) { work(st); });
  return {};
}

Result<FileSet::Place> FileSet::place(int64_t total) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    fileHandler* h = current();
    if (!h) return {{}, Status::NoDataFile("no current data file")};
    // Counted before the admission, so that whoever seals the file (raises its
    // length to its size) and then finds no append counted knows none is under way.
    h->appending.fetch_add(1, std::memory_order_acq_rel);
    AppendingCount counted(h);
    std::shared_lock<pelkit::lock::RWMutex> copying;
    if (sync_) copying = std::shared_lock(h->fence.copies);  // before the range is taken
    int64_t cur = h->length.load(std::memory_order_relaxed);
    bool fits;
    while ((fits = cur + total < h->mm->FileSize()) &&
           !h->length.compare_exchange_weak(cur, cur + total, std::memory_order_acq_rel)) {
    }
    if (!fits) {
      if (copying) copying.unlock();
      if (attempt == 0) {
        if (Status s = next(h->Node)) return {{}, Status::NoDataFile(s.ToString())};
      }
      continue;
    }
    if (static_cast<float>(cur + total) / static_cast<float>(h->mm->FileSize()) > 0.9f) {
      std::lock_guard lock(mu_);
      if (!prepared_ && !preparing_ && !prepareWanted_) {
        prepareWanted_ = true;
        cv_.notify_all();
      }
    }
    auto res = h->mm->Reserve(total);
    if (res.err) return {{}, Status::NoRoom("reserve in data file " + h->Node + ": " + res.err.Text())};
    if (res.value.start / kPrefaultChunk != (res.value.start + total) / kPrefaultChunk)
      prefault(h, (res.value.start + total) / kPrefaultChunk * kPrefaultChunk + kPrefaultChunk);
    counted.file = nullptr;  // handed to the caller with the place
    return {Place{h, res.value.start, res.value.bytes, std::move(copying)}, {}};
  }
  return {{}, Status::NoRoom("the next data file is full too")};
}

Status FileSet::next(std::string_view name) {
  std::lock_guard lock(mu_);
  fileHandler* cur = current();
  if (cur && cur->Node != name) return {};  // another task switched already
  std::shared_ptr<fileHandler> n = std::move(prepared_);
  prepared_.reset();
  if (!n) {
    auto r = files_.create(fileSize_, sync_);
    if (r.status) return r.status;
    n = std::move(r.value);
  }
  if (Status s = record_(*n)) {
    prepared_ = std::move(n);  // the old file stays current; this one is tried again next time
    return s;
  }
  setCurrent(std::move(n));
  return {};
}

std::shared_ptr<fileHandler> FileSet::prepared() {
  std::lock_guard lock(mu_);
  return prepared_;
}

void FileSet::waitPreparing() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !preparing_ && !prepareWanted_; });
}

Status FileSet::seal(int64_t id) {
  std::lock_guard lock(mu_);
  fileHandler* cur = current();
  if ((cur && cur->id == id) || (prepared_ && prepared_->id == id))
    return Status::Busy("data file " + intToStr(id) + " receives appends");
  for (const auto& h : handlers_) {
    if (h->id != id) continue;
    h->length.exchange(h->mm->FileSize(), std::memory_order_acq_rel);
    if (h->appending.load(std::memory_order_acquire) > 0)
      return Status::Busy("appends into data file " + h->Node + " are under way");
  }
  return {};
}

std::set<int64_t> FileSet::appendTargets() {
  std::lock_guard lock(mu_);
  std::set<int64_t> ids;
  if (fileHandler* h = current()) ids.insert(h->id);
  if (prepared_) ids.insert(prepared_->id);
  return ids;
}

void FileSet::prefault(fileHandler* h, int64_t from) {
  std::lock_guard lock(mu_);
  prefaultFile_ = h;
  prefaultFrom_ = from;
  cv_.notify_all();
}

void FileSet::work(std::stop_token st) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Waiting with the stop token: a stop requested before the wait begins is seen.
    if (!cv_.wait(lock, st, [&] { return prepareWanted_ || prefaultFile_ != nullptr; })) return;
    if (fileHandler* h = std::exchange(prefaultFile_, nullptr)) {
      int64_t from = prefaultFrom_;
      lock.unlock();
      // Handlers live as long as the set, and their views keep the mapping.
      pelkit::util::SharedBytes all = h->mm->Bytes();
      int64_t to = std::min<int64_t>(from + kPrefaultChunk, static_cast<int64_t>(all.size()));
      if (from < to)
        ::madvise(const_cast<char*>(all.data()) + from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE);
      lock.lock();
      continue;
    }
    if (!prepareWanted_) continue;
    prepareWanted_ = false;
    if (prepared_) continue;
    preparing_ = true;
    lock.unlock();
    auto r = files_.create(fileSize_, sync_);
    lock.lock();
    preparing_ = false;
    if (!r.status && !prepared_) prepared_ = std::move(r.value);
    cv_.notify_all();
  }
}

}  // namespace stor
