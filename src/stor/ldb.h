// The metadata store over a LevelDB database in one directory.
//
// A failed write (a full disk, say) may leave a record cut short in the
// write-ahead log, and LevelDB's recovery drops everything behind such a
// record to the end of its block. So after any failed write the store takes
// no write until it has reopened the database, which recovers what the log
// holds up to the torn record and goes on in a new log: the writer that finds
// the store so reopens it first (when the disk has room for the recovery;
// until then writes fail), and no write lands behind the torn record
// meanwhile (the log file refuses every write after a failed one). Reads go
// on; they wait while the handle is replaced.
//
// An open (the start, or such a reopen) says in the log which logs the
// recovery dropped bytes of, and how many.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "stor/db.h"
#include "stor/handle_gate.h"

namespace leveldb {
class Cache;
class DB;
class Env;
class FilterPolicy;
struct Options;
}  // namespace leveldb

namespace stor {

class DamageLog;
class GuardEnv;

class ldb final : public DB {
 public:
  // `env` is the file system under the database (tests put one that injects
  // failures); none is the operating system's.
  ldb(std::string dir_name, sys::LevelDBConfig config, leveldb::Env* env = nullptr);
  ~ldb() override;

  Status Batch(const PutSet& puts, const DelList& dels) override;
  Status BatchPut(const PutSet& puts) override;
  Status SyncBatch(const PutSet& puts, const DelList& dels) override;
  Status Close() override;
  Status Del(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override;
  Result<PairMap> GetIterLimit(std::string_view from, std::string_view limit) override;
  Result<KeyList> GetKeys() override;
  Result<KeyList> GetKeysPrefix(std::string_view prefix) override;
  Result<KeyList> GetKeysPrefixLimit(std::string_view prefix, int64_t n) override;
  Result<PairMap> GetLike(std::string_view prefix) override;
  Result<ValueList> GetValuesPrefix(std::string_view prefix) override;
  Result<ValueList> GetValuesPrefixLimit(std::string_view prefix, int64_t n) override;
  bool Has(std::string_view key) override;
  Status Open() override;
  Status Put(std::string_view key, std::string_view value) override;
  Status Scan(std::string_view prefix, const PairVisitor& visitor) override;
  Result<std::string> LastKey(std::string_view prefix) override;

  // True from a failed write until the database is reopened.
  bool Broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  Status write(const PutSet& puts, const DelList& dels, bool sync);
  // Opens the database (the handle must be gone) and reports what the
  // recovery of its logs dropped: at start on standard error too.
  Status openDB(bool atStart);
  // The options for opening: the configured ones, or LevelDB's defaults
  // after a repair.
  leveldb::Options options();
  // Marks the store broken by a failed write on handle `generation` (a later
  // handle was not) and says so once.
  void broke(const Status& why, uint64_t generation);
  // Reopens a broken store; fails while it stays broken.
  Status recover();
  // A read that finds the handle lost (a reopening failed) tries again.
  void reopenLost();
  // The answer to a write while the store is broken.
  Status stillBroken(std::string_view why) const;
  // Free bytes the recovery of the logs needs: their size and a margin.
  int64_t recoveryRoom() const;
  // Walks [from, limit) (to the end when limit is empty) over a fresh iterator,
  // reading the database as of `snapshot` when given.
  Status walk(std::string_view from, const std::optional<std::string>& limit, bool snapshot,
             const PairVisitor& visitor);

  std::string dir_name_;
  sys::LevelDBConfig config_;
  bool sync_ = false;
  std::unique_ptr<GuardEnv> env_;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<DamageLog> info_;

  // The handle, replaced only with the gate barred, and how often it was.
  HandleGate gate_;
  std::unique_ptr<leveldb::DB> db_;
  uint64_t generation_ = 0;

  // Recovery after a failed write.
  std::atomic<bool> broken_{false};
  std::atomic<bool> lost_{false};  // a reopening closed the handle and could not open it again
  std::mutex recoverMu_;  // one open or close at a time; guards what follows
  bool closed_ = true;
  bool repaired_ = false;  // opened with LevelDB's default options after a repair
  std::string brokenBy_;
  bool waitReported_ = false;  // the wait for room is logged once per failure
  std::chrono::steady_clock::time_point nextTry_{};
};

}  // namespace stor
