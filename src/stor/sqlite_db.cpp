// The metadata store over SQLite: a pool of at most 50 open and 25 idle
// connections, each configured alike and holding its own prepared statements.
#include "stor/sqlite_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

namespace stor {

namespace {

// Counts every connection the pool has created and not yet closed, leased and idle together;
// acquire waits once open_ reaches this, so no more than 50 SQLite handles exist at once.
constexpr int kMaxOpen = 50;
// Only this many connections are kept idle; release closes a returned connection once 25 are
// already idle.
constexpr int kMaxIdle = 25;

// Each value indexes both kSQL and Conn::stmts, so the order here must match kSQL entry for entry,
// and kStmtCount, the last value, sizes both arrays.
enum Stmt : int {
  kGet,
  kHas,
  // Put runs the single-row statement, and batchOn runs kPut inside its transaction, so the two
  // are prepared and cached separately on each connection.
  kPutOne,
  kPut,
  kDel,
  kAllKeys,
  kPrefixKeys,
  kPrefixValues,
  kPrefixKeysLimit,
  kPrefixValuesLimit,
  kPrefixPairs,
  kStreamAll,
  kStreamPrefix,
  // Ranges without an upper bound (an empty or all-0xFF prefix).
  kFromKeys,
  kFromValues,
  kFromKeysLimit,
  kFromValuesLimit,
  kFromPairs,
  kLastKey,
  kLastKeyFrom,
  kStmtCount,
};

// The range statements bind the prefix as the inclusive lower bound, then PrefixLimit's answer as
// the exclusive upper bound, then the row limit. The From statements have no upper bound, so the
// limit becomes their second parameter.
constexpr std::array<const char*, kStmtCount> kSQL = {
    "SELECT value FROM kv_store WHERE key = ?",
    "SELECT 1 FROM kv_store WHERE key = ?",
    "\n\t\tINSERT OR REPLACE INTO kv_store (key, value) \n\t\tVALUES (?, ?)\n\t",
    "INSERT OR REPLACE INTO kv_store (key, value) VALUES (?, ?)",
    "DELETE FROM kv_store WHERE key = ?",
    "SELECT key FROM kv_store ORDER BY key",
    "\n\t\tSELECT key FROM kv_store \n\t\tWHERE key >= ? AND key < ?\n\t\tORDER BY key",
    "\n\t\tSELECT value FROM kv_store \n\t\tWHERE key >= ? AND key < ?\n\t\tORDER BY key",
    "\n\t\tSELECT key FROM kv_store \n\t\tWHERE key >= ? AND key < ?\n\t\tORDER BY key\n\t\tLIMIT ?",
    "\n\t\tSELECT value FROM kv_store \n\t\tWHERE key >= ? AND key < ?\n\t\tORDER BY key\n\t\tLIMIT ?",
    "\n\t\tSELECT key, value FROM kv_store \n\t\tWHERE key >= ? AND key < ?\n\t\tORDER BY key",
    "SELECT key, value FROM kv_store ORDER BY key",
    "\n\t\t\tSELECT key, value FROM kv_store \n\t\t\tWHERE key >= ? AND key < ?\n\t\t\tORDER BY key",
    "SELECT key FROM kv_store WHERE key >= ? ORDER BY key",
    "SELECT value FROM kv_store WHERE key >= ? ORDER BY key",
    "SELECT key FROM kv_store WHERE key >= ? ORDER BY key LIMIT ?",
    "SELECT value FROM kv_store WHERE key >= ? ORDER BY key LIMIT ?",
    "SELECT key, value FROM kv_store WHERE key >= ? ORDER BY key",
    "SELECT key FROM kv_store WHERE key >= ? AND key < ? ORDER BY key DESC LIMIT 1",
    "SELECT key FROM kv_store WHERE key >= ? ORDER BY key DESC LIMIT 1",
};

// Keys are BLOBs, which SQLite compares bytewise, so ORDER BY key and the >= / < ranges follow
// byte order. The value column refuses NULL, which is why bindBlob never binds NULL.
constexpr const char* kCreateTable =
    "\n\t\tCREATE TABLE IF NOT EXISTS kv_store (\n\t\t\tkey BLOB PRIMARY KEY,\n\t\t\tvalue BLOB NOT NULL\n\t\t)\n\t";

// What a prefix query hands to its visitor.
enum QueryKind : int { kKeys, kValues, kPairs };

// Goes through unsigned char because std::toupper is undefined for negative char values.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The configured text when SQLite accepts it for the pragma, else none.
std::optional<std::string> accepted(const std::string& value, std::initializer_list<const char*> allowed) {
  // The match ignores case, and the uppercased form is what gets returned; for example "wal" gives
  // "WAL".
  std::string u = upper(value);
  for (const char* a : allowed) {
    if (u == a) return u;
  }
  return std::nullopt;
}

Status sqlError(sqlite3* db, const char* what) {
  // A null handle means sqlite3_open_v2 could not even allocate one, so no message can be read
  // from it.
  std::string text = std::string("sqlite: ") + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
  // Extended result codes are on for every connection, so the low byte is masked off to get the
  // primary code before it is classified.
  int code = db ? sqlite3_errcode(db) & 0xFF : SQLITE_NOMEM;
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return Status::Corruption(std::move(text));
  return Status::IOError(std::move(text));
}

// Binds bytes as a blob; an empty value binds an empty blob, never NULL.
int bindBlob(sqlite3_stmt* st, int i, std::string_view b) {
  // An empty view's data() may be null, and SQLite binds a null pointer as SQL NULL. Pointing at
  // this one-byte buffer with length 0 binds a zero-length blob instead.
  static const char kEmpty[1] = {0};
  // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so they must outlive
  // the step; StmtRun clears the bindings before the run ends.
  return sqlite3_bind_blob(st, i, b.empty() ? kEmpty : b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
}

std::string_view columnBlob(sqlite3_stmt* st, int i) {
  // A zero-length blob yields a null pointer, which becomes an empty view. A view into column
  // memory holds only until the next step or reset, so callers copy it or use it inside the
  // visitor call.
  const void* p = sqlite3_column_blob(st, i);
  int n = sqlite3_column_bytes(st, i);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

}  // namespace

// One pooled connection: it owns its handle and the statements prepared on it, and only one lease
// uses it at a time.
struct sqliteDB::Conn {
  sqlite3* db = nullptr;
  std::array<sqlite3_stmt*, kStmtCount> stmts{};
  // A write failed on it: it is closed rather than pooled, so that no state of
  // the failed transaction outlives it.
  bool failed = false;

  ~Conn() {
    // Slots never prepared are null, and finalizing null does nothing, so every slot can be
    // passed.
    for (sqlite3_stmt* st : stmts) sqlite3_finalize(st);
    sqlite3_close_v2(db);
  }

  // The statement, prepared on first use and reset for a new run.
  Result<sqlite3_stmt*> stmt(Stmt s) {
    if (!stmts[s]) {
      // SQLITE_PREPARE_PERSISTENT fits here because the statement stays cached for the life of the
      // connection.
      if (sqlite3_prepare_v3(db, kSQL[s], -1, SQLITE_PREPARE_PERSISTENT, &stmts[s], nullptr) != SQLITE_OK)
        return {nullptr, sqlError(db, "prepare")};
    }
    return {stmts[s], {}};
  }

  // The single integer a statement answers.
  Result<int64_t> queryInt(const char* sql) {
    // Prepared fresh and finalized each time, not cached, because the SQL text varies.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return {0, sqlError(db, "prepare")};
    Result<int64_t> r;
    // A statement that answers no row is reported as an error, with the SQL text as its context.
    if (sqlite3_step(st) == SQLITE_ROW) r.value = sqlite3_column_int64(st, 0);
    else r.status = sqlError(db, sql);
    sqlite3_finalize(st);
    return r;
  }

  Status exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return {};
    // The SQL is cut to 40 characters in the message. Every failure here is an IOError, without
    // the corruption check that sqlError makes.
    Status s = Status::IOError("sqlite: " + sql.substr(0, 40) + ": " + (msg ? msg : sqlite3_errmsg(db)));
    sqlite3_free(msg);
    return s;
  }
};

// A connection taken from the pool and handed back when the lease ends.
class sqliteDB::Lease {
 public:
  Lease() = default;
  Lease(sqliteDB* owner, Conn* c) : owner_(owner), c_(c) {}
  // The moved-from lease gives up its connection, so only one destructor hands it back.
  Lease(Lease&& o) noexcept : owner_(o.owner_), c_(std::exchange(o.c_, nullptr)) {}
  // Swapping hands the connection this lease held to the moved-from lease, whose destructor
  // returns it to the pool.
  Lease& operator=(Lease&& o) noexcept {
    std::swap(owner_, o.owner_);
    std::swap(c_, o.c_);
    return *this;
  }
  ~Lease() {
    // A lease that holds no connection, whether default-built or moved from, returns nothing.
    if (c_) owner_->release(c_);
  }
  Conn* operator->() const { return c_; }

 private:
  sqliteDB* owner_ = nullptr;
  Conn* c_ = nullptr;
};

namespace {

// Resets a statement and clears its bindings when the run ends.
struct StmtRun {
  sqlite3_stmt* st;
  ~StmtRun() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

}  // namespace

// Opens nothing; Open must succeed before any operation can lease a connection.
sqliteDB::sqliteDB(std::string path, sys::SQLiteConfig config) : path_(std::move(path)), config_(std::move(config)) {}

sqliteDB::~sqliteDB() { Close(); }

std::string sqliteDB::buildDSN(const std::string& path, const sys::SQLiteConfig& c) {
  // The configured values are inserted as they stand, without the checks buildPragmas makes; for
  // example:
  // db.sqlite?_journal_mode=WAL&_synchronous=NORMAL&_cache_size=-2000&_busy_timeout=5000&_foreign_keys=on.
  return path + "?_journal_mode=" + c.JournalMode + "&_synchronous=" + c.SyncMode +
         "&_cache_size=" + std::to_string(c.CacheSize) + "&_busy_timeout=" + std::to_string(c.BusyTimeout) +
         "&_foreign_keys=" + (c.ForeignKeys ? "on" : "off");
}

Result<std::vector<std::string>> sqliteDB::buildPragmas(const sys::SQLiteConfig& c, bool durable) {
  Result<std::vector<std::string>> r;
  auto refuse = [&](const char* name, const std::string& v) {
    r.value.clear();
    r.status = Status::InvalidArgument(std::string("sqlite: unsupported ") + name + " value: " + v);
    return r;
  };
  // The busy timeout comes first, so that the statements after it wait for locks.
  if (c.BusyTimeout < 0 || c.BusyTimeout > INT32_MAX) return refuse("busy_timeout", std::to_string(c.BusyTimeout));
  if (c.BusyTimeout > 0) r.value.push_back("PRAGMA busy_timeout = " + std::to_string(c.BusyTimeout) + ";");
  // auto_vacuum takes effect only before the table exists, so it precedes it.
  if (!c.AutoVacuum.empty()) {
    auto v = accepted(c.AutoVacuum, {"NONE", "FULL", "INCREMENTAL", "0", "1", "2"});
    if (!v) return refuse("auto_vacuum", c.AutoVacuum);
    r.value.push_back("PRAGMA auto_vacuum = " + *v + ";");
  }
  if (!c.JournalMode.empty()) {
    auto v = accepted(c.JournalMode, {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"});
    if (!v) return refuse("journal_mode", c.JournalMode);
    r.value.push_back("PRAGMA journal_mode = " + *v + ";");
  }
  std::optional<std::string> sync;
  if (!c.SyncMode.empty()) {
    sync = accepted(c.SyncMode, {"OFF", "NORMAL", "FULL", "EXTRA", "0", "1", "2", "3"});
    if (!sync) return refuse("synchronous", c.SyncMode);
  }
  // NORMAL in write-ahead-log mode commits without syncing the log: a power
  // failure can lose an acknowledged write, which "sync" promises never happens.
  if (durable && (!sync || *sync == "OFF" || *sync == "NORMAL" || *sync == "0" || *sync == "1")) sync = "FULL";
  if (sync) r.value.push_back("PRAGMA synchronous = " + *sync + ";");
  if (c.CacheSize != 0) r.value.push_back("PRAGMA cache_size = " + std::to_string(c.CacheSize) + ";");
  // foreign_keys and mmap_size are emitted on every connection, even when left at their default
  // values.
  r.value.push_back(std::string("PRAGMA foreign_keys = ") + (c.ForeignKeys ? "ON" : "OFF") + ";");
  if (c.MMapSize < 0) return refuse("mmap_size", std::to_string(c.MMapSize));
  r.value.push_back("PRAGMA mmap_size = " + std::to_string(c.MMapSize) + ";");
  return r;
}

Result<sqliteDB::Conn*> sqliteDB::connect() {
  auto c = std::make_unique<Conn>();
  // NOMUTEX drops SQLite's per-connection locking; the pool guarantees that one lease at a time
  // uses a connection.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // The unique_ptr deletes the Conn on every early return, and its destructor closes the handle
  // that a failed open can still leave behind.
  if (sqlite3_open_v2(path_.c_str(), &c->db, flags, nullptr) != SQLITE_OK) return {nullptr, sqlError(c->db, "open")};
  sqlite3_extended_result_codes(c->db, 1);
  for (const std::string& p : pragmas_) {
    if (Status s = c->exec(p)) return {nullptr, s};
  }
  return {c.release(), {}};
}

Status sqliteDB::Open() {
  std::lock_guard lock(mu_);
  if (ready_) return {};
  // A path containing ".db" anywhere is treated as a file, so its parent is created; for example
  // "data/meta.db" creates "data". Any other path is created as a directory itself.
  std::filesystem::path dir = path_.find(".db") != std::string::npos
                                  ? std::filesystem::path(path_).parent_path()
                                  : std::filesystem::path(path_);
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  if (ec) return Status::IOError("mkdir " + dir.string() + ": " + ec.message());
  auto pragmas = buildPragmas(config_, sys::Sync);
  if (pragmas.status) return pragmas.status;
  pragmas_ = std::move(pragmas.value);

  auto c = connect();
  if (c.status) return c.status;
  std::unique_ptr<Conn> first(c.value);
  // The first connection checks that the file can be read and creates the table, then it becomes
  // the first idle connection, with open_ counting it.
  if (Status s = first->exec("SELECT 1")) return s;
  if (Status s = first->exec(kCreateTable)) return s;
  idle_.push_back(first.release());
  open_ = 1;
  ready_ = true;
  return {};
}

Status sqliteDB::Close() {
  std::unique_lock lock(mu_);
  if (!ready_) return {};
  ready_ = false;
  // Connections still leased are closed when they come back.
  for (Conn* c : idle_) delete c;
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
  // Wakes every waiter in acquire, so each one sees ready_ false and fails rather than waiting
  // forever.
  cv_.notify_all();
  return {};
}

Result<sqliteDB::Lease> sqliteDB::acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Checked on each wake-up, so a Close during the wait ends it.
    if (!ready_) return {{}, Status::IOError("sqlite: the database is closed")};
    if (!idle_.empty()) {
      // Takes the most recently returned connection.
      Conn* c = idle_.back();
      idle_.pop_back();
      return {Lease(this, c), {}};
    }
    if (open_ < kMaxOpen) break;
    cv_.wait(lock);
  }
  // The slot is reserved before the lock is released, so callers connecting at the same time
  // cannot together go past kMaxOpen.
  ++open_;
  lock.unlock();
  // Connecting runs outside the lock, so a slow open does not block leases of idle connections.
  auto c = connect();
  if (c.status) {
    lock.lock();
    // Gives the reserved slot back and wakes one waiter, which can then try to connect itself.
    --open_;
    cv_.notify_one();
    return {{}, c.status};
  }
  return {Lease(this, c.value), {}};
}

void sqliteDB::release(Conn* c) {
  std::lock_guard lock(mu_);
  // A connection is pooled only when the store is open, no write failed on it, and fewer than
  // kMaxIdle are idle; otherwise it is closed and its slot freed.
  if (ready_ && !c->failed && static_cast<int>(idle_.size()) < kMaxIdle) {
    idle_.push_back(c);
  } else {
    delete c;
    --open_;
  }
  // Either outcome lets one waiter go ahead, by taking the idle connection or by opening a new one
  // in the freed slot.
  cv_.notify_one();
}

Result<std::string> sqliteDB::Get(std::string_view key) {
  auto lease = acquire();
  if (lease.status) return {{}, lease.status};
  auto st = lease.value->stmt(kGet);
  if (st.status) return {{}, st.status};
  StmtRun run{st.value};
  bindBlob(st.value, 1, key);
  int rc = sqlite3_step(st.value);
  // The bytes are copied into a std::string before StmtRun resets the statement and frees the
  // column memory.
  if (rc == SQLITE_ROW) return {std::string(columnBlob(st.value, 0)), {}};
  if (rc == SQLITE_DONE) return {{}, Status::NotFound("no such key")};
  return {{}, sqlError(lease.value->db, "get")};
}

bool sqliteDB::Has(std::string_view key) {
  auto lease = acquire();
  // A closed store, a prepare failure and a step error all answer false, the same answer as an
  // absent key.
  if (lease.status) return false;
  auto st = lease.value->stmt(kHas);
  if (st.status) return false;
  StmtRun run{st.value};
  bindBlob(st.value, 1, key);
  return sqlite3_step(st.value) == SQLITE_ROW && sqlite3_column_int(st.value, 0) == 1;
}

Status sqliteDB::Put(std::string_view key, std::string_view value) {
  auto lease = acquire();
  if (lease.status) return lease.status;
  auto st = lease.value->stmt(kPutOne);
  if (st.status) return st.status;
  StmtRun run{st.value};
  bindBlob(st.value, 1, key);
  bindBlob(st.value, 2, value);
  if (sqlite3_step(st.value) != SQLITE_DONE) {
    // Marked so that release closes the connection rather than pooling it.
    lease.value->failed = true;
    return sqlError(lease.value->db, "put");
  }
  return {};
}

Status sqliteDB::Del(std::string_view key) {
  auto lease = acquire();
  if (lease.status) return lease.status;
  auto st = lease.value->stmt(kDel);
  if (st.status) return st.status;
  StmtRun run{st.value};
  bindBlob(st.value, 1, key);
  if (sqlite3_step(st.value) != SQLITE_DONE) {
    lease.value->failed = true;
    return sqlError(lease.value->db, "delete");
  }
  return {};
}

Status sqliteDB::Batch(const PutSet& puts, const DelList& dels) {
  // Returns before leasing, so an empty batch succeeds even on a closed store.
  if (puts.empty() && dels.empty()) return {};
  auto lease = acquire();
  if (lease.status) return lease.status;
  return batchOn(lease.value.operator->(), puts, dels);
}

Status sqliteDB::SyncBatch(const PutSet& puts, const DelList& dels) {
  if (puts.empty() && dels.empty()) return {};
  auto lease = acquire();
  if (lease.status) return lease.status;
  Conn* c = lease.value.operator->();
  // The connection's own setting, put back afterwards.
  auto mode = c->queryInt("PRAGMA synchronous");
  if (mode.status) return mode.status;
  // FULL syncs the journal (the whole write-ahead log in WAL mode) at commit.
  if (Status s = c->exec("PRAGMA synchronous = FULL")) return s;
  Status s = batchOn(c, puts, dels);
  Status back = c->exec("PRAGMA synchronous = " + std::to_string(mode.value));
  // The batch's own error takes precedence over a failure to restore the setting.
  return s ? s : back;
}

Status sqliteDB::batchOn(Conn* c, const PutSet& puts, const DelList& dels) {
  // IMMEDIATE takes the write lock at the start, so lock waits happen before any row changes, not
  // partway through the batch.
  if (Status s = c->exec("BEGIN IMMEDIATE")) return s;
  auto body = [&]() -> Status {
    // Deletes run before puts, so a key in both lists ends up holding the put's value.
    if (!dels.empty()) {
      auto st = c->stmt(kDel);
      if (st.status) return st.status;
      for (const auto& k : dels) {
        StmtRun run{st.value};
        bindBlob(st.value, 1, k);
        if (sqlite3_step(st.value) != SQLITE_DONE) return sqlError(c->db, "delete");
      }
    }
    if (!puts.empty()) {
      auto st = c->stmt(kPut);
      if (st.status) return st.status;
      for (const auto& [k, v] : puts) {
        StmtRun run{st.value};
        bindBlob(st.value, 1, k);
        bindBlob(st.value, 2, v);
        if (sqlite3_step(st.value) != SQLITE_DONE) return sqlError(c->db, "put");
      }
    }
    return c->exec("COMMIT");
  };
  Status s = body();
  // Any failure, COMMIT included, rolls back the whole batch. The ROLLBACK result is ignored, and
  // the connection is closed when its lease ends.
  if (s) {
    c->exec("ROLLBACK");
    c->failed = true;
  }
  return s;
}

Status sqliteDB::BatchPut(const PutSet& puts) { return Batch(puts, {}); }

Status sqliteDB::prefixQuery(int kind, std::string_view prefix, int64_t n, const PairVisitor& visitor) {
  // n of 0 returns before leasing, and a negative n means no row limit.
  if (n == 0) return {};
  auto lease = acquire();
  if (lease.status) return lease.status;
  std::optional<std::string> limit = PrefixLimit(prefix);
  bool limited = n > 0;
  Stmt s;
  if (kind == kKeys) s = limit ? (limited ? kPrefixKeysLimit : kPrefixKeys) : (limited ? kFromKeysLimit : kFromKeys);
  else if (kind == kValues) s = limit ? (limited ? kPrefixValuesLimit : kPrefixValues) : (limited ? kFromValuesLimit : kFromValues);
  else s = limit ? kPrefixPairs : kFromPairs;
  auto st = lease.value->stmt(s);
  if (st.status) return st.status;
  StmtRun run{st.value};
  // Parameters are numbered in bind order: the prefix is 1, the upper bound 2 if there is one,
  // then the limit; without an upper bound the limit is parameter 2.
  int i = 1;
  bindBlob(st.value, i++, prefix);
  if (limit) bindBlob(st.value, i++, *limit);
  if (limited) sqlite3_bind_int64(st.value, i++, n);
  int rc;
  while ((rc = sqlite3_step(st.value)) == SQLITE_ROW) {
    std::string_view k = kind == kValues ? std::string_view() : columnBlob(st.value, 0);
    // Value queries select only the value column, so for them the value is column 0.
    std::string_view v = kind == kKeys ? std::string_view() : columnBlob(st.value, kind == kPairs ? 1 : 0);
    // A visitor answering false ends the walk early with ok. The views it receives hold only for
    // the duration of that call.
    if (!visitor(k, v)) return {};
  }
  if (rc != SQLITE_DONE) return sqlError(lease.value->db, "query");
  return {};
}

Result<PairMap> sqliteDB::GetIterLimit(std::string_view from, std::string_view limit) {
  Result<PairMap> r;
  auto lease = acquire();
  if (lease.status) return {{}, lease.status};
  auto st = lease.value->stmt(kPrefixPairs);
  if (st.status) return {{}, st.status};
  StmtRun run{st.value};
  // Selects the half-open range [from, limit). An empty limit matches no key, because no blob
  // sorts below the empty one.
  bindBlob(st.value, 1, from);
  bindBlob(st.value, 2, limit);
  int rc;
  while ((rc = sqlite3_step(st.value)) == SQLITE_ROW) r.value.emplace(columnBlob(st.value, 0), columnBlob(st.value, 1));
  if (rc != SQLITE_DONE) r.status = sqlError(lease.value->db, "query");
  return r;
}

Result<KeyList> sqliteDB::GetKeys() {
  Result<KeyList> r;
  auto lease = acquire();
  if (lease.status) return {{}, lease.status};
  auto st = lease.value->stmt(kAllKeys);
  if (st.status) return {{}, st.status};
  StmtRun run{st.value};
  int rc;
  while ((rc = sqlite3_step(st.value)) == SQLITE_ROW) r.value.emplace_back(columnBlob(st.value, 0));
  if (rc != SQLITE_DONE) r.status = sqlError(lease.value->db, "query");
  return r;
}

// -1 means no row limit.
Result<KeyList> sqliteDB::GetKeysPrefix(std::string_view prefix) { return GetKeysPrefixLimit(prefix, -1); }

Result<KeyList> sqliteDB::GetKeysPrefixLimit(std::string_view prefix, int64_t n) {
  Result<KeyList> r;
  r.status = prefixQuery(kKeys, prefix, n, [&](std::string_view k, std::string_view) {
    r.value.emplace_back(k);
    return true;
  });
  return r;
}

Result<PairMap> sqliteDB::GetLike(std::string_view prefix) {
  Result<PairMap> r;
  r.status = prefixQuery(kPairs, prefix, -1, [&](std::string_view k, std::string_view v) {
    r.value.emplace(k, v);
    return true;
  });
  return r;
}

// -1 means no row limit.
Result<ValueList> sqliteDB::GetValuesPrefix(std::string_view prefix) { return GetValuesPrefixLimit(prefix, -1); }

Result<ValueList> sqliteDB::GetValuesPrefixLimit(std::string_view prefix, int64_t n) {
  Result<ValueList> r;
  r.status = prefixQuery(kValues, prefix, n, [&](std::string_view, std::string_view v) {
    r.value.emplace_back(v);
    return true;
  });
  return r;
}

Status sqliteDB::Scan(std::string_view prefix, const PairVisitor& visitor) {
  auto lease = acquire();
  if (lease.status) return lease.status;
  Conn* c = lease.value.operator->();
  // One read transaction gives the walk a consistent view.
  if (Status s = c->exec("BEGIN")) return s;
  // Ends the read transaction on every exit, a visitor's failure included.
  struct ReadTx {
    Conn* c;
    // Destroyed after the inner StmtRun and before the lease, so the statement is reset first and
    // the connection returns with no transaction open.
    ~ReadTx() { c->exec("ROLLBACK"); }
  } tx{c};
  std::optional<std::string> limit = PrefixLimit(prefix);
  // An empty prefix streams every row with no parameters; a prefix without an upper bound uses the
  // single-bound pairs statement.
  Stmt s = prefix.empty() ? kStreamAll : (limit ? kStreamPrefix : kFromPairs);
  auto st = c->stmt(s);
  Status err = st.status;
  if (!err) {
    StmtRun run{st.value};
    if (!prefix.empty()) bindBlob(st.value, 1, prefix);
    if (limit) bindBlob(st.value, 2, *limit);
    int rc;
    while ((rc = sqlite3_step(st.value)) == SQLITE_ROW) {
      if (!visitor(columnBlob(st.value, 0), columnBlob(st.value, 1))) {
        // A visitor's stop counts as normal completion, not as a scan error.
        rc = SQLITE_DONE;
        break;
      }
    }
    if (rc != SQLITE_DONE) err = sqlError(c->db, "scan");
  }
  return err;
}

Result<std::string> sqliteDB::LastKey(std::string_view prefix) {
  auto lease = acquire();
  if (lease.status) return {{}, lease.status};
  std::optional<std::string> limit = PrefixLimit(prefix);
  // Sorting descending with LIMIT 1 gives the greatest key in the range.
  auto st = lease.value->stmt(limit ? kLastKey : kLastKeyFrom);
  if (st.status) return {{}, st.status};
  StmtRun run{st.value};
  bindBlob(st.value, 1, prefix);
  if (limit) bindBlob(st.value, 2, *limit);
  int rc = sqlite3_step(st.value);
  if (rc == SQLITE_ROW) return {std::string(columnBlob(st.value, 0)), {}};
  if (rc == SQLITE_DONE) return {{}, Status::NotFound("no key under the prefix")};
  return {{}, sqlError(lease.value->db, "query")};
}

Result<int64_t> sqliteDB::PragmaForTest(std::string_view name) {
  auto lease = acquire();
  if (lease.status) return {0, lease.status};
  // The name is pasted into the SQL text unchanged.
  return lease.value->queryInt(("PRAGMA " + std::string(name)).c_str());
}

}  // namespace stor
