// The metadata store over LevelDB: one handle serves every task; LevelDB orders
// the writes and iterators read consistent views while writes go on.
#include "stor/ldb.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <filesystem>
#include <optional>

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

}  // namespace

ldb::ldb(std::string dir_name, sys::LevelDBConfig config)
    : dir_name_(std::move(dir_name)), config_(config) {}

ldb::~ldb() { Close(); }

Status ldb::Open() {
  std::error_code ec;
  std::filesystem::create_directories(dir_name_, ec);
  if (ec) return Status::IOError("mkdir " + dir_name_ + ": " + ec.message());
  sync_ = sys::Sync;

  leveldb::Options options;
  options.create_if_missing = true;
  if (config_.BloomFilterBits > 0) {
    filter_.reset(leveldb::NewBloomFilterPolicy(static_cast<int>(config_.BloomFilterBits)));
    options.filter_policy = filter_.get();
  }
  if (config_.OpenFilesCache > 0) options.max_open_files = static_cast<int>(config_.OpenFilesCache);
  if (config_.BlockCacheSize > 0) {
    cache_.reset(leveldb::NewLRUCache(static_cast<size_t>(config_.BlockCacheSize)));
    options.block_cache = cache_.get();
  }
  if (config_.WriteBufferSize > 0) options.write_buffer_size = static_cast<size_t>(config_.WriteBufferSize);

  leveldb::DB* raw = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, dir_name_, &raw);
  if (s.IsCorruption()) {
    // A damaged database is repaired once; it then runs on LevelDB's defaults.
    leveldb::Options plain;
    s = leveldb::RepairDB(dir_name_, plain);
    if (s.ok()) {
      plain.create_if_missing = true;
      s = leveldb::DB::Open(plain, dir_name_, &raw);
    }
  }
  if (!s.ok()) return toStatus(s);
  db_.reset(raw);
  return {};
}

Status ldb::Close() {
  db_.reset();
  cache_.reset();
  filter_.reset();
  return {};
}

Status ldb::Put(std::string_view key, std::string_view value) {
  if (!db_) return notOpen();
  leveldb::WriteOptions wo;
  wo.sync = sync_;
  return toStatus(db_->Put(wo, slice(key), slice(value)));
}

Status ldb::Del(std::string_view key) {
  if (!db_) return notOpen();
  leveldb::WriteOptions wo;
  wo.sync = sync_;
  return toStatus(db_->Delete(wo, slice(key)));
}

Status ldb::Batch(const PutSet& puts, const DelList& dels) { return write(puts, dels, sync_); }

// A synced write flushes the log, which holds every earlier write too.
Status ldb::SyncBatch(const PutSet& puts, const DelList& dels) { return write(puts, dels, true); }

Status ldb::write(const PutSet& puts, const DelList& dels, bool sync) {
  if (!db_) return notOpen();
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
  Status s = toStatus(db_->Write(wo, &batch));
  if (batch.ApproximateSize() > kKeptBatchBytes) kept.reset();
  return s;
}

Status ldb::BatchPut(const PutSet& puts) { return Batch(puts, {}); }

Result<std::string> ldb::Get(std::string_view key) {
  if (!db_) return {{}, notOpen()};
  Result<std::string> r;
  r.status = toStatus(db_->Get(leveldb::ReadOptions(), slice(key), &r.value));
  if (r.status) r.value.clear();
  return r;
}

bool ldb::Has(std::string_view key) { return !Get(key).status; }

Status ldb::walk(std::string_view from, const std::optional<std::string>& limit, bool snapshot,
                const PairVisitor& visitor) {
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
