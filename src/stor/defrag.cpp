// Fragmentation analysis, defragmentation, and the finishing of interrupted ones.
#include "stor/defrag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "pelkit/util/bytes.h"
#include "pelkit/util/file.h"
#include "stor/keys.h"
#include "stor/stripes.h"
#include "stub/records.h"
#include "sys/logsink.h"
#include "util/nodeid.h"
#include "util/recover.h"

namespace stor {

namespace {

std::atomic<DefragHook> gHook{nullptr};

// True when the test hook fails this step.
bool failsAt(DefragStep s) {
  DefragHook h = gHook.load(std::memory_order_acquire);
  return h && h(s);
}

Error sysError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

Error pwriteFull(int fd, std::string_view bytes, int64_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sysError("write");
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// A data file name that passes: canonical Base58 of an id with a good check byte.
std::optional<int64_t> validName(std::string_view name) {
  std::optional<int64_t> id = strToInt(name);
  if (!id || !util::CheckNodeId(*id)) return std::nullopt;
  return id;
}

int64_t rmsizeOf(DB& db, int64_t id, Error* err) {
  auto r = db.Get(NodeKey(id));
  if (r.err) {
    if (!IsNotFound(r.err)) *err = r.err;
    return 0;
  }
  stub::KivNodeBean nb;
  nb.ParseFromString(r.value);
  return nb.rmsize();
}

std::string nodeRecord(int64_t rmsize) {
  stub::KivNodeBean nb;
  nb.set_rmsize(rmsize);
  return nb.SerializeAsString();
}

}  // namespace

void SetDefragHook(DefragHook hook) { gHook.store(hook, std::memory_order_release); }

std::optional<std::string> leftoverOf(std::string_view fileName) {
  size_t us = fileName.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  std::string_view node = fileName.substr(0, us), num = fileName.substr(us + 1);
  if (!num.empty() && num[0] == '-') num.remove_prefix(1);
  if (num.empty() || num.size() > 19 || num.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  if (!validName(node)) return std::nullopt;
  return std::string(node);
}

Defrag::Defrag(fileEg& e) : e_(e), F_(e.fingerprintLen()), H_(static_cast<int64_t>(e.headerLen())) {}

// ---------------------------------------------------------------- analysis

sys::Outcome<sys::FragBean> Defrag::analyse(std::string_view name) {
  DB& db = e_.store();
  if (auto cur = db.Get(keyCurrentNode); !cur.err && cur.value == name) return {{}, sys::ERR_DEFRAG_FORBID};
  sys::FragBean fb;
  fb.Node = std::string(name);
  // A name that is not a data file's reads as file 0, and no path is built from it.
  std::optional<int64_t> id = validName(name);
  if (auto len = db.Get(LengthKey(id.value_or(0))); !len.err) fb.ActualSize = pelkit::util::BytesToInt64(len.value);
  Error ignored;
  fb.RmSize = rmsizeOf(db, id.value_or(0), &ignored);
  struct stat st;
  if (id && ::stat(e_.files().getpathBynode(name).c_str(), &st) == 0) fb.FileSize = st.st_size;
  return {fb, nullptr};
}

// ---------------------------------------------------------------- the record walk

std::optional<Defrag::Rec> Defrag::header(std::string_view image, int64_t end, int64_t p) const {
  if (end - p < H_) return std::nullopt;
  std::string_view h = image.substr(static_cast<size_t>(p), static_cast<size_t>(H_));
  if (h.find_first_not_of('\0') == std::string_view::npos) return std::nullopt;  // zeros inside the used length
  int64_t L = pelkit::util::BytesToInt32(h.substr(F_, 4));
  if (L < 0 || L > end - p - H_) return std::nullopt;
  return Rec{p, L};
}

std::vector<int64_t> Defrag::stripesOf(std::string_view image, const std::vector<Rec>& batch) const {
  std::vector<int64_t> s;
  s.reserve(batch.size());
  for (const Rec& r : batch) s.push_back(e_.contentStripe(image.substr(static_cast<size_t>(r.p), F_)));
  return s;
}

void Defrag::forget(std::string_view fp) {
  if (ReadCache* c = e_.cache()) c->Del(fp);
}

// One compaction of one data file, from its temporary file to the rename.
class Defrag::Run {
 public:
  Run(Defrag& d, std::string_view name, int64_t id)
      : d_(d), e_(d.e_), db_(e_.store()), name_(name), id_(id), path_(e_.files().getpathBynode(name)) {}
  ~Run() { stopWatch(); }

  sys::ERROR go();

 private:
  sys::ERROR prepare();
  // Copies the live records; on failure `undoEnd_` bounds what may have moved.
  sys::ERROR walk();
  Error copyBatch(const std::vector<Rec>& batch);
  Error syncAndPublish();
  Error commit();
  // Puts everything back after a failure at any step; answers `err`, or 5101
  // when the file must wait for the next start.
  sys::ERROR undo(sys::ERROR err);
  void stopWatch();
  void removeTemp();

  Defrag& d_;
  fileEg& e_;
  DB& db_;
  std::string name_;
  int64_t id_;
  std::string path_;
  std::string tempPath_;
  std::shared_ptr<TempCopy> temp_;
  pelkit::util::SharedBytes image_;  // the old file, kept readable to the end
  int64_t used_ = 0;                 // its used length
  std::string usedRaw_;              // ... as stored (absent: empty)
  int64_t undoEnd_ = 0;              // records below this may have been moved
  int64_t size_ = 0;                 // bytes in the temporary file
  bool routed_ = false, published_ = false, committed_ = false;
  int64_t rmsizeBefore_ = 0, rmsizeAfter_ = 0;
};

sys::ERROR Defrag::Run::go() {
  if (sys::ERROR err = prepare()) return err;
  if (sys::ERROR err = walk()) return undo(err);
  if (size_ == 0) return undo(sys::ERR_UNDEFINED);  // no live record: the file stays as it is
  if (failsAt(DefragStep::kWalked)) return undo(sys::ERR_UNDEFINED);
  if (syncAndPublish()) return undo(sys::ERR_UNDEFINED);
  if (commit()) return undo(sys::ERR_UNDEFINED);
  if (failsAt(DefragStep::kRenamed) || ::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    return undo(sys::ERR_UNDEFINED);
  }
  // The rename is done: the compacted file is X whatever happens next, and a
  // restart that lost the rename finds the store already naming its length.
  if (Error err = pelkit::util::SyncDir(e_.files().dir())) sys::logWarn("defragmentation of " + name_ + ": " + err.Text());
  e_.files().unroute(id_);
  routed_ = false;
  stopWatch();
  failsAt(DefragStep::kDone);
  return nullptr;
}

sys::ERROR Defrag::Run::prepare() {
  std::shared_ptr<pelkit::mmap::Mmap> mm = e_.files().mapping(name_);
  if (!mm) return sys::ERR_NOTEXIST;
  image_ = mm->Bytes();
  if (auto len = db_.Get(LengthKey(id_)); !len.err) {
    usedRaw_ = len.value;
    used_ = pelkit::util::BytesToInt64(len.value);
  } else if (!IsNotFound(len.err)) {
    return sys::ERR_UNDEFINED;
  }
  // A used length outside the file is damage; so is a file already unmapped.
  if (image_.empty() || used_ < 0 || used_ > static_cast<int64_t>(image_.size())) return sys::ERR_UNDEFINED;

  std::error_code ec;
  std::filesystem::create_directories(e_.files().dir(), ec);
  for (int attempt = 0; attempt < 8 && !temp_; ++attempt) {
    tempPath_ = path_ + "_" + std::to_string(util::CreateNodeId());
    int fd = ::open(tempPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) temp_ = std::make_shared<TempCopy>(fd);
    else if (errno != EEXIST) break;
  }
  if (!temp_) return sys::ERR_UNDEFINED;
  if (failsAt(DefragStep::kCreated)) {
    removeTemp();
    return sys::ERR_UNDEFINED;
  }
  // From here on readers try the temporary file first, and deaths of moved
  // records are counted for the compacted file.
  e_.defragCopiedEnd_.store(0, std::memory_order_release);
  e_.defragDeadAfter_.store(0, std::memory_order_release);
  e_.defragNode_.store(id_, std::memory_order_release);
  e_.files().route(id_, temp_);
  routed_ = true;
  return nullptr;
}

sys::ERROR Defrag::Run::walk() {
  const std::string_view image = image_.view();
  const int64_t batchMax = std::max<int64_t>(1, e_.config().defragBatch);
  std::vector<Rec> batch;
  int64_t p = 0;
  while (p < used_) {
    if (e_.stopping()) return sys::ERR_STOPSERVICE;
    batch.clear();
    while (p < used_ && static_cast<int64_t>(batch.size()) < batchMax) {
      std::optional<Rec> r = d_.header(image, used_, p);
      if (!r) {
        sys::logWarn("defragmentation of " + name_ + ": damaged record at offset " + std::to_string(p));
        return sys::ERR_UNDEFINED;  // the records after it would be lost
      }
      batch.push_back(*r);
      p += d_.H_ + r->L;
    }
    undoEnd_ = p;
    if (copyBatch(batch)) return sys::ERR_UNDEFINED;
  }
  return nullptr;
}

Error Defrag::Run::copyBatch(const std::vector<Rec>& batch) {
  const std::string_view image = image_.view();
  Stripes hold(e_.contentLocks_, d_.stripesOf(image, batch));
  std::string out;
  PutSet puts;
  std::vector<std::string_view> moved;
  for (const Rec& r : batch) {
    std::string_view fp = image.substr(static_cast<size_t>(r.p), d_.F_);
    auto cr = db_.Get(fp);
    if (cr.err) {
      if (IsNotFound(cr.err)) continue;
      return cr.err;
    }
    // Live only when the content record names exactly this record.
    stub::KivFileBean bean;
    if (!parseBean(cr.value, bean) || bean.storenode() != name_ || bean.offset() != r.p || bean.size() != r.L) continue;
    bean.set_offset(size_ + static_cast<int64_t>(out.size()));
    out.append(image.substr(static_cast<size_t>(r.p), static_cast<size_t>(d_.H_ + r.L)));
    puts.emplace_back(std::string(fp), bean.SerializeAsString());
    moved.push_back(fp);
  }
  if (out.empty()) return failsAt(DefragStep::kBatchCopied) ? Error("step failed") : Error();
  if (Error err = pwriteFull(temp_->file.fd, out, size_)) return err;
  size_ += static_cast<int64_t>(out.size());
  temp_->end.store(size_, std::memory_order_release);  // readers may take these records from it now
  if (failsAt(DefragStep::kBatchCopied)) return Error("step failed");
  if (Error err = db_.BatchPut(puts)) return err;
  e_.defragCopiedEnd_.store(size_, std::memory_order_release);
  for (std::string_view fp : moved) d_.forget(fp);
  if (failsAt(DefragStep::kBatchPointed)) return Error("step failed");
  return {};
}

Error Defrag::Run::syncAndPublish() {
  if (::fsync(temp_->file.fd) != 0) return sysError("fsync " + tempPath_);
  if (Error err = pelkit::util::SyncDir(e_.files().dir())) return err;
  if (failsAt(DefragStep::kSynced)) return Error("step failed");
  auto mm = pelkit::mmap::OpenMMAP(tempPath_, 0);
  if (mm.err) return mm.err;
  e_.files().reSetMMap(id_, mm.value);
  published_ = true;
  if (failsAt(DefragStep::kPublished)) return Error("step failed");
  return {};
}

Error Defrag::Run::commit() {
  // No delete or overwrite is between reading and writing the dead bytes: each
  // would hold one of these stripes.
  Stripes all(e_.contentLocks_, Stripes::All(e_.contentLocks_));
  Error err;
  rmsizeBefore_ = rmsizeOf(db_, id_, &err);
  if (err) return err;
  rmsizeAfter_ = e_.defragDeadAfter_.load(std::memory_order_acquire);
  if (Error werr = db_.SyncBatch({{LengthKey(id_), BE64(size_)}, {NodeKey(id_), nodeRecord(rmsizeAfter_)}}, {}))
    return werr;
  committed_ = true;
  // From now on the engine counts deaths in the compacted file's node record.
  e_.defragNode_.store(0, std::memory_order_release);
  if (failsAt(DefragStep::kCommitted)) return Error("step failed");
  return {};
}

sys::ERROR Defrag::Run::undo(sys::ERROR err) {
  auto unfinished = [&] {
    std::string why = "defragmentation of " + name_ + " could not be undone; finished at the next start";
    sys::logWarn(why);
    e_.defragUnfinished_.push_back(id_);
    return sys::ERR_UNDEFINED;
  };
  if (committed_) {
    // The store names the compacted length: put the old figures back first, so
    // that an interruption from here on is undone at the next start too.
    Stripes all(e_.contentLocks_, Stripes::All(e_.contentLocks_));
    Error rerr;
    int64_t now = rmsizeOf(db_, id_, &rerr);
    PutSet puts = {{NodeKey(id_), nodeRecord(rmsizeBefore_ + (now - rmsizeAfter_))}};
    if (!usedRaw_.empty()) puts.emplace_back(LengthKey(id_), usedRaw_);
    if (rerr || db_.SyncBatch(puts, usedRaw_.empty() ? DelList{LengthKey(id_)} : DelList{})) {
      // The compacted copy stays published and the next start renames it.
      return unfinished();
    }
    committed_ = false;
  }
  if (published_) {
    // The old file is still X: map it afresh (the old mapping was retired).
    auto mm = pelkit::mmap::OpenMMAP(path_, 0);
    if (mm.err) {
      e_.files().unMmapById(id_);
    } else {
      e_.files().reSetMMap(id_, mm.value);
    }
    published_ = false;
  }
  stopWatch();
  Error rerr = d_.restore(name_, image_.view(), undoEnd_, temp_ ? temp_->file.fd : -1);
  if (!rerr && failsAt(DefragStep::kUndone)) rerr = Error("step failed");
  // One synced write makes the restored records durable before the copy goes.
  if (!rerr && !usedRaw_.empty()) rerr = db_.SyncBatch({{LengthKey(id_), usedRaw_}}, {});
  if (rerr) return unfinished();  // the route stays: records still pointing into the copy read from it
  e_.files().unroute(id_);
  routed_ = false;
  removeTemp();
  return err;
}

void Defrag::Run::stopWatch() {
  int64_t id = id_;
  e_.defragNode_.compare_exchange_strong(id, 0, std::memory_order_acq_rel);
}

void Defrag::Run::removeTemp() {
  if (tempPath_.empty()) return;
  ::unlink(tempPath_.c_str());
  pelkit::util::SyncDir(e_.files().dir());
  temp_.reset();
}

// ---------------------------------------------------------------- undo

Error Defrag::restore(std::string_view name, std::string_view image, int64_t end, int temp) {
  DB& db = e_.store();
  const int64_t batchMax = std::max<int64_t>(1, e_.config().defragBatch);
  // The record of (fp, L) at v in the old layout, when it is there.
  auto oldAt = [&](int64_t v, std::string_view fp, int64_t L) -> std::optional<std::string_view> {
    if (v < 0 || v > end - H_ - L) return std::nullopt;
    std::string_view rec = image.substr(static_cast<size_t>(v), static_cast<size_t>(H_ + L));
    if (rec.substr(0, F_) != fp || pelkit::util::BytesToInt32(rec.substr(F_, 4)) != L) return std::nullopt;
    return rec;
  };
  // The record of (fp, L) at v in the compaction's copy, when it is there.
  auto copyAt = [&](int64_t v, std::string_view fp, int64_t L) -> std::optional<std::string> {
    if (temp < 0 || v < 0) return std::nullopt;
    std::string rec(static_cast<size_t>(H_ + L), '\0');
    if (!preadFull(temp, rec.data(), rec.size(), v)) return std::nullopt;
    if (rec.compare(0, F_, fp) != 0 || pelkit::util::BytesToInt32(std::string_view(rec).substr(F_, 4)) != L)
      return std::nullopt;
    return rec;
  };

  std::vector<Rec> batch;
  int64_t p = 0;
  bool damaged = false;
  while (p < end && !damaged) {
    batch.clear();
    while (p < end && static_cast<int64_t>(batch.size()) < batchMax) {
      std::optional<Rec> r = header(image, end, p);
      if (!r) {
        damaged = true;  // nothing past damage was ever moved
        break;
      }
      batch.push_back(*r);
      p += H_ + r->L;
    }
    if (batch.empty()) break;
    Stripes hold(e_.contentLocks_, stripesOf(image, batch));
    PutSet puts;
    std::unordered_set<std::string_view> done;
    for (const Rec& r : batch) {
      std::string_view fp = image.substr(static_cast<size_t>(r.p), F_);
      if (done.count(fp)) continue;
      auto cr = db.Get(fp);
      if (cr.err) {
        if (IsNotFound(cr.err)) continue;
        return cr.err;
      }
      stub::KivFileBean bean;
      if (!parseBean(cr.value, bean) || bean.storenode() != name || bean.size() != r.L || bean.offset() == r.p)
        continue;
      const int64_t v = bean.offset();
      std::optional<std::string_view> old = oldAt(v, fp, r.L);
      std::optional<std::string> copy = copyAt(v, fp, r.L);
      // v is a place of this content in the old layout: nothing moved it there.
      if (old && (!copy || *copy == *old)) continue;
      // Another record of the same fingerprint is the one that moved.
      if (copy && *copy != image.substr(static_cast<size_t>(r.p), static_cast<size_t>(H_ + r.L))) continue;
      bean.set_offset(r.p);
      puts.emplace_back(std::string(fp), bean.SerializeAsString());
      done.insert(fp);
    }
    if (!puts.empty()) {
      if (Error err = db.BatchPut(puts)) return err;
      for (const auto& kv : puts) forget(kv.first);
    }
    if (failsAt(DefragStep::kUndoBatch)) return Error("step failed");
  }
  return {};
}

// ---------------------------------------------------------------- entry points

sys::ERROR Defrag::cover(std::string_view name) {
  std::unique_lock one(e_.defragMu_, std::try_to_lock);
  if (!one) return sys::ERR_DEFRAG_FORBID;  // another defragmentation runs
  return compact(name);
}

sys::ERROR Defrag::compact(std::string_view name) {
  if (auto cur = e_.store().Get(keyCurrentNode); !cur.err && cur.value == name) return sys::ERR_DEFRAG_FORBID;
  std::optional<int64_t> id = validName(name);
  if (!id) return sys::ERR_NOTEXIST;
  for (int64_t u : e_.defragUnfinished_) {
    if (u == *id) return sys::ERR_UNDEFINED;
  }
  {
    // The current and the prepared file receive appends; a retired file is
    // sealed against late ones and refused while any is still under way.
    std::lock_guard lock(e_.mux_);
    fileHandler* cur = e_.current_.load(std::memory_order_acquire);
    if ((cur && cur->id == *id) || (e_.prepared_ && e_.prepared_->id == *id)) return sys::ERR_DEFRAG_FORBID;
    for (const auto& h : e_.handlers_) {
      if (h->id != *id) continue;
      h->length.exchange(h->mm->FileSize(), std::memory_order_acq_rel);
      if (h->appending.load(std::memory_order_acquire) > 0) return sys::ERR_DEFRAG_FORBID;
    }
  }
  Run run(*this, name, *id);
  return run.go();
}

void Defrag::finishLeftover(const std::string& path) {
  const std::string file = std::filesystem::path(path).filename().string();
  std::optional<std::string> node = leftoverOf(file);
  if (!node) return;  // not a compaction's temporary file
  const int64_t id = *strToInt(*node);
  std::lock_guard one(e_.defragMu_);
  DB& db = e_.store();
  const std::string dataPath = e_.files().getpathBynode(*node);

  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  auto len = db.Get(LengthKey(id));
  // The store names the compacted length: only the rename was missing.
  if (!len.err && st.st_size > 0 && pelkit::util::BytesToInt64(len.value) == st.st_size) {
    if (::rename(path.c_str(), dataPath.c_str()) != 0) return;
    pelkit::util::SyncDir(e_.files().dir());
    failsAt(DefragStep::kLeftoverFinished);
    return;
  }
  if ((len.err && !IsNotFound(len.err)) || (!len.err && pelkit::util::BytesToInt64(len.value) < 0)) return;
  std::shared_ptr<pelkit::mmap::Mmap> mm = e_.files().mapping(*node);
  if (!mm) {
    sys::logWarn("leftover " + file + " kept: its data file is missing");
    return;
  }
  pelkit::util::SharedBytes image = mm->Bytes();
  int64_t end = static_cast<int64_t>(image.size());
  if (!len.err) end = std::min(end, pelkit::util::BytesToInt64(len.value));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  OpenFile temp(fd);
  Error err = restore(*node, image.view(), end, fd);
  if (!err && failsAt(DefragStep::kUndone)) err = Error("step failed");
  if (!err && !len.err) err = db.SyncBatch({{LengthKey(id), len.value}}, {});
  if (err) {
    sys::logWarn("leftover " + file + " kept: " + err.Text());
    return;
  }
  ::unlink(path.c_str());
  pelkit::util::SyncDir(e_.files().dir());
  compact(*node);  // compacted again from the start
}

// ---------------------------------------------------------------- the engine's operations

sys::Outcome<sys::FragBean> fileEg::fragAnalysis(std::string_view name) {
  OpGuard op(*this);
  if (!op) return {{}, sys::ERR_STOPSERVICE};
  return util::Recover([&] { return Defrag(*this).analyse(name); },
                       sys::Outcome<sys::FragBean>{{}, sys::ERR_UNDEFINED});
}

sys::ERROR fileEg::defragAndCover(std::string_view name) {
  OpGuard op(*this);
  if (!op) return sys::ERR_STOPSERVICE;
  return util::Recover([&] { return Defrag(*this).cover(name); }, sys::ERR_UNDEFINED);
}

}  // namespace stor
