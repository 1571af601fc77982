// Opening metadata stores by configuration, once per path.
#include "stor/db.h"

#include <mutex>

#include "stor/ldb.h"
#include "stub/records.h"
#include "stor/sqlite_db.h"

namespace stor {

namespace {

// New holds this lock across Open, so two first requests for one path cannot open the store twice.
std::mutex openStoresMu;
std::map<std::string, DBPtr> openStores;

}  // namespace

// Walks back over trailing 0xFF bytes: "ab\xFF" gives "ac", "\xFF\xFF" gives none.
std::optional<std::string> PrefixLimit(std::string_view prefix) {
  for (size_t i = prefix.size(); i > 0; --i) {
    unsigned char c = static_cast<unsigned char>(prefix[i - 1]);
    if (c != 0xFF) {
      std::string limit(prefix.substr(0, i));
      limit.back() = static_cast<char>(c + 1);
      return limit;
    }
  }
  return std::nullopt;
}

Status DB::LoadSnapshotBean(const stub::SnapshotBean* bean) {
  if (!bean) return {};
  return Put(stub::GetKey(bean), stub::GetValue(bean));
}

Status DB::LoadSnapshotBeans(std::span<const stub::SnapshotBean* const> beans) {
  PutSet puts;
  for (const stub::SnapshotBean* b : beans) {
    if (b) puts.emplace_back(stub::GetKey(b), stub::GetValue(b));
  }
  if (puts.empty()) return {};
  return BatchPut(puts);
}

Status DB::SnapshotToStream(std::string_view prefix, const BeanVisitor& visitor) {
  try {
    return Scan(prefix, [&](std::string_view k, std::string_view v) {
      stub::SnapshotBean bean;
      stub::Copy(bean, k, v);
      return visitor(bean);
    });
  } catch (const std::exception& e) {
    return Status::IOError(std::string("snapshot stream failed: ") + e.what());
  } catch (...) {
    return Status::IOError("snapshot stream failed");
  }
}

Result<DBPtr> New(const sys::DBConfig& config) {
  std::lock_guard lock(openStoresMu);
  if (auto it = openStores.find(config.Path); it != openStores.end()) return {it->second, {}};
  DBPtr db;
  if (config.Type == "sqlite") {
    db = std::make_shared<sqliteDB>(config.Path, config.SQLite.value_or(sys::SQLiteConfig{}));
  } else if (config.Type == "leveldb") {
    db = std::make_shared<ldb>(config.Path, config.LevelDB.value_or(sys::LevelDBConfig{}));
  } else {
    return {nullptr, Status::InvalidArgument("unsupported database type: " + config.Type)};
  }
  // A store that fails to open is not remembered, so the next New for that path tries again.
  if (Status s = db->Open()) return {nullptr, s};
  openStores.emplace(config.Path, db);
  return {db, {}};
}

sys::DBConfig DefaultConfig(int64_t dbtype) {
  sys::DBConfig c;
  if (dbtype == 2) {
    c.Type = "sqlite";
    // The SQLite store is a file inside the kivdb directory; the LevelDB store is that directory
    // itself.
    c.Path = sys::DataDir + "/kivdb/kiv.db";
    c.SQLite = sys::SQLiteConfig{
        .JournalMode = "WAL",
        .SyncMode = "NORMAL",
        .CacheSize = 134217728,
        .MMapSize = 268435456,
        .BusyTimeout = 5000,
        .AutoVacuum = "INCREMENTAL",
        .ForeignKeys = true,
    };
  } else {
    c.Type = "leveldb";
    c.Path = sys::DataDir + "/kivdb";
    // Half of sys::DBMemory goes to the block cache and a quarter to the write buffer: 256 MiB
    // gives 128 MiB and 64 MiB.
    c.LevelDB = sys::LevelDBConfig{
        .BloomFilterBits = 10,
        .OpenFilesCache = 1024,
        .BlockCacheSize = sys::DBMemory / 2,
        .WriteBufferSize = sys::DBMemory / 4,
    };
  }
  return c;
}

Result<DBPtr> NewWithDefaults(int64_t dbtype) { return New(DefaultConfig(dbtype)); }

void CloseStores() {
  // Under the same lock as New, so a New racing with this waits and then opens the path afresh.
  std::lock_guard lock(openStoresMu);
  for (auto& [path, db] : openStores) db->Close();
  openStores.clear();
}

}  // namespace stor
