// The metadata store over one SQLite database file holding the table kv_store,
// reached through a pool of connections with prepared statements. A write that
// fails (a full disk) is rolled back and its connection closed; SQLite writes
// the next transaction's log frames over what the failed one left, so a write
// acknowledged after it survives a restart.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stor/db.h"

struct sqlite3;

namespace stor {

class sqliteDB final : public DB {
 public:
  sqliteDB(std::string path, sys::SQLiteConfig config);
  ~sqliteDB() override;

  // The connection text: path?_journal_mode=..&_synchronous=..&_cache_size=..
  // &_busy_timeout=..&_foreign_keys=on|off.
  static std::string buildDSN(const std::string& path, const sys::SQLiteConfig& config);
  // The pragma statements every connection runs, in order, after checking each
  // configured value against the values SQLite accepts. With `durable` (the
  // "sync" setting) a commit is on disk before it returns: a weaker synchronous
  // mode is raised to FULL.
  static Result<std::vector<std::string>> buildPragmas(const sys::SQLiteConfig& config, bool durable);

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

  // Test-only: the value of an integer pragma on a connection of the pool.
  Result<int64_t> PragmaForTest(std::string_view name);

  struct Conn;

 private:
  class Lease;
  Result<Lease> acquire();
  void release(Conn* c);
  Result<Conn*> connect();
  // One transaction of deletes, then puts, on a leased connection.
  Status batchOn(Conn* c, const PutSet& puts, const DelList& dels);
  // Runs a prefix query (keys, values or pairs) with an optional row limit.
  Status prefixQuery(int kind, std::string_view prefix, int64_t n, const PairVisitor& visitor);

  std::string path_;
  sys::SQLiteConfig config_;
  std::vector<std::string> pragmas_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn*> idle_;
  int open_ = 0;
  bool ready_ = false;
};

}  // namespace stor
