// The metadata store over LevelDB: one handle serves every task; LevelDB orders
// the writes and iterators read consistent views while writes go on.
#include "stor/ldb.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "stor/ldb_log.h"
#include "sys/logsink.h"

namespace stor {

namespace {

leveldb::Slice slice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }
std::string_view view(const leveldb::Slice& s) { return std::string_view(s.data(), s.size()); }

Status toStatus(const leveldb::Status& s) {
  if (s.ok()) return {};
  if (s.IsNotFound()) return Status::NotFound("no such key");
  if (s.IsCorruption()) return Status::Corruption("leveldb: " + s.ToString());
  return Status::IOError("leveldb: " + s.ToString());
}

Status notOpen() { return Status::IOError("leveldb: invalid argument: the database is not open"); }

// How long a reopen waits for the reads under way (a walk gives up at its
// next step), and how soon a reopen that could not be made is tried again.
constexpr auto kBarWait = std::chrono::seconds(5);
constexpr auto kRetryAfter = std::chrono::seconds(1);
// Free bytes a recovery needs beside the size of the logs it turns into tables:
// a new manifest, a new log and the tables' own overhead.
constexpr int64_t kRecoveryMargin = 8 << 20;

}  // namespace

ldb::ldb(std::string dir_name, sys::LevelDBConfig config, leveldb::Env* env)
    : dir_name_(std::move(dir_name)),
      config_(config),
      env_(std::make_unique<GuardEnv>(env ? env : leveldb::Env::Default())) {}

ldb::~ldb() { Close(); }

leveldb::Options ldb::options() {
  leveldb::Options o;
  o.create_if_missing = true;
  o.env = env_.get();
  o.info_log = info_.get();
  // A repaired database runs on LevelDB's defaults until the next start.
  if (repaired_) return o;
  if (config_.BloomFilterBits > 0) {
    if (!filter_) filter_.reset(leveldb::NewBloomFilterPolicy(static_cast<int>(config_.BloomFilterBits)));
    o.filter_policy = filter_.get();
  }
  if (config_.OpenFilesCache > 0) o.max_open_files = static_cast<int>(config_.OpenFilesCache);
  if (config_.BlockCacheSize > 0) {
    if (!cache_) cache_.reset(leveldb::NewLRUCache(static_cast<size_t>(config_.BlockCacheSize)));
    o.block_cache = cache_.get();
  }
  if (config_.WriteBufferSize > 0) o.write_buffer_size = static_cast<size_t>(config_.WriteBufferSize);
  return o;
}

Status ldb::Open() {
  std::lock_guard lock(recoverMu_);
  if (!closed_) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir_name_, ec);
  if (ec) return Status::IOError("mkdir " + dir_name_ + ": " + ec.message());
  sync_ = sys::Sync;
  repaired_ = false;
  if (Status s = openDB(true)) return s;
  closed_ = false;
  return {};
}

Status ldb::openDB(bool atStart) {
  // What a start finds damaged goes to kiv.log and standard error.
  auto damaged = [&](const std::string& line) {
    if (atStart) std::fprintf(stderr, "ERROR %s\n", line.c_str());
    sys::logError(line);
  };
  info_ = OpenDamageLog(env_.get(), dir_name_);
  LogDamage damage;
  damage.ScanTails(env_.get(), dir_name_);
  info_->Listen(&damage);
  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options(), dir_name_, &raw);
  if (s.IsCorruption()) {
    // A damaged database is repaired once; it then runs on LevelDB's defaults.
    const std::string why = s.ToString();
    repaired_ = true;
    damage.CountEveryLog();
    s = leveldb::RepairDB(dir_name_, options());
    if (s.ok()) s = leveldb::DB::Open(options(), dir_name_, &raw);
    if (s.ok()) {
      damaged("metadata store " + dir_name_ + " was damaged (" + why +
              ") and has been repaired from what its files still hold; it runs on LevelDB's default "
              "settings until the next start");
    }
  }
  info_->Listen(nullptr);
  for (const LogDamage::Dropped& d : damage.Lost()) {
    if (atStart) {
      damaged("metadata store log " + d.path + ": " + std::to_string(d.bytes) + " bytes dropped at start (" +
              d.why + "); the writes they held are lost");
    } else {
      sys::logWarn("metadata store log " + d.path + ": " + std::to_string(d.bytes) +
                   " bytes of the failed write dropped on reopening (" + d.why + ")");
    }
  }
  if (!s.ok()) return toStatus(s);
  db_.reset(raw);
  ++generation_;
  return {};
}

Status ldb::Close() {
  std::lock_guard lock(recoverMu_);
  if (closed_) return {};
  closed_ = true;
  // Walks give up once they see the gate barred; what else is inside ends soon.
  while (!gate_.Bar(kBarWait)) {
  }
  db_.reset();
  info_.reset();
  cache_.reset();
  filter_.reset();
  broken_.store(false, std::memory_order_release);
  lost_.store(false, std::memory_order_release);
  gate_.Unbar();
  return {};
}

void ldb::broke(const Status& why, uint64_t generation) {
  std::lock_guard lock(recoverMu_);
  // A write that failed on a handle reopened since broke nothing of the new one.
  if (closed_ || generation != generation_ || broken_.load(std::memory_order_relaxed)) return;
  brokenBy_ = why.ToString();
  waitReported_ = false;
  broken_.store(true, std::memory_order_release);
  sys::logError("metadata store " + dir_name_ + ": a write failed (" + brokenBy_ +
                "); it takes no write until it is reopened on a new log");
}

Status ldb::stillBroken(std::string_view why) const {
  return Status::IOError("leveldb: the store takes no writes until it is reopened after a failed write (" +
                         brokenBy_ + "): " + std::string(why));
}

int64_t ldb::recoveryRoom() const {
  std::vector<std::string> names;
  int64_t n = kRecoveryMargin;
  if (!env_->GetChildren(dir_name_, &names).ok()) return n;
  for (const std::string& name : names) {
    uint64_t size = 0;
    if (name.ends_with(".log") && env_->GetFileSize(dir_name_ + "/" + name, &size).ok()) {
      n += static_cast<int64_t>(size);
    }
  }
  return n;
}

Status ldb::recover() {
  std::lock_guard lock(recoverMu_);
  if (!broken_.load(std::memory_order_acquire)) return {};
  if (closed_) return notOpen();
  const auto now = std::chrono::steady_clock::now();
  if (now < nextTry_) return stillBroken("the last reopening failed; it is tried again shortly");
  // The recovery writes what the logs hold into tables: on a disk without room
  // for that it would fail, and the reads would lose their handle meanwhile.
  const int64_t need = recoveryRoom();
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(dir_name_, ec);
  if (!ec && static_cast<int64_t>(space.available) < need) {
    const std::string why = "reopening needs " + std::to_string(need) + " free bytes in " + dir_name_ + ", " +
                            std::to_string(space.available) + " are free";
    if (!std::exchange(waitReported_, true)) sys::logError("metadata store " + dir_name_ + ": " + why);
    return stillBroken(why);
  }
  if (!gate_.Bar(kBarWait)) {
    nextTry_ = now + kRetryAfter;
    return stillBroken("the store stayed in use");
  }
  db_.reset();
  Status s = openDB(false);
  lost_.store(s.code() != Status::Code::kOk, std::memory_order_release);
  gate_.Unbar();
  if (s) {
    nextTry_ = now + kRetryAfter;
    sys::logError("metadata store " + dir_name_ + " could not be reopened after a failed write: " + s.ToString());
    return stillBroken("reopening failed: " + s.ToString());
  }
  broken_.store(false, std::memory_order_release);
  sys::logWarn("metadata store " + dir_name_ + " reopened after a failed write (" + brokenBy_ +
               "); it takes writes again");
  return {};
}

Status ldb::Put(std::string_view key, std::string_view value) {
  return write({{std::string(key), std::string(value)}}, {}, sync_);
}

Status ldb::Del(std::string_view key) { return write({}, {std::string(key)}, sync_); }

Status ldb::Batch(const PutSet& puts, const DelList& dels) { return write(puts, dels, sync_); }

// A synced write flushes the log, which holds every earlier write too.
Status ldb::SyncBatch(const PutSet& puts, const DelList& dels) { return write(puts, dels, true); }

Status ldb::write(const PutSet& puts, const DelList& dels, bool sync) {
  if (broken_.load(std::memory_order_acquire)) {
    if (Status s = recover()) return s;
  }
  Status s;
  uint64_t generation;
  {
    HandleGate::Pass pass(gate_);
    if (!db_) return notOpen();
    generation = generation_;
    // One batch per thread, cleared for each write: its buffer keeps its size, so
    // that a metadata write allocates nothing here once the thread has made one.
    // A large one (an import, a defragmentation) gives its memory back after.
    constexpr size_t kKeptBatchBytes = 64 << 10;
    thread_local std::optional<leveldb::WriteBatch> kept;
    if (!kept) kept.emplace();
    leveldb::WriteBatch& batch = *kept;
    batch.Clear();
    for (const auto& [k, v] : puts) batch.Put(k, v);
    for (const auto& k : dels) batch.Delete(k);
    leveldb::WriteOptions wo;
    wo.sync = sync;
    s = toStatus(db_->Write(wo, &batch));
    if (batch.ApproximateSize() > kKeptBatchBytes) kept.reset();
  }
  if (s) {
    // The log may end in a torn record now: nothing more goes behind it, and
    // the database is reopened on a new log before the next write.
    broke(s, generation);
    recover();
  }
  return s;
}

Status ldb::BatchPut(const PutSet& puts) { return Batch(puts, {}); }

void ldb::reopenLost() {
  if (lost_.load(std::memory_order_acquire)) recover();
}

Result<std::string> ldb::Get(std::string_view key) {
  reopenLost();
  HandleGate::Pass pass(gate_);
  if (!db_) return {{}, notOpen()};
  Result<std::string> r;
  r.status = toStatus(db_->Get(leveldb::ReadOptions(), slice(key), &r.value));
  if (r.status) r.value.clear();
  return r;
}

bool ldb::Has(std::string_view key) { return !Get(key).status; }

Status ldb::walk(std::string_view from, const std::optional<std::string>& limit, bool snapshot,
                const PairVisitor& visitor) {
  reopenLost();
  HandleGate::Pass pass(gate_);
  if (!db_) return notOpen();
  // Releases the snapshot on every exit, a visitor's failure included.
  struct SnapshotHold {
    leveldb::DB* db;
    const leveldb::Snapshot* s;
    ~SnapshotHold() {
      if (s) db->ReleaseSnapshot(s);
    }
  } hold{db_.get(), snapshot ? db_->GetSnapshot() : nullptr};
  leveldb::ReadOptions ro;
  ro.snapshot = hold.s;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(ro));
  for (it->Seek(slice(from)); it->Valid(); it->Next()) {
    if (limit && it->key().compare(slice(*limit)) >= 0) break;
    if (!visitor(view(it->key()), view(it->value()))) break;
    // The handle is to be replaced after a failed write: a long walk gives it up.
    if (gate_.Barred()) return Status::IOError("leveldb: the walk was cut short: the store is being reopened");
  }
  return toStatus(it->status());
}

Result<PairMap> ldb::GetIterLimit(std::string_view from, std::string_view limit) {
  Result<PairMap> r;
  r.status = walk(from, std::string(limit), false, [&](std::string_view k, std::string_view v) {
    r.value.emplace(k, v);
    return true;
  });
  return r;
}

Result<KeyList> ldb::GetKeys() { return GetKeysPrefix({}); }

Result<KeyList> ldb::GetKeysPrefix(std::string_view prefix) { return GetKeysPrefixLimit(prefix, -1); }

Result<KeyList> ldb::GetKeysPrefixLimit(std::string_view prefix, int64_t n) {
  Result<KeyList> r;
  if (n == 0) return r;
  r.status = walk(prefix, PrefixLimit(prefix), false, [&](std::string_view k, std::string_view) {
    r.value.emplace_back(k);
    return n < 0 || static_cast<int64_t>(r.value.size()) < n;
  });
  return r;
}

Result<PairMap> ldb::GetLike(std::string_view prefix) {
  Result<PairMap> r;
  r.status = walk(prefix, PrefixLimit(prefix), false, [&](std::string_view k, std::string_view v) {
    r.value.emplace(k, v);
    return true;
  });
  return r;
}

Result<ValueList> ldb::GetValuesPrefix(std::string_view prefix) { return GetValuesPrefixLimit(prefix, -1); }

Result<ValueList> ldb::GetValuesPrefixLimit(std::string_view prefix, int64_t n) {
  Result<ValueList> r;
  if (n == 0) return r;
  r.status = walk(prefix, PrefixLimit(prefix), false, [&](std::string_view, std::string_view v) {
    r.value.emplace_back(v);
    return n < 0 || static_cast<int64_t>(r.value.size()) < n;
  });
  return r;
}

Status ldb::Scan(std::string_view prefix, const PairVisitor& visitor) {
  return walk(prefix, PrefixLimit(prefix), true, visitor);
}

Result<std::string> ldb::LastKey(std::string_view prefix) {
  reopenLost();
  HandleGate::Pass pass(gate_);
  if (!db_) return {{}, notOpen()};
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  std::optional<std::string> limit = PrefixLimit(prefix);
  if (limit) {
    it->Seek(slice(*limit));
    if (it->Valid()) it->Prev(); else it->SeekToLast();
  } else {
    it->SeekToLast();
  }
  Result<std::string> r;
  if (it->Valid() && it->key().starts_with(slice(prefix))) r.value.assign(view(it->key()));
  else r.status = it->status().ok() ? Status::NotFound("no key under the prefix") : toStatus(it->status());
  return r;
}

}  // namespace stor
