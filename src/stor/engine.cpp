// The storage engine's path operations, data-file switching and start and stop.
#include "stor/engine.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include "pelkit/util/bytes.h"
#include "pelkit/util/hash.h"
#include "stor/codec.h"
#include "stor/defrag.h"
#include "stor/fingerprint.h"
#include "stor/keys.h"
#include "stor/memstat.h"
#include "stor/stripes.h"
#include "stub/records.h"
#include "sys/conf.h"
#include "sys/logsink.h"
#include "util/nodeid.h"
#include "util/recover.h"

namespace stor {

bool parseBean(std::string_view value, stub::KivFileBean& bean) {
  return bean.ParseFromArray(value.data(), static_cast<int>(value.size())) && bean.has_storenode() &&
         strToInt(bean.storenode()) && bean.has_offset() && bean.offset() >= 0 && bean.has_size() &&
         bean.size() >= 0 && bean.has_refercount();
}

namespace {

std::shared_ptr<const ContentLoc> locOf(const stub::KivFileBean& b) {
  return std::make_shared<const ContentLoc>(
      ContentLoc{b.storenode(), b.offset(), b.size(), b.compresstype()});
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs an operation under the recovery guard: a failure thrown inside is logged
// and answers `failed` (never an empty success).
template <class T, class F>
T guarded(T failed, F&& f) {
  return util::Recover(std::forward<F>(f), std::move(failed));
}

// The appends fault in the pages of the current file this far ahead of them.
constexpr int64_t kPrefaultChunk = 1 << 20;

}  // namespace

struct fileEg::Written {
  std::string node;
  int64_t id = 0;
  int64_t offset = 0;
  int64_t size = 0;
  int64_t end = 0;
  fileHandler* handler = nullptr;  // counted in its `appending` until released
};

namespace {
// Ends an append's count in its file's `appending`.
struct AppendingGuard {
  fileHandler* h = nullptr;
  ~AppendingGuard() {
    if (h) h->appending.fetch_sub(1, std::memory_order_acq_rel);
  }
};
}  // namespace

EngineConfig EngineConfig::FromSettings() {
  EngineConfig c;
  c.fileDir = sys::DataDir + "/kivfile";
  c.fileSize = sys::FileSize;
  c.fileHash = sys::FileHash;
  c.mode = sys::Mode;
  c.restrict = sys::Restrict;
  c.memlimit = sys::Memlimit;
  c.sync = sys::Sync;
  return c;
}

fileEg::fileEg(DBPtr db, EngineConfig cfg)
    : db_(std::move(db)), cfg_(std::move(cfg)), fpLen_(FingerprintLen(cfg_.fileHash)), files_(cfg_.fileDir) {}

fileEg::~fileEg() {
  if (preparer_.joinable()) {
    preparer_.request_stop();
    preparer_.join();
  }
}

std::string fileEg::fingerprint(std::string_view bytes) const { return Fingerprint(cfg_.fileHash, bytes); }

namespace {
// The stripe of a key under a one-byte tag: Hash64(tag + key) mod 512.
int64_t stripeOf(char tag, std::string_view key) {
  thread_local std::string tagged;
  tagged.assign(1, tag);
  tagged.append(key);
  return static_cast<int64_t>(pelkit::util::Hash64(tagged) % 512);
}
}  // namespace

int64_t fileEg::pathStripe(std::string_view path) const { return stripeOf(0x02, path); }
int64_t fileEg::contentStripe(std::string_view fp) const { return stripeOf(0x02, fp); }

int64_t fileEg::count() const { return committer_ ? committer_->Count() : 0; }
int64_t fileEg::seq() const { return seqCounter_.load(std::memory_order_acquire); }

std::shared_ptr<fileHandler> fileEg::current() const {
  fileHandler* h = current_.load(std::memory_order_acquire);
  if (!h) return nullptr;
  return std::shared_ptr<fileHandler>(std::shared_ptr<fileHandler>(), h);  // kept alive by handlers_
}

std::shared_ptr<fileHandler> fileEg::prepared() {
  std::lock_guard lock(mux_);
  return prepared_;
}

void fileEg::waitPreparing() {
  std::unique_lock lock(mux_);
  prepareCv_.wait(lock, [&] { return !preparing_ && !prepareWanted_; });
}

void fileEg::setCurrent(std::shared_ptr<fileHandler> h) {
  handlers_.push_back(h);
  current_.store(h.get(), std::memory_order_release);
}

// ---------------------------------------------------------------- appends

sys::Outcome<int64_t> fileEg::append(std::string_view path, std::string_view data, int32_t compressType) {
  OpGuard op(*this);
  if (!op) return {0, sys::ERR_STOPSERVICE};
  if (path.empty() || data.empty()) return {0, sys::ERR_PARAMS};
  if (static_cast<int64_t>(data.size()) > cfg_.fileSize) return {0, sys::ERR_OVERSIZE};
  return guarded(sys::Outcome<int64_t>{0, sys::ERR_UNDEFINED},
                 [&] { return appendLocked(path, data, compressType); });
}

sys::Outcome<int64_t> fileEg::appendLocked(std::string_view path, std::string_view data, int32_t compressType) {
  const std::string P = fingerprint(path), C = fingerprint(data);
  // The path record and the content record would share one key.
  if (P == C) return {0, sys::ERR_UNDEFINED};
  Stripes pathStripes(pathLocks_, {pathStripe(path)});

  std::optional<std::string> O;  // the content the path maps to now
  auto pr = db_->Get(P);
  if (!pr.err) {
    if (pr.value.size() != fpLen_) return {0, sys::ERR_UNDEFINED};  // P holds a content record
    if (pr.value == C) return {0, sys::ERR_EXIST};
    O = std::move(pr.value);
  } else if (!IsNotFound(pr.err)) {
    return {0, sys::ERR_UNDEFINED};
  }
  Stripes contentStripes(contentLocks_, {contentStripe(C), contentStripe(O ? *O : C)});

  Commit c;
  AppendingGuard appending;  // our record's file, until our metadata is written
  stub::KivFileBean bean;
  auto cr = db_->Get(C);
  if (!cr.err) {
    // A known fingerprint: the stored bytes must be these bytes.
    if (!parseBean(cr.value, bean)) return {0, sys::ERR_UNDEFINED};  // C holds a path record
    pelkit::util::SharedBytes stored;
    if (readContent(C, *locOf(bean), &stored) != Found::kOk || stored.view() != data) return {0, sys::ERR_UNDEFINED};
    bean.set_refercount(bean.refercount() + 1);
  } else if (IsNotFound(cr.err)) {
    auto w = writeRecord(C, data, compressType);
    if (w.err) return {0, w.err};
    appending.h = w.value.handler;
    bean.set_storenode(w.value.node);
    bean.set_offset(w.value.offset);
    bean.set_size(w.value.size);
    bean.set_compresstype(compressType);
    bean.set_refercount(1);
    c.lengthNode = w.value.id;
    c.lengthEnd = w.value.end;
    if (cfg_.sync) {
      c.syncFile = w.value.handler->mm.get();
      c.syncFrom = w.value.offset;
      c.syncTo = w.value.end;
    }
  } else {
    return {0, sys::ERR_UNDEFINED};
  }
  c.puts.emplace_back(C, bean.SerializeAsString());

  bool oldRemoved = false;
  if (O) release(*O, c, oldRemoved);
  c.puts.emplace_back(P, C);
  int64_t id = 0;
  if (!O) {
    c.countDelta = 1;
    if (cfg_.mode == 1) {
      id = seqCounter_.fetch_add(1, std::memory_order_acq_rel) + 1;
      c.seqId = id;
      stub::KivPathBean pb;
      pb.set_path(std::string(path));
      pb.set_timestramp(nowNanos());
      c.puts.emplace_back(PathKey(path), BE64(id));
      c.puts.emplace_back(PathIdKey(id), pb.SerializeAsString());
    }
  }
  if (committer_->Write(c)) return {0, sys::ERR_UNDEFINED};
  // The cache holds only what the store held: a new path or content was in
  // neither, so only a replaced mapping and a removed content leave it. Reads
  // fill it again.
  if (O) cache_->Del(P);
  if (oldRemoved) cache_->Del(*O);
  return {id, nullptr};
}

void fileEg::release(const std::string& fp, Commit& c, bool& removed) {
  auto r = db_->Get(fp);
  stub::KivFileBean bean;
  if (r.err || !parseBean(r.value, bean)) return;  // nothing of ours to release
  bean.set_refercount(bean.refercount() - 1);
  if (bean.refercount() > 0) {
    c.puts.emplace_back(fp, bean.SerializeAsString());
    return;
  }
  c.dels.push_back(fp);
  if (auto node = strToInt(bean.storenode())) {
    c.rmsize.emplace_back(*node, bean.size());
    // A record that a running defragmentation already moved dies in the compacted file.
    if (defragNode_.load(std::memory_order_acquire) == *node &&
        bean.offset() < defragCopiedEnd_.load(std::memory_order_acquire))
      defragDeadAfter_.fetch_add(bean.size(), std::memory_order_acq_rel);
  }
  removed = true;
}

sys::Outcome<fileEg::Written> fileEg::writeRecord(std::string_view fp, std::string_view data, int32_t compressType) {
  std::string compressed;
  std::string_view stored = data;
  if (isCompressed(compressType)) {
    auto r = praseCompress(compressType, data);
    if (r.err) return {{}, sys::ERR_UNDEFINED};
    compressed = std::move(r.value);
    stored = compressed;
  }
  const int64_t total = static_cast<int64_t>(headerLen() + stored.size());
  // A record that can never fit a data file is refused before anything is reserved.
  if (stored.size() > static_cast<size_t>(INT32_MAX) || total >= cfg_.fileSize) return {{}, sys::ERR_OVERSIZE};

  for (int attempt = 0; attempt < 2; ++attempt) {
    fileHandler* h = current_.load(std::memory_order_acquire);
    if (!h) return {{}, sys::ERR_APPEND};
    // Counted before the admission, so that whoever seals the file (raises its
    // length to its size) and then finds no append counted knows none is under way.
    AppendingGuard appending{h};
    h->appending.fetch_add(1, std::memory_order_acq_rel);
    // Admit the record while it keeps the file's used length below its size.
    int64_t cur = h->length.load(std::memory_order_relaxed);
    bool fits;
    while ((fits = cur + total < h->mm->FileSize()) &&
           !h->length.compare_exchange_weak(cur, cur + total, std::memory_order_acq_rel)) {
    }
    if (!fits) {
      if (attempt == 0 && next(h->Node)) return {{}, sys::ERR_CREATEFILE};
      continue;
    }
    if (static_cast<float>(cur + total) / static_cast<float>(h->mm->FileSize()) > 0.9f) {
      std::lock_guard lock(mux_);
      if (!prepared_ && !preparing_ && !prepareWanted_) {
        prepareWanted_ = true;
        prepareCv_.notify_all();
      }
    }
    auto res = h->mm->Reserve(total);
    if (res.err) return {{}, sys::ERR_APPEND};
    if (res.value.start / kPrefaultChunk != (res.value.start + total) / kPrefaultChunk)
      prefault(h, (res.value.start + total) / kPrefaultChunk * kPrefaultChunk + kPrefaultChunk);
    char* out = res.value.bytes.data();
    std::memcpy(out, fp.data(), fp.size());
    pelkit::util::PutInt32(out + fp.size(), static_cast<int32_t>(stored.size()));
    std::memcpy(out + headerLen(), stored.data(), stored.size());
    // With sync on the committer flushes the record before its metadata is written.
    appending.h = nullptr;  // handed to the caller with the record
    return {Written{h->Node, h->id, res.value.start, static_cast<int64_t>(stored.size()), res.value.start + total, h},
            nullptr};
  }
  return {{}, sys::ERR_APPEND};
}

// ---------------------------------------------------------------- data files

Error fileEg::usefileHandler(const fileHandler& h) {
  stub::KivNodeBean nb;
  nb.set_rmsize(0);
  return db_->BatchPut({{LengthKey(h.id), std::string(1, '\0')},
                        {NodeKey(h.id), nb.SerializeAsString()},
                        {keyCurrentNode, h.Node}});
}

Error fileEg::next(std::string_view name) {
  std::lock_guard lock(mux_);
  fileHandler* cur = current_.load(std::memory_order_acquire);
  if (cur && cur->Node != name) return {};  // another task switched already
  std::shared_ptr<fileHandler> n = std::move(prepared_);
  prepared_.reset();
  if (!n) {
    auto r = files_.create(cfg_.fileSize, cfg_.sync);
    if (r.err) return r.err;
    n = std::move(r.value);
  }
  if (Error err = usefileHandler(*n)) {
    prepared_ = std::move(n);  // the old file stays current; try this one again next time
    return err;
  }
  setCurrent(std::move(n));
  return {};
}

void fileEg::prefault(fileHandler* h, int64_t from) {
  std::lock_guard lock(mux_);
  prefaultFile_ = h;
  prefaultFrom_ = from;
  prepareCv_.notify_all();
}

void fileEg::prepareLoop(std::stop_token st) {
  std::unique_lock lock(mux_);
  for (;;) {
    // Waiting with the stop token: a stop requested before the wait begins is seen.
    if (!prepareCv_.wait(lock, st, [&] { return prepareWanted_ || prefaultFile_ != nullptr; })) return;
    if (fileHandler* h = std::exchange(prefaultFile_, nullptr)) {
      int64_t from = prefaultFrom_;
      lock.unlock();
      // Handlers live as long as the engine, and their views keep the mapping.
      pelkit::util::SharedBytes all = h->mm->Bytes();
      int64_t to = std::min<int64_t>(from + kPrefaultChunk, static_cast<int64_t>(all.size()));
      if (from < to) ::madvise(const_cast<char*>(all.data()) + from, static_cast<size_t>(to - from), MADV_POPULATE_WRITE);
      lock.lock();
      continue;
    }
    if (!prepareWanted_) continue;
    prepareWanted_ = false;
    if (prepared_) continue;
    preparing_ = true;
    lock.unlock();
    auto r = files_.create(cfg_.fileSize, cfg_.sync);
    lock.lock();
    preparing_ = false;
    if (!r.err && !prepared_) prepared_ = std::move(r.value);
    prepareCv_.notify_all();
  }
}

Error fileEg::initFileHandler(const std::string& name) {
  if (!name.empty()) {
    std::optional<int64_t> id = strToInt(name);
    auto len = id ? db_->Get(LengthKey(*id)) : Result<std::string>{{}, Error("format error")};
    int64_t l0 = pelkit::util::BytesToInt64(len.value);
    if (!len.err && l0 >= 0 && l0 < cfg_.fileSize) {
      auto h = files_.reopen(name, l0);
      if (!h.err) {
        committer_->SetLength(h.value->id, l0);
        std::lock_guard lock(mux_);
        setCurrent(std::move(h.value));
        return {};
      }
    }
  }
  // No usable current file: make and record a new one, a few times if need be.
  Error last;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto h = files_.create(cfg_.fileSize, cfg_.sync);
    if (h.err) {
      last = h.err;
      continue;
    }
    if ((last = usefileHandler(*h.value))) {
      std::error_code ec;
      files_.unMmapById(h.value->id);
      std::filesystem::remove(files_.getpathBynode(h.value->Node), ec);
      continue;
    }
    std::lock_guard lock(mux_);
    setCurrent(std::move(h.value));
    return {};
  }
  return last;
}

void fileEg::initDefrag() {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (const auto& e : std::filesystem::directory_iterator(cfg_.fileDir, ec)) {
    if (e.is_regular_file(ec)) entries.push_back(e.path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    std::string name = p.filename().string();
    if (name.find('_') != std::string::npos) {
      Defrag(*this).finishLeftover(p.string());  // an interrupted compaction
      continue;
    }
    std::optional<int64_t> id = strToInt(name);
    if (!id || !util::CheckNodeId(*id)) continue;
    // Only a file the store records no used length for, and that holds no record.
    auto len = db_->Get(LengthKey(*id));
    if (!len.err && pelkit::util::BytesToInt64(len.value) != 0) continue;
    if (len.err && !IsNotFound(len.err)) continue;
    if (!isEmptyBigFile(p.string(), fpLen_)) continue;
    std::filesystem::remove(p, ec);
  }
}

// ---------------------------------------------------------------- start, stop

Error fileEg::start() {
  auto cur = db_->Get(keyCurrentNode);
  std::string name = cur.err ? std::string() : cur.value;
  int64_t seq = 0, count = 0;
  if (auto r = db_->Get(keySeq); !r.err) seq = pelkit::util::BytesToInt64(r.value);
  if (auto r = db_->Get(keyCount); !r.err) count = pelkit::util::BytesToInt64(r.value);
  // The id counter never falls behind an id already given.
  if (auto r = db_->LastKey(prePathId); !r.err && r.value.size() == prePathId.size() + 8) {
    seq = std::max(seq, pelkit::util::BytesToInt64(std::string_view(r.value).substr(prePathId.size())));
  }
  seqCounter_.store(seq, std::memory_order_release);
  committer_ = std::make_unique<Committer>(db_, count, seq);

  auto ver = db_->Get(keyVersion);
  if (ver.err) {
    db_->Put(keyVersion, sys::kVersion);
  } else if (ver.value != sys::kVersion) {
    sys::logWarn("Version has changed:" + ver.value + "->" + sys::kVersion);
  }

  initDefrag();
  if (Error err = initFileHandler(name)) return err;
  cache_ = std::make_unique<ReadCache>(CacheCapacity(cfg_.memlimit, newRam().UserdMB));
  preparer_ = std::jthread([this](std::stop_token st) { prepareLoop(st); });
  state_.store(kReady, std::memory_order_seq_cst);
  return {};
}

Error fileEg::close() {
  int expected = kReady;
  if (!state_.compare_exchange_strong(expected, kStopping, std::memory_order_seq_cst)) {
    state_.store(kStopping, std::memory_order_seq_cst);
  }
  // Wait for every operation in flight.
  for (;;) {
    int64_t n = 0;
    for (const Slot& s : inflight_) n += s.n.load(std::memory_order_seq_cst);
    if (n == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (preparer_.joinable()) {
    preparer_.request_stop();
    preparer_.join();
  }
  // A failed flush of the current file is reported, after the store is closed.
  Error flushed;
  if (fileHandler* h = current_.load(std::memory_order_acquire)) flushed = h->mm->Flush();
  Error err = db_->Close();
  files_.closeAll();
  return err ? err : flushed;
}

// ---------------------------------------------------------------- reads

fileEg::Found fileEg::readContent(std::string_view fp, const ContentLoc& loc, pelkit::util::SharedBytes* out) {
  // The record must be the one the content record names: a torn or foreign
  // record answers nothing rather than other bytes.
  auto body = files_.readRecord(loc.node, loc.offset, fp, loc.size);
  if (!body) return Found::kFailed;
  auto content = praseUncompress(loc.compressType, std::move(*body), static_cast<size_t>(cfg_.fileSize));
  if (content.err) return Found::kFailed;
  *out = std::move(content.value);
  return Found::kOk;
}

std::optional<CacheValue> fileEg::loadPath(const std::string& P, Found* miss) {
  auto r = db_->Get(P);
  if (r.err || r.value.size() != fpLen_) {
    *miss = IsNotFound(r.err) ? Found::kAbsent : Found::kFailed;
    return std::nullopt;
  }
  return CacheValue{std::move(r.value), nullptr};
}

std::optional<CacheValue> fileEg::loadContent(const std::string& C, Found* miss) {
  auto r = db_->Get(C);
  stub::KivFileBean bean;
  if (r.err || !parseBean(r.value, bean)) {
    *miss = IsNotFound(r.err) ? Found::kAbsent : Found::kFailed;
    return std::nullopt;
  }
  return CacheValue{{}, locOf(bean)};
}

fileEg::Found fileEg::resolve(std::string_view path, std::string* C, std::shared_ptr<const ContentLoc>* loc,
                              std::string* absent) {
  const std::string P = fingerprint(path);
  std::string gone;  // a content the path named whose record was absent
  for (;;) {
    Found miss = Found::kOk;
    auto pv = cache_->GetOrLoad(P, [&] { return loadPath(P, &miss); });
    if (!pv) return miss;
    *C = std::move(pv->content);
    if (*C == gone) break;
    miss = Found::kOk;
    auto cv = cache_->GetOrLoad(*C, [&] { return loadContent(*C, &miss); });
    if (cv && cv->loc) {
      *loc = std::move(cv->loc);
      return Found::kOk;
    }
    if (cv || miss != Found::kAbsent) return Found::kFailed;
    if (!gone.empty()) break;
    // The path may have been stored again after it was resolved, its old
    // content's record going with the overwrite: resolve it once more.
    gone = *C;
    cache_->Del(P);
  }
  if (absent) *absent = *C;
  return Found::kAbsent;
}

fileEg::Found fileEg::lookup(std::string_view path, pelkit::util::SharedBytes* out, std::string* absent) {
  std::string C;
  std::shared_ptr<const ContentLoc> loc;
  if (Found f = resolve(path, &C, &loc, absent); f != Found::kOk) return f;
  Found f = readContent(C, *loc, out);
  if (f != Found::kFailed) return f;
  // A defragmentation may have moved the record after this location was read:
  // its new location is in the store by the time the old one fails. The same
  // location is read again too: the mapping it failed on may have been replaced
  // since (a compaction published, or undone and the old file mapped afresh).
  cache_->Del(C);
  Found miss = Found::kOk;
  auto again = cache_->GetOrLoad(C, [&] { return loadContent(C, &miss); });
  if (again && again->loc) return readContent(C, *again->loc, out);
  if (again || miss != Found::kAbsent) return Found::kFailed;
  // The content went, and its record with a compaction, after the path was
  // resolved: the path may name other content by now.
  const std::string gone = std::move(C);
  if (Found f = resolve(path, &C, &loc, absent); f != Found::kOk) return f;
  if (C == gone) return Found::kFailed;
  return readContent(C, *loc, out);
}

pelkit::util::SharedBytes fileEg::getData(std::string_view path) {
  OpGuard op(*this);
  if (!op) return {};
  return guarded(pelkit::util::SharedBytes(), [&] {
    tasklimit(cfg_.restrict);
    pelkit::util::SharedBytes out;
    lookup(path, &out);
    return out;
  });
}

bool fileEg::has(std::string_view path) {
  OpGuard op(*this);
  if (!op) return false;
  return guarded(false, [&] {
    tasklimit(cfg_.restrict);
    std::string C;
    std::shared_ptr<const ContentLoc> loc;
    return resolve(path, &C, &loc) == Found::kOk;
  });
}

// ---------------------------------------------------------------- delete, rename

sys::ERROR fileEg::delData(std::string_view path) {
  OpGuard op(*this);
  if (!op) return sys::ERR_STOPSERVICE;
  return guarded(sys::ERR_UNDEFINED, [&] { return delLocked(path); });
}

void fileEg::dropDangling(const std::string& path, const std::string& content) {
  guarded(sys::ERR_UNDEFINED, [&] { return delLocked(path, &content); });
}

sys::ERROR fileEg::delLocked(std::string_view path, const std::string* dangling) {
  const std::string P = fingerprint(path);
  Stripes pathStripes(pathLocks_, {pathStripe(path)});
  auto pr = db_->Get(P);
  if (pr.err || pr.value.size() != fpLen_) return sys::ERR_NOTEXIST;
  const std::string C = std::move(pr.value);
  // A listing saw the content gone, but the path may have been stored again since.
  if (dangling && C != *dangling) return sys::ERR_NOTEXIST;
  Stripes contentStripes(contentLocks_, {contentStripe(C)});
  if (dangling && !IsNotFound(db_->Get(C).err)) return sys::ERR_NOTEXIST;

  Commit c;
  c.dels.push_back(P);
  bool removed = false;
  release(C, c, removed);
  if (cfg_.mode == 1) {
    const std::string pk = PathKey(path);
    if (auto id = db_->Get(pk); !id.err) {
      c.dels.push_back(pk);
      c.dels.push_back(prePathId + id.value);
    }
  }
  c.countDelta = -1;
  if (committer_->Write(c)) return sys::ERR_UNDEFINED;
  cache_->Del(P);
  if (removed) cache_->Del(C);
  return nullptr;
}

sys::ERROR fileEg::modify(std::string_view path, std::string_view newpath) {
  OpGuard op(*this);
  if (!op) return sys::ERR_STOPSERVICE;
  if (path.empty() || newpath.empty() || path == newpath) return sys::ERR_PARAMS;
  return guarded(sys::ERR_UNDEFINED, [&] { return modifyLocked(path, newpath); });
}

sys::ERROR fileEg::modifyLocked(std::string_view path, std::string_view newpath) {
  const std::string P = fingerprint(path), N = fingerprint(newpath);
  if (P == N) return sys::ERR_UNDEFINED;  // two paths sharing one key
  Stripes pathStripes(pathLocks_, {pathStripe(path), pathStripe(newpath)});
  auto pr = db_->Get(P);
  if (pr.err || pr.value.size() != fpLen_) return sys::ERR_NOTEXIST;
  const std::string C = std::move(pr.value);
  if (!db_->Get(N).err) return sys::ERR_NEWPATHEXIST;
  Stripes contentStripes(contentLocks_, {contentStripe(C)});

  Commit c;
  c.dels.push_back(P);
  c.puts.emplace_back(N, C);
  if (cfg_.mode == 1) {
    const std::string pk = PathKey(path);
    auto id = db_->Get(pk);
    if (id.err) return sys::ERR_NOTEXIST;
    c.dels.push_back(pk);
    c.puts.emplace_back(PathKey(newpath), id.value);
    if (auto lr = db_->Get(prePathId + id.value); !lr.err) {
      stub::KivPathBean pb;
      if (pb.ParseFromString(lr.value)) {
        pb.set_path(std::string(newpath));
        c.puts.emplace_back(prePathId + id.value, pb.SerializeAsString());
      }
    }
  }
  if (committer_->Write(c)) return sys::ERR_UNDEFINED;
  cache_->Del(P);
  cache_->Put(N, CacheValue{C, nullptr});
  return nullptr;
}

// ---------------------------------------------------------------- listings

std::vector<sys::PathBean> fileEg::findLike(std::string_view prefix) {
  OpGuard op(*this);
  if (!op) return {};
  return guarded(std::vector<sys::PathBean>(), [&] {
    std::vector<sys::PathBean> out;
    auto ids = db_->GetValuesPrefix(PathKey(prefix));
    if (ids.err) return out;
    for (const std::string& id : ids.value) {
      auto lr = db_->Get(prePathId + id);
      stub::KivPathBean pb;
      if (lr.err || !pb.ParseFromString(lr.value)) continue;
      pelkit::util::SharedBytes body;
      tasklimit(cfg_.restrict);
      std::string absent;
      Found f = lookup(pb.path(), &body, &absent);
      if (f == Found::kOk) {
        out.push_back({pelkit::util::BytesToInt64(id), pb.path(), std::move(body), pb.timestramp()});
      } else if (!absent.empty()) {
        dropDangling(pb.path(), absent);  // only when the store says the record is gone
      }
    }
    return out;
  });
}

std::vector<sys::PathBean> fileEg::findLimit(int64_t start, int64_t limit) {
  OpGuard op(*this);
  if (!op) return {};
  return guarded(std::vector<sys::PathBean>(), [&] {
    std::vector<sys::PathBean> out;
    const int64_t seq = seqCounter_.load(std::memory_order_acquire);
    if (limit <= 0 || seq < start - limit) return out;
    int64_t n = 0;
    for (int64_t id = start; id > 0 && n < limit; --id) {
      auto lr = db_->Get(PathIdKey(id));
      stub::KivPathBean pb;
      if (lr.err || !pb.ParseFromString(lr.value)) {
        if (id > seq) ++n;  // ids not given yet count toward the limit
        continue;
      }
      pelkit::util::SharedBytes body;
      tasklimit(cfg_.restrict);
      std::string absent;
      Found f = lookup(pb.path(), &body, &absent);
      if (f == Found::kOk) {
        out.push_back({id, pb.path(), std::move(body), pb.timestramp()});
        ++n;
      } else if (!absent.empty()) {
        dropDangling(pb.path(), absent);
      }
    }
    return out;
  });
}

}  // namespace stor
