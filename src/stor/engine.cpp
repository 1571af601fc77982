// The storage engine's path operations, reads, start and stop.
#include "stor/engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "pelkit/util/bytes.h"
#include "pelkit/compress/length.h"
#include "quillo/logger/logger.h"
#include "stor/answer_files.h"
#include "stor/codec.h"
#include "stor/defrag.h"
#include "stor/fingerprint.h"
#include "stor/keys.h"
#include "stor/memstat.h"
#include "stub/records.h"
#include "sys/conf.h"
#include "sys/logsink.h"
#include "util/nodeid.h"
#include "util/recover.h"

namespace stor {

std::optional<int64_t> parseBean(std::string_view value, stub::KivFileBean& bean) {
  if (!bean.ParseFromArray(value.data(), static_cast<int>(value.size())) || !bean.has_storenode() ||
      !bean.has_offset() || bean.offset() < 0 || !bean.has_size() || bean.size() < 0 || !bean.has_refercount()) {
    return std::nullopt;
  }
  return strToInt(bean.storenode());
}

namespace {

// The location a well-formed content record names in data file `file`.
ContentLoc locOf(int64_t file, const stub::KivFileBean& b) {
  return ContentLoc{file, b.offset(), b.size(), b.compresstype()};
}

// The fingerprint whose index key is k (fingerprints of 8 bytes).
std::string fingerprintOf(uint64_t k) {
  std::string fp(8, '\0');
  for (int i = 7; i >= 0; --i, k >>= 8) fp[static_cast<size_t>(i)] = static_cast<char>(k & 0xFF);
  return fp;
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs an operation under the recovery guard: a failure thrown inside is logged
// and answers an I/O error (never an empty success). The failure is made only
// when one is thrown.
template <class F>
auto guarded(F&& f) {
  using R = std::invoke_result_t<F&>;
  try {
    return f();
  } catch (...) {
    util::LogRecovered();
    R failed{};
    if constexpr (std::is_same_v<R, Status>) {
      failed = Status::IOError("a failure inside the operation");
    } else {
      failed.status = Status::IOError("a failure inside the operation");
    }
    return failed;
  }
}

// The value of a counter key; 0 when it is not stored.
Status readCounter(DB& db, std::string_view key, int64_t* out) {
  auto r = db.Get(key);
  if (r.status.IsNotFound()) return {};
  if (r.status) return r.status;
  *out = pelkit::util::BytesToInt64(r.value);
  return {};
}

}  // namespace

struct fileEg::Written {
  fileHandler* handler = nullptr;  // counted in its `appending` until released
  int64_t offset = 0;
  int64_t size = 0;
  int64_t end = 0;
};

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
    : db_(std::move(db)),
      cfg_(std::move(cfg)),
      fpLen_(FingerprintLen(cfg_.fileHash)),
      files_(cfg_.env, cfg_.fileDir),
      fileSet_(files_, cfg_.fileSize, cfg_.sync, [this](const fileHandler& h) { return usefileHandler(h); }) {}

fileEg::~fileEg() { fileSet_.stop(); }

std::string fileEg::fingerprint(std::string_view bytes) const { return Fingerprint(cfg_.fileHash, bytes); }

int64_t fileEg::count() const { return committer_ ? committer_->Count() : 0; }
int64_t fileEg::seq() const { return seqCounter_.load(std::memory_order_acquire); }

std::shared_ptr<fileHandler> fileEg::current() const {
  fileHandler* h = fileSet_.current();
  if (!h) return nullptr;
  return std::shared_ptr<fileHandler>(std::shared_ptr<fileHandler>(), h);  // kept alive by the file set
}

// ---------------------------------------------------------------- appends

Result<int64_t> fileEg::append(std::string_view path, std::string_view data, int32_t compressType) {
  OpGuard op(*this);
  if (!op) return {0, Status::Stopped()};
  if (path.empty() || data.empty()) return {0, Status::InvalidArgument("an append needs a path and data")};
  if (static_cast<int64_t>(data.size()) > cfg_.fileSize)
    return {0, Status::TooLarge(std::to_string(data.size()) + " bytes exceed the data file size")};
  return guarded([&] { return appendLocked(path, data, compressType); });
}

Result<int64_t> fileEg::appendLocked(std::string_view path, std::string_view data, int32_t compressType) {
  const std::string P = fingerprint(path), C = fingerprint(data);
  if (P == C) return {0, Status::Conflict("the path and its content would share one key")};
  Stripes pathStripes(locks_.paths, {StripeLocks::of(path)});

  std::optional<std::string> O;  // the content the path maps to now
  auto pr = db_->Get(P);
  if (!pr.status) {
    if (pr.value.size() != fpLen_) return {0, Status::Conflict("the path's key holds a content record")};
    if (pr.value == C) return {0, Status::Exists("the path holds these bytes already")};
    O = std::move(pr.value);
  } else if (!pr.status.IsNotFound()) {
    return {0, pr.status};
  }
  const int64_t contentStripe = StripeLocks::of(C);
  Stripes contentStripes(locks_.contents, {contentStripe, O ? StripeLocks::of(*O) : contentStripe});

  Commit c;
  c.puts.reserve(6);  // content, path, path id and listing records, and an old content's
  AppendingCount appending;  // our record's file, until our metadata is written
  stub::KivFileBean bean;
  ContentLoc loc;  // where the content's record lies
  auto cr = db_->Get(C);
  if (!cr.status) {
    // A known fingerprint: the stored bytes must be these bytes.
    std::optional<int64_t> file = parseBean(cr.value, bean);
    if (!file) return {0, Status::Conflict("the content's key holds a path record")};
    loc = locOf(*file, bean);
    pelkit::util::SharedBytes stored;
    if (Status s = readContent(C, loc, &stored)) return {0, s};
    if (stored.view() != data) return {0, Status::Conflict("a stored content with this fingerprint differs")};
    bean.set_refercount(bean.refercount() + 1);
  } else if (cr.status.IsNotFound()) {
    auto w = writeRecord(C, data, compressType);
    if (w.status) return {0, w.status};
    fileHandler* h = w.value.handler;
    appending.file = h;
    bean.set_storenode(h->Node);
    bean.set_offset(w.value.offset);
    bean.set_size(w.value.size);
    bean.set_compresstype(compressType);
    bean.set_refercount(1);
    loc = ContentLoc{h->id, w.value.offset, w.value.size, compressType};
    c.lengthNode = h->id;
    c.lengthEnd = w.value.end;
    if (cfg_.sync) {
      c.syncFile = h->mm.get();
      c.syncFence = &h->fence;
      c.syncFrom = w.value.offset;
      c.syncTo = w.value.end;
    }
  } else {
    return {0, cr.status};
  }
  c.puts.emplace_back(C, bean.SerializeAsString());

  bool oldRemoved = false;
  if (O) {
    if (Status s = release(*O, c, oldRemoved)) return {0, s};
  }
  c.puts.emplace_back(P, C);
  int64_t id = 0;
  if (!O) {
    c.countDelta = 1;
    if (cfg_.mode == 1) {
      id = takePathId();
      c.seqId = id;
      stub::KivPathBean pb;
      pb.set_path(std::string(path));
      pb.set_timestramp(nowNanos());
      c.puts.emplace_back(PathKey(path), BE64(id));
      c.puts.emplace_back(PathIdKey(id), pb.SerializeAsString());
    }
  }
  if (Status s = committer_->Write(c)) return {0, s};
  // What the store holds now, while the stripes still keep other writers of
  // these keys away: the first read of the file finds it here.
  const uint64_t ck = LocIndex::Key(C);
  if (pathsIndexed_) index_->PutPath(LocIndex::Key(P), ck);
  index_->PutContent(ck, loc);
  if (oldRemoved) index_->EraseContent(LocIndex::Key(*O));
  return {id, {}};
}

Status fileEg::release(const std::string& fp, Commit& c, bool& removed) {
  auto r = db_->Get(fp);
  if (r.status.IsNotFound()) return {};  // nothing to release
  if (r.status) return r.status;
  stub::KivFileBean bean;
  std::optional<int64_t> node = parseBean(r.value, bean);
  if (!node) return {};  // not a content record: nothing of ours to release
  bean.set_refercount(bean.refercount() - 1);
  if (bean.refercount() > 0) {
    c.puts.emplace_back(fp, bean.SerializeAsString());
    return {};
  }
  c.dels.push_back(fp);
  c.rmsize.emplace_back(*node, bean.size());
  compaction_.died(*node, bean.offset(), bean.size());
  removed = true;
  return {};
}

Result<fileEg::Written> fileEg::writeRecord(std::string_view fp, std::string_view data, int32_t compressType) {
  std::string compressed;
  std::string_view stored = data;
  if (isCompressed(compressType)) {
    auto r = praseCompress(compressType, data);
    if (r.status) return {{}, r.status};
    compressed = std::move(r.value);
    stored = compressed;
  }
  const int64_t total = static_cast<int64_t>(headerLen() + stored.size());
  // A record that can never fit a data file is refused before anything is reserved.
  if (stored.size() > static_cast<size_t>(INT32_MAX) || total >= cfg_.fileSize)
    return {{}, Status::TooLarge("a record of " + std::to_string(total) + " bytes never fits a data file")};
  auto place = fileSet_.place(total);
  if (place.status) return {{}, place.status};
  char* out = place.value.bytes.data();
  std::memcpy(out, fp.data(), fp.size());
  pelkit::util::PutInt32(out + fp.size(), static_cast<int32_t>(stored.size()));
  std::memcpy(out + headerLen(), stored.data(), stored.size());
  // The record is complete: the file's fence is let go (with sync on the
  // committer flushes the record before its metadata is written).
  place.value.copying = {};
  return {Written{place.value.file, place.value.start, static_cast<int64_t>(stored.size()), place.value.start + total},
          {}};
}

Status fileEg::usefileHandler(const fileHandler& h) {
  stub::KivNodeBean nb;
  nb.set_rmsize(0);
  return db_->BatchPut({{LengthKey(h.id), std::string(1, '\0')},
                        {NodeKey(h.id), nb.SerializeAsString()},
                        {keyCurrentNode, h.Node}});
}

// ---------------------------------------------------------------- start, stop

Status fileEg::open() {
  if (state_.load(std::memory_order_acquire) != kStarting) return {};
  auto cur = db_->Get(keyCurrentNode);
  if (cur.status && !cur.status.IsNotFound()) return cur.status;
  currentName_ = cur.status ? std::string() : cur.value;
  int64_t seq = 0, count = 0;
  if (Status s = readCounter(*db_, keySeq, &seq)) return s;
  if (Status s = readCounter(*db_, keyCount, &count)) return s;
  // The id counter never falls behind an id already given.
  auto last = db_->LastKey(prePathId);
  if (last.status && !last.status.IsNotFound()) return last.status;
  if (!last.status && last.value.size() == prePathId.size() + 8) {
    seq = std::max(seq, pelkit::util::BytesToInt64(std::string_view(last.value).substr(prePathId.size())));
  }
  seqCounter_.store(seq, std::memory_order_release);
  committer_ = std::make_unique<Committer>(db_, count, seq, cfg_.env, cfg_.sync);

  auto ver = db_->Get(keyVersion);
  if (ver.status.IsNotFound()) {
    if (Status s = db_->Put(keyVersion, sys::kVersion)) return s;
  } else if (ver.status) {
    return ver.status;
  } else if (ver.value != sys::kVersion) {
    // A debug line: the library's default logger is silent unless -log is given.
    logger::Warn("Version has changed:", ver.value, "->", sys::kVersion);
  }
  index_ = std::make_unique<LocIndex>(static_cast<size_t>(CacheCapacity(cfg_.memlimit, newRam().UserdMB)) *
                                      kCacheEntryBytes);
  pathsIndexed_ = fpLen_ == 8;
  state_.store(kReading, std::memory_order_seq_cst);
  return {};
}

Status fileEg::sweep() {
  sweepAnswerFiles(cfg_.fileDir);
  auto names = cfg_.env->Children(cfg_.fileDir);
  if (names.status.IsNotFound()) return {};  // no data file yet
  if (names.status) return names.status;
  for (const std::string& name : names.value) {
    const std::string path = files_.getpathBynode(name);
    if (name.find('_') != std::string::npos) {
      if (Status s = Defrag(*this).finishLeftover(path)) sys::logWarn("leftover " + name + " kept: " + s.ToString());
      continue;
    }
    std::optional<int64_t> id = strToInt(name);
    if (!id || !util::CheckNodeId(*id)) continue;
    // Only a file the store records no used length for, and that holds no record.
    auto len = db_->Get(LengthKey(*id));
    if (len.status && !len.status.IsNotFound()) return len.status;
    if (!len.status && pelkit::util::BytesToInt64(len.value) != 0) continue;
    if (!isEmptyBigFile(*cfg_.env, path, fpLen_)) continue;
    cfg_.env->Remove(path);
  }
  return {};
}

Status fileEg::start() {
  if (Status s = open()) return s;
  if (Status s = sweep()) return s;
  std::optional<int64_t> used;
  std::optional<int64_t> id = strToInt(currentName_);
  if (id) {
    auto len = db_->Get(LengthKey(*id));
    if (len.status && !len.status.IsNotFound()) return len.status;
    if (!len.status) used = pelkit::util::BytesToInt64(len.value);
  }
  if (Status s = fileSet_.open(currentName_, used)) return s;
  if (id && fileSet_.current()->id == *id) committer_->SetLength(*id, *used);
  state_.store(kReady, std::memory_order_seq_cst);
  return {};
}

Status fileEg::close() {
  state_.store(kStopping, std::memory_order_seq_cst);
  // Wait for every operation in flight.
  for (;;) {
    int64_t n = 0;
    for (const Slot& s : inflight_) n += s.n.load(std::memory_order_seq_cst);
    if (n == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fileSet_.stop();
  // A failed sync of a data file is reported, after the store is closed.
  Status synced = files_.closeAll();
  Status closed = db_->Close();
  return closed ? closed : synced;
}

// ---------------------------------------------------------------- reads

Status fileEg::readContent(std::string_view fp, const ContentLoc& loc, pelkit::util::SharedBytes* out,
                           sys::DecodeTarget* to) {
  // The record must be the one the content record names, and its bytes those
  // the fingerprint was taken of: a torn or foreign record answers an error,
  // never other bytes.
  auto body = files_.readRecord(loc.file, loc.offset, fp, loc.size);
  // The content record names the data file: one that is not there is missing,
  // never a path that is not stored.
  if (body.status.IsNotFound())
    return Status::Missing("the data file " + files_.getpathBynode(intToStr(loc.file)) +
                           " that holds its content is not there");
  if (body.status) return body.status;
  const auto at = [&] { return intToStr(loc.file) + "@" + std::to_string(loc.offset); };
  if (to && isCompressed(loc.compressType)) {
    AnswerSource src{std::string(fp) + "@" + at(), loc.compressType, std::move(body.value),
                     static_cast<size_t>(cfg_.fileSize), cfg_.fileDir, cfg_.fileSize + kStoreReserve,
                     [&](std::string_view decoded) { return fingerprint(decoded) == fp; }};
    Status s = decodeAnswer(src, *to, out);
    if (s.code() == Status::Code::kCorruption) return Status::Corruption("the record at " + at() + ": " + s.message());
    return s;
  }
  auto content = praseUncompress(loc.compressType, std::move(body.value), static_cast<size_t>(cfg_.fileSize));
  if (content.status) return Status::Corruption("the record at " + at() + ": " + content.status.message());
  if (fingerprint(content.value.view()) != fp)
    return Status::Corruption("the record at " + at() + " fails its fingerprint");
  *out = std::move(content.value);
  return {};
}

Status fileEg::contentLength(std::string_view fp, const ContentLoc& loc, int64_t* out) {
  auto body = files_.readRecord(loc.file, loc.offset, fp, loc.size);
  if (body.status) return body.status;
  auto n = pelkit::compress::DecodedLength(loc.compressType, body.value.view(), static_cast<size_t>(cfg_.fileSize));
  if (n.err) {
    return Status::Corruption("the record at " + intToStr(loc.file) + "@" + std::to_string(loc.offset) +
                              ": the stored form does not decode: " + n.err.Text());
  }
  *out = static_cast<int64_t>(n.value);
  return {};
}

Status fileEg::pathContent(const std::string& P, std::string* C) {
  const uint64_t pk = LocIndex::Key(P);
  LocIndex::Token miss;
  uint64_t ck;
  if (pathsIndexed_ && index_->GetPath(pk, &ck, &miss)) {
    *C = fingerprintOf(ck);
    return {};
  }
  auto r = db_->Get(P);
  if (r.status) return r.status;
  if (r.value.size() != fpLen_) return Status::NotFound("the path's key holds a content record");
  if (pathsIndexed_) index_->FillPath(pk, LocIndex::Key(r.value), miss);
  *C = std::move(r.value);
  return {};
}

Status fileEg::contentLoc(const std::string& C, ContentLoc* loc) {
  const uint64_t ck = LocIndex::Key(C);
  LocIndex::Token miss;
  if (index_->GetContent(ck, loc, &miss)) return {};
  auto r = db_->Get(C);
  if (r.status) return r.status;
  stub::KivFileBean bean;
  std::optional<int64_t> file = parseBean(r.value, bean);
  if (!file) {
    // A path record under the content's key (a fingerprint collision), or damage.
    if (r.value.size() == fpLen_) return Status::Conflict("the content's key holds a path record");
    return Status::Corruption("the content record does not decode");
  }
  *loc = locOf(*file, bean);
  index_->FillContent(ck, *loc, miss);
  return {};
}

Status fileEg::resolve(std::string_view path, std::string* C, ContentLoc* loc, std::string* absent) {
  const std::string P = fingerprint(path);
  std::string gone;  // a content the path named whose record was absent
  for (;;) {
    if (Status s = pathContent(P, C)) return s;
    if (*C == gone) break;
    Status s = contentLoc(*C, loc);
    if (!s) return {};
    if (!s.IsNotFound()) return s;
    if (!gone.empty()) break;
    // The path may have been stored again after it was resolved, its old
    // content's record going with the overwrite: resolve it once more.
    gone = *C;
    if (pathsIndexed_) index_->ErasePath(LocIndex::Key(P));
  }
  if (absent) *absent = *C;
  return Status::Missing("its content record is not there");
}

template <class Read>
Status fileEg::lookupWith(std::string_view path, std::string* absent, Read&& read) {
  std::string C;
  ContentLoc loc;
  if (Status s = resolve(path, &C, &loc, absent)) return s;
  Status first = read(C, loc);
  if (!first || first.code() == Status::Code::kRefused) return first;
  // A defragmentation may have moved the record after this location was read:
  // its new location is in the store by the time the old one fails. The same
  // location is read again too: the mapping it failed on may have been replaced
  // since (a compaction published, or undone and the old file mapped afresh).
  index_->EraseContent(LocIndex::Key(C));
  Status s = contentLoc(C, &loc);
  if (!s) return read(C, loc);
  if (!s.IsNotFound()) return s;
  // The content went, and its record with a compaction, after the path was
  // resolved: the path may name other content by now.
  if (Status s = resolve(path, &C, &loc, absent)) return s;
  return read(C, loc);
}

Status fileEg::lookup(std::string_view path, pelkit::util::SharedBytes* out, std::string* absent,
                      sys::DecodeTarget* to) {
  return lookupWith(path, absent,
                    [&](const std::string& C, const ContentLoc& loc) { return readContent(C, loc, out, to); });
}

Result<pelkit::util::SharedBytes> fileEg::getData(std::string_view path) {
  OpGuard op(*this, Access::kRead);
  if (!op) return {{}, Status::Stopped()};
  return guarded([&] {
    tasklimit(cfg_.restrict);
    Result<pelkit::util::SharedBytes> r;
    r.status = lookup(path, &r.value);
    return r;
  });
}

Result<pelkit::util::SharedBytes> fileEg::getDataTo(std::string_view path, sys::DecodeTarget& to) {
  OpGuard op(*this, Access::kRead);
  if (!op) return {{}, Status::Stopped()};
  return guarded([&] {
    tasklimit(cfg_.restrict);
    Result<pelkit::util::SharedBytes> r;
    r.status = lookup(path, &r.value, nullptr, &to);
    return r;
  });
}

Result<bool> fileEg::has(std::string_view path) {
  OpGuard op(*this, Access::kRead);
  if (!op) return {false, Status::Stopped()};
  return guarded([&] {
    tasklimit(cfg_.restrict);
    std::string C;
    ContentLoc loc;
    Status s = resolve(path, &C, &loc);
    return Result<bool>{!s, s};
  });
}

// ---------------------------------------------------------------- delete, rename

Status fileEg::delData(std::string_view path) {
  OpGuard op(*this);
  if (!op) return Status::Stopped();
  return guarded([&] { return delLocked(path); });
}

Status fileEg::delLocked(std::string_view path, const std::string* dangling) {
  const std::string P = fingerprint(path);
  Stripes pathStripes(locks_.paths, {StripeLocks::of(path)});
  auto pr = db_->Get(P);
  if (pr.status) return pr.status;
  // A key holding a content record: the path is not stored.
  if (pr.value.size() != fpLen_) return Status::NotFound("the path's key holds a content record");
  const std::string C = std::move(pr.value);
  // A listing saw the content gone, but the path may have been stored again since.
  if (dangling && C != *dangling) return Status::NotFound("the path names other content by now");
  Stripes contentStripes(locks_.contents, {StripeLocks::of(C)});
  if (dangling) {
    auto cr = db_->Get(C);
    if (!cr.status.IsNotFound()) return cr.status ? cr.status : Status::Exists("the content is stored again");
  }

  Commit c;
  c.dels.push_back(P);
  bool removed = false;
  if (Status s = release(C, c, removed)) return s;
  if (cfg_.mode == 1) {
    const std::string pk = PathKey(path);
    auto id = db_->Get(pk);
    if (!id.status) {
      c.dels.push_back(pk);
      c.dels.push_back(prePathId + id.value);
    } else if (!id.status.IsNotFound()) {
      return id.status;
    }
  }
  c.countDelta = -1;
  if (Status s = committer_->Write(c)) return s;
  if (pathsIndexed_) index_->ErasePath(LocIndex::Key(P));
  if (removed) index_->EraseContent(LocIndex::Key(C));
  return {};
}

Status fileEg::modify(std::string_view path, std::string_view newpath) {
  OpGuard op(*this);
  if (!op) return Status::Stopped();
  if (path.empty() || newpath.empty() || path == newpath)
    return Status::InvalidArgument("a rename needs two different paths");
  return guarded([&] { return modifyLocked(path, newpath); });
}

Status fileEg::modifyLocked(std::string_view path, std::string_view newpath) {
  const std::string P = fingerprint(path), N = fingerprint(newpath);
  if (P == N) return Status::Conflict("the two paths share one key");
  Stripes pathStripes(locks_.paths, {StripeLocks::of(path), StripeLocks::of(newpath)});
  auto pr = db_->Get(P);
  if (pr.status) return pr.status;
  if (pr.value.size() != fpLen_) return Status::NotFound("the path's key holds a content record");
  const std::string C = std::move(pr.value);
  auto nr = db_->Get(N);
  if (!nr.status) {
    // The new path's key holds a path record (the path exists) or a content
    // record (a fingerprint collision: the rename would overwrite it).
    if (nr.value.size() == fpLen_) return Status::TargetExists("the new path is stored");
    return Status::Conflict("the new path's key holds a content record");
  }
  if (!nr.status.IsNotFound()) return nr.status;
  Stripes contentStripes(locks_.contents, {StripeLocks::of(C)});

  Commit c;
  c.dels.push_back(P);
  c.puts.emplace_back(N, C);
  if (cfg_.mode == 1) {
    const std::string pk = PathKey(path);
    auto id = db_->Get(pk);
    if (id.status) return id.status;
    c.dels.push_back(pk);
    c.puts.emplace_back(PathKey(newpath), id.value);
    auto lr = db_->Get(prePathId + id.value);
    if (lr.status && !lr.status.IsNotFound()) return lr.status;
    stub::KivPathBean pb;
    if (!lr.status && pb.ParseFromString(lr.value)) {
      pb.set_path(std::string(newpath));
      c.puts.emplace_back(prePathId + id.value, pb.SerializeAsString());
    }
  }
  if (Status s = committer_->Write(c)) return s;
  if (pathsIndexed_) {
    index_->ErasePath(LocIndex::Key(P));
    index_->PutPath(LocIndex::Key(N), LocIndex::Key(C));
  }
  return {};
}

// ---------------------------------------------------------------- listings

Status fileEg::listOne(int64_t id, std::string_view value, std::vector<sys::PathBean>& out, bool* listed) {
  *listed = false;
  stub::KivPathBean pb;
  if (!pb.ParseFromArray(value.data(), static_cast<int>(value.size()))) return {};
  int64_t size = 0;
  tasklimit(cfg_.restrict);
  std::string absent;
  Status s = lookupWith(pb.path(), &absent,
                        [&](const std::string& C, const ContentLoc& loc) { return contentLength(C, loc, &size); });
  if (!s) {
    out.push_back({id, pb.path(), size, pb.timestramp()});
    *listed = true;
    return {};
  }
  // The content's record is gone: the path goes too, while that still holds.
  if (!absent.empty()) {
    guarded([&] { return delLocked(pb.path(), &absent); });
    return {};
  }
  if (!s.IsNotFound()) return s;
  return {};
}

Result<std::vector<sys::PathBean>> fileEg::findLike(std::string_view prefix) {
  OpGuard op(*this, Access::kRead);
  if (!op) return {{}, Status::Stopped()};
  return guarded([&] {
    Result<std::vector<sys::PathBean>> r;
    auto ids = db_->GetValuesPrefix(PathKey(prefix));
    if ((r.status = ids.status)) return r;
    for (const std::string& id : ids.value) {
      auto lr = db_->Get(prePathId + id);
      if (lr.status.IsNotFound()) continue;
      bool listed;
      if ((r.status = lr.status) || (r.status = listOne(pelkit::util::BytesToInt64(id), lr.value, r.value, &listed))) {
        r.value.clear();
        return r;
      }
    }
    return r;
  });
}

Result<std::vector<sys::PathBean>> fileEg::findLimit(int64_t start, int64_t limit) {
  OpGuard op(*this, Access::kRead);
  if (!op) return {{}, Status::Stopped()};
  return guarded([&] {
    Result<std::vector<sys::PathBean>> r;
    const int64_t seq = seqCounter_.load(std::memory_order_acquire);
    // No id lies below 1; with start >= 1, start - limit cannot overflow.
    if (limit <= 0 || start <= 0 || seq < start - limit) return r;
    int64_t n = 0;
    for (int64_t id = start; id > 0 && n < limit; --id) {
      auto lr = db_->Get(PathIdKey(id));
      bool listed = false;
      if (lr.status.IsNotFound()) {
        if (id > seq) ++n;  // ids not given yet count toward the limit
        continue;
      }
      if ((r.status = lr.status) || (r.status = listOne(id, lr.value, r.value, &listed))) {
        r.value.clear();
        return r;
      }
      if (listed) ++n;
    }
    return r;
  });
}

}  // namespace stor
