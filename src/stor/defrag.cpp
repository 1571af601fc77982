// Fragmentation analysis, defragmentation, and the finishing of interrupted ones.
#include "stor/defrag.h"

#include <unordered_set>

#include "pelkit/util/bytes.h"
#include "stor/keys.h"
#include "stor/stripes.h"
#include "stub/records.h"
#include "sys/logsink.h"
#include "util/nodeid.h"
#include "util/recover.h"

namespace stor {

namespace {

// A data file name that passes: canonical Base58 of an id with a good check byte.
std::optional<int64_t> validName(std::string_view name) {
  std::optional<int64_t> id = strToInt(name);
  if (!id || !util::CheckNodeId(*id)) return std::nullopt;
  return id;
}

// The dead bytes recorded for file `id`; 0 when it has no node record.
Result<int64_t> rmsizeOf(DB& db, int64_t id) {
  auto r = db.Get(NodeKey(id));
  if (r.status.IsNotFound()) return {0, {}};
  if (r.status) return {0, r.status};
  stub::KivNodeBean nb;
  nb.ParseFromString(r.value);
  return {nb.rmsize(), {}};
}

std::string nodeRecord(int64_t rmsize) {
  stub::KivNodeBean nb;
  nb.set_rmsize(rmsize);
  return nb.SerializeAsString();
}

// kBusy when `name` is the current file as the store records it.
Status refuseCurrent(DB& db, std::string_view name) {
  auto cur = db.Get(keyCurrentNode);
  if (cur.status && !cur.status.IsNotFound()) return cur.status;
  if (!cur.status && cur.value == name) return Status::Busy("data file " + std::string(name) + " is current");
  return {};
}

}  // namespace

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

Result<sys::FragBean> Defrag::analyse(std::string_view name) {
  DB& db = e_.store();
  if (Status s = refuseCurrent(db, name)) return {{}, s};
  Result<sys::FragBean> r;
  r.value.Node = std::string(name);
  // A name that is not a data file's reads as file 0, and no path is built from it.
  std::optional<int64_t> id = validName(name);
  auto len = db.Get(LengthKey(id.value_or(0)));
  if (!len.status) r.value.ActualSize = pelkit::util::BytesToInt64(len.value);
  else if (!len.status.IsNotFound()) return {{}, len.status};
  auto rm = rmsizeOf(db, id.value_or(0));
  if ((r.status = rm.status)) return r;
  r.value.RmSize = rm.value;
  if (id) {
    auto size = e_.env().FileSize(e_.files().getpathBynode(name));
    if (!size.status) r.value.FileSize = size.value;
    else if (!size.status.IsNotFound()) return {{}, size.status};
  }
  return r;
}

// ---------------------------------------------------------------- the record walk

std::optional<Defrag::Rec> Defrag::header(std::string_view image, int64_t end, int64_t p) const {
  if (end - p < H_) return std::nullopt;
  std::string_view h = image.substr(static_cast<size_t>(p), static_cast<size_t>(H_));
  if (h.find_first_not_of('\0') == std::string_view::npos) return std::nullopt;  // zeros inside the used length
  int64_t L = storedLength(h, F_);
  if (L < 0 || L > end - p - H_) return std::nullopt;
  return Rec{p, L};
}

std::vector<int64_t> Defrag::stripesOf(std::string_view image, const std::vector<Rec>& batch) const {
  std::vector<int64_t> s;
  s.reserve(batch.size());
  for (const Rec& r : batch) s.push_back(StripeLocks::of(image.substr(static_cast<size_t>(r.p), F_)));
  return s;
}

void Defrag::forget(std::string_view fp) {
  if (LocIndex* idx = e_.index()) idx->EraseContent(LocIndex::Key(fp));
}

// One compaction of one data file, from its temporary file to the rename.
class Defrag::Run {
 public:
  Run(Defrag& d, std::string_view name, int64_t id)
      : d_(d), e_(d.e_), db_(e_.store()), env_(e_.env()), name_(name), id_(id),
        path_(e_.files().getpathBynode(name)) {}
  ~Run() { e_.compaction().unwatch(id_); }

  Status go();

 private:
  Status prepare();
  // Copies the live records; on failure `undoEnd_` bounds what may have moved.
  Status walk();
  Status copyBatch(const std::vector<Rec>& batch);
  Status syncAndPublish();
  Status commit();
  // Cuts a file whose records are all live to their length, in place.
  Status cut();
  // Puts everything back after a failure at any step; answers `cause`, or
  // kAborted when the file must wait for the next start.
  Status undo(Status cause);
  void removeTemp();

  Defrag& d_;
  fileEg& e_;
  DB& db_;
  Env& env_;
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
  bool published_ = false, committed_ = false;
  bool nothingDead_ = false;  // the walk found every record live
  int64_t rmsizeBefore_ = 0, rmsizeAfter_ = 0;
};

Status Defrag::Run::go() {
  if (Status s = prepare()) return s;
  if (Status s = walk()) return undo(s);
  // Every record is live: the file compacts to itself. The copy goes and the
  // file is cut to its records' length where it is.
  if (nothingDead_) {
    if (Status s = undo({})) return s;
    return cut();
  }
  if (size_ == 0) return undo(Status::Aborted("data file " + name_ + " holds no live record"));
  if (Status s = syncAndPublish()) return undo(s);
  if (Status s = commit()) return undo(s);
  if (Status s = env_.Rename(tempPath_, path_)) return undo(s);
  // The rename is done: the compacted file is X whatever happens next, and a
  // restart that lost the rename finds the store already naming its length.
  if (Status s = env_.SyncDir(e_.files().dir())) sys::logWarn("defragmentation of " + name_ + ": " + s.ToString());
  e_.files().unroute(id_);
  return {};
}

Status Defrag::Run::prepare() {
  auto mm = e_.files().mapping(name_);
  if (mm.status) return mm.status;
  image_ = mm.value->Bytes();
  if (auto len = db_.Get(LengthKey(id_)); !len.status) {
    usedRaw_ = len.value;
    used_ = pelkit::util::BytesToInt64(len.value);
  } else if (!len.status.IsNotFound()) {
    return len.status;
  }
  // A used length outside the file is damage; so is a file already unmapped.
  if (image_.empty() || used_ < 0 || used_ > static_cast<int64_t>(image_.size()))
    return Status::Corruption("the used length of data file " + name_ + " lies outside it");

  if (Status s = env_.CreateDir(e_.files().dir())) return s;
  for (int attempt = 0; attempt < 8 && !temp_; ++attempt) {
    tempPath_ = path_ + "_" + std::to_string(util::CreateNodeId());
    auto f = env_.NewFile(tempPath_);
    if (!f.status) temp_ = std::make_shared<TempCopy>(std::move(f.value));
    else if (f.status.code() != Status::Code::kExists) return f.status;
  }
  if (!temp_) return Status::IOError("no free name for the copy of " + name_);
  // From here on readers try the temporary file first, and deaths of moved
  // records are counted for the compacted file.
  e_.compaction().watch(id_);
  e_.files().route(id_, temp_);
  return {};
}

Status Defrag::Run::walk() {
  const std::string_view image = image_.view();
  const int64_t batchMax = std::max<int64_t>(1, e_.config().defragBatch);
  std::vector<Rec> batch;
  int64_t p = 0;
  while (p < used_) {
    if (e_.stopping()) return Status::Stopped("the engine stops");
    batch.clear();
    while (p < used_ && static_cast<int64_t>(batch.size()) < batchMax) {
      std::optional<Rec> r = d_.header(image, used_, p);
      // The records after damage would be lost: nothing is compacted.
      if (!r) return Status::Corruption("damaged record at offset " + std::to_string(p) + " of data file " + name_);
      batch.push_back(*r);
      p += d_.H_ + r->L;
    }
    undoEnd_ = p;
    if (Status s = copyBatch(batch)) return s;
  }
  return {};
}

Status Defrag::Run::copyBatch(const std::vector<Rec>& batch) {
  const std::string_view image = image_.view();
  Stripes hold(e_.locks().contents, d_.stripesOf(image, batch));
  std::string out;
  PutSet puts;
  std::vector<std::string_view> moved;
  for (const Rec& r : batch) {
    std::string_view fp = image.substr(static_cast<size_t>(r.p), d_.F_);
    auto cr = db_.Get(fp);
    if (cr.status.IsNotFound()) continue;
    if (cr.status) return cr.status;
    // Live only when the content record names exactly this record.
    stub::KivFileBean bean;
    if (!parseBean(cr.value, bean) || bean.storenode() != name_ || bean.offset() != r.p || bean.size() != r.L) continue;
    bean.set_offset(size_ + static_cast<int64_t>(out.size()));
    out.append(image.substr(static_cast<size_t>(r.p), static_cast<size_t>(d_.H_ + r.L)));
    puts.emplace_back(std::string(fp), bean.SerializeAsString());
    moved.push_back(fp);
  }
  if (out.empty()) return {};
  // A copy as long as the used length the store names reads, at the next start,
  // as a finished compaction whose rename was lost, and would replace the file
  // even when a power cut left it unwritten. Only a file without a dead record
  // compacts to its full length: its last batch is not written, and the run
  // cuts the file itself instead.
  if (size_ + static_cast<int64_t>(out.size()) == used_) {
    nothingDead_ = true;
    return {};
  }
  if (Status s = WriteFull(*temp_->file, size_, out)) return s;
  size_ += static_cast<int64_t>(out.size());
  temp_->end.store(size_, std::memory_order_release);  // readers may take these records from it now
  if (Status s = db_.BatchPut(puts)) return s;
  e_.compaction().copied(size_);
  for (std::string_view fp : moved) d_.forget(fp);
  return {};
}

Status Defrag::Run::syncAndPublish() {
  if (Status s = temp_->file->Sync()) return s;
  if (Status s = env_.SyncDir(e_.files().dir())) return s;
  auto mm = env_.OpenMapped(tempPath_, 0);
  if (mm.status) return mm.status;
  e_.files().reSetMMap(id_, mm.value);
  published_ = true;
  return {};
}

Status Defrag::Run::commit() {
  // No delete or overwrite is between reading and writing the dead bytes: each
  // would hold one of these stripes.
  Stripes all(e_.locks().contents, Stripes::All(e_.locks().contents));
  auto before = rmsizeOf(db_, id_);
  if (before.status) return before.status;
  rmsizeBefore_ = before.value;
  rmsizeAfter_ = e_.compaction().deadAfter();
  if (Status s = db_.SyncBatch({{LengthKey(id_), BE64(size_)}, {NodeKey(id_), nodeRecord(rmsizeAfter_)}}, {}))
    return s;
  committed_ = true;
  // From now on the engine counts deaths in the compacted file's node record.
  e_.compaction().unwatch(id_);
  return {};
}

Status Defrag::Run::cut() {
  auto mm = e_.files().mapping(id_);
  if (mm.status) return mm.status;
  if (mm.value->FileSize() <= used_) return {};  // already as long as its records
  // Views of the mapping in use read zeros past the cut instead of faulting.
  if (thrift::Error err = mm.value->DetachTail(used_)) return Status::IOError("detach the tail of " + path_, err);
  // The file keeps its length and every record when the cut fails; a power
  // cut before it is durable leaves the old length, which is as good.
  if (Status s = env_.Truncate(path_, used_)) return s;
  auto fresh = env_.OpenMapped(path_, 0);
  if (fresh.status) {
    // The old mapping serves on: its records lie below the cut.
    sys::logWarn("defragmentation of " + name_ + ": " + fresh.status.ToString());
    return {};
  }
  e_.files().reSetMMap(id_, fresh.value);
  return {};
}

Status Defrag::Run::undo(Status cause) {
  auto unfinished = [&](const Status& why) {
    e_.compaction().markUnfinished(id_);
    return Status::Aborted(cause.ToString() + "; the defragmentation of " + name_ +
                           " could not be undone (" + why.ToString() + ") and is finished at the next start");
  };
  if (committed_) {
    // The store names the compacted length: put the old figures back first, so
    // that an interruption from here on is undone at the next start too.
    Stripes all(e_.locks().contents, Stripes::All(e_.locks().contents));
    auto now = rmsizeOf(db_, id_);
    if (now.status) return unfinished(now.status);  // the copy stays published; the next start renames it
    PutSet puts = {{NodeKey(id_), nodeRecord(rmsizeBefore_ + (now.value - rmsizeAfter_))}};
    if (!usedRaw_.empty()) puts.emplace_back(LengthKey(id_), usedRaw_);
    if (Status s = db_.SyncBatch(puts, usedRaw_.empty() ? DelList{LengthKey(id_)} : DelList{})) return unfinished(s);
    committed_ = false;
  }
  if (published_) {
    // The old file is still X: map it afresh (the old mapping was retired).
    auto mm = env_.OpenMapped(path_, 0);
    if (mm.status) {
      e_.files().unMmapById(id_);
    } else {
      e_.files().reSetMMap(id_, mm.value);
    }
    published_ = false;
  }
  e_.compaction().unwatch(id_);
  Status rerr = d_.restore(name_, image_.view(), undoEnd_, temp_ ? temp_->file.get() : nullptr);
  // One synced write makes the restored records durable before the copy goes.
  if (!rerr && !usedRaw_.empty()) rerr = db_.SyncBatch({{LengthKey(id_), usedRaw_}}, {});
  if (rerr) return unfinished(rerr);  // the route stays: records still pointing into the copy read from it
  e_.files().unroute(id_);
  removeTemp();
  return cause;
}

void Defrag::Run::removeTemp() {
  if (tempPath_.empty()) return;
  temp_.reset();
  env_.Remove(tempPath_);
  env_.SyncDir(e_.files().dir());
}

// ---------------------------------------------------------------- undo

Status Defrag::restore(std::string_view name, std::string_view image, int64_t end, const File* temp) {
  DB& db = e_.store();
  const int64_t batchMax = std::max<int64_t>(1, e_.config().defragBatch);
  // The record of (fp, L) at v in the old layout, when it is there.
  auto oldAt = [&](int64_t v, std::string_view fp, int64_t L) -> std::optional<std::string_view> {
    if (v < 0 || v > end - H_ - L) return std::nullopt;
    std::string_view rec = image.substr(static_cast<size_t>(v), static_cast<size_t>(H_ + L));
    if (!headerIs(rec, fp, L)) return std::nullopt;
    return rec;
  };
  // The record of (fp, L) at v in the compaction's copy, when it is there.
  auto copyAt = [&](int64_t v, std::string_view fp, int64_t L) -> std::optional<std::string> {
    if (!temp || v < 0) return std::nullopt;
    std::string rec(static_cast<size_t>(H_ + L), '\0');
    if (ReadFull(*temp, v, rec.data(), rec.size()) || !headerIs(rec, fp, L)) return std::nullopt;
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
    Stripes hold(e_.locks().contents, stripesOf(image, batch));
    PutSet puts;
    std::unordered_set<std::string_view> done;
    for (const Rec& r : batch) {
      std::string_view fp = image.substr(static_cast<size_t>(r.p), F_);
      if (done.count(fp)) continue;
      auto cr = db.Get(fp);
      if (cr.status.IsNotFound()) continue;
      if (cr.status) return cr.status;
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
      if (Status s = db.BatchPut(puts)) return s;
      for (const auto& kv : puts) forget(kv.first);
    }
  }
  return {};
}

// ---------------------------------------------------------------- entry points

Status Defrag::cover(std::string_view name) {
  auto one = e_.compaction().tryLock();
  if (!one) return Status::Busy("another defragmentation runs");
  return compact(name);
}

Status Defrag::compact(std::string_view name) {
  if (Status s = refuseCurrent(e_.store(), name)) return s;
  std::optional<int64_t> id = validName(name);
  if (!id) return Status::NotFound("no data file named " + std::string(name));
  if (e_.compaction().unfinished(*id))
    return Status::Aborted("the last defragmentation of " + std::string(name) + " is finished at the next start");
  // The current and the prepared file receive appends; a retired file is
  // sealed against late ones and refused while any is still under way.
  if (Status s = e_.fileSet().seal(*id)) return s;
  Run run(*this, name, *id);
  return run.go();
}

Status Defrag::finishLeftover(const std::string& path) {
  const std::string file = path.substr(path.find_last_of('/') + 1);
  std::optional<std::string> node = leftoverOf(file);
  if (!node) return {};  // not a compaction's temporary file
  const int64_t id = *strToInt(*node);
  auto one = e_.compaction().lock();
  Env& env = e_.env();
  DB& db = e_.store();
  DataFiles& files = e_.files();
  const std::string dataPath = files.getpathBynode(*node);

  auto size = env.FileSize(path);
  if (size.status.IsNotFound()) return {};
  if (size.status) return size.status;
  auto len = db.Get(LengthKey(id));
  if (len.status && !len.status.IsNotFound()) return len.status;
  auto opened = env.OpenFile(path);
  if (opened.status) return opened.status;
  // Readers of X find the records already pointing into the copy there.
  auto copy = std::make_shared<TempCopy>(std::move(opened.value), size.value);
  files.route(id, copy);
  const auto keep = [&](Status s) {
    e_.compaction().markUnfinished(id);  // the route stays until the next start
    return s;
  };

  // The store names the compacted length: only the rename was missing.
  if (!len.status && size.value > 0 && pelkit::util::BytesToInt64(len.value) == size.value) {
    if (Status s = env.Rename(path, dataPath)) return keep(s);
    env.SyncDir(files.dir());
    auto mm = env.OpenMapped(dataPath, 0);
    if (mm.status) return keep(mm.status);
    files.reSetMMap(id, mm.value);
    files.unroute(id);
    return {};
  }
  if (!len.status && pelkit::util::BytesToInt64(len.value) < 0)
    return keep(Status::Corruption("the used length of data file " + *node + " is negative"));
  auto mm = files.mapping(*node);
  if (mm.status) return keep(mm.status);
  pelkit::util::SharedBytes image = mm.value->Bytes();
  int64_t end = static_cast<int64_t>(image.size());
  if (!len.status) end = std::min(end, pelkit::util::BytesToInt64(len.value));
  Status s = restore(*node, image.view(), end, copy->file.get());
  if (!s && !len.status) s = db.SyncBatch({{LengthKey(id), len.value}}, {});
  if (s) return keep(s);
  files.unroute(id);
  copy.reset();
  env.Remove(path);
  env.SyncDir(files.dir());
  compact(*node);  // compacted again from the start; a failure there undoes itself
  return {};
}

// ---------------------------------------------------------------- the engine's operations

Result<sys::FragBean> fileEg::fragAnalysis(std::string_view name) {
  OpGuard op(*this, Access::kRead);
  if (!op) return {{}, Status::Stopped()};
  Result<sys::FragBean> failed;
  failed.status = Status::IOError("a failure inside the analysis");
  return util::Recover([&] { return Defrag(*this).analyse(name); }, std::move(failed));
}

Status fileEg::defragAndCover(std::string_view name) {
  OpGuard op(*this);
  if (!op) return Status::Stopped();
  return util::Recover([&] { return Defrag(*this).cover(name); }, Status::IOError("a failure inside the defragmentation"));
}

}  // namespace stor
