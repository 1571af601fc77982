// The metadata store interface: one flat, bytewise-ordered space of byte-string
// keys and values, reached through stor::DB and implemented over LevelDB (stor::ldb)
// and SQLite (stor::sqliteDB). stor::New opens a store once per path.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stor/status.h"
#include "sys/conf.h"

namespace stub {
class SnapshotBean;
}

namespace stor {

// Pairs handed to one write; the engine names each key once.
using PutSet = std::vector<std::pair<std::string, std::string>>;
// Keys handed to one write for deletion.
using DelList = std::vector<std::string>;
using KeyList = std::vector<std::string>;
using ValueList = std::vector<std::string>;
using PairMap = std::map<std::string, std::string>;

// A visitor of (key, value) pairs; answering false ends the walk. The views are
// valid only during the call.
using PairVisitor = std::function<bool(std::string_view key, std::string_view value)>;
// A visitor of snapshot units; answering false ends the walk.
using BeanVisitor = std::function<bool(const stub::SnapshotBean& bean)>;

// The end of the key range that a prefix opens: the prefix with its last byte
// below 0xFF raised by one and the bytes after it dropped; none when the prefix is
// empty or all 0xFF (the range then runs to the end of the key space).
std::optional<std::string> PrefixLimit(std::string_view prefix);

class DB {
 public:
  virtual ~DB() = default;

  // Applies the puts and the deletes atomically. The engine never names a key in
  // both lists (LevelDB then ends with the key absent, SQLite with it present).
  virtual Status Batch(const PutSet& puts, const DelList& dels) = 0;
  virtual Status BatchPut(const PutSet& puts) = 0;
  // Batch, made durable before it returns whatever the store's sync setting,
  // together with every write that completed before it.
  virtual Status SyncBatch(const PutSet& puts, const DelList& dels) = 0;
  virtual Status Close() = 0;
  // Deleting an absent key is no error.
  virtual Status Del(std::string_view key) = 0;
  // An absent key answers kNotFound; any other failure kIOError (or kCorruption).
  virtual Result<std::string> Get(std::string_view key) = 0;
  // Every pair with from <= key < limit.
  virtual Result<PairMap> GetIterLimit(std::string_view from, std::string_view limit) = 0;
  virtual Result<KeyList> GetKeys() = 0;
  virtual Result<KeyList> GetKeysPrefix(std::string_view prefix) = 0;
  virtual Result<KeyList> GetKeysPrefixLimit(std::string_view prefix, int64_t n) = 0;
  virtual Result<PairMap> GetLike(std::string_view prefix) = 0;
  Result<std::string> GetString(std::string_view key) { return Get(key); }
  virtual Result<ValueList> GetValuesPrefix(std::string_view prefix) = 0;
  virtual Result<ValueList> GetValuesPrefixLimit(std::string_view prefix, int64_t n) = 0;
  // Any failure answers false.
  virtual bool Has(std::string_view key) = 0;
  // Put of the bean's pair; no bean writes nothing.
  Status LoadSnapshotBean(const stub::SnapshotBean* bean);
  // Every bean's pair in one atomic write; no beans writes nothing.
  Status LoadSnapshotBeans(std::span<const stub::SnapshotBean* const> beans);
  virtual Status Open() = 0;
  virtual Status Put(std::string_view key, std::string_view value) = 0;
  // Walks one consistent view of every pair under the prefix (everything when it is
  // empty), in ascending key order, handing the visitor fresh copies. A failure
  // thrown inside the walk or the visitor ends it with kIOError.
  Status SnapshotToStream(std::string_view prefix, const BeanVisitor& visitor);

  // The walk behind SnapshotToStream, without copies.
  virtual Status Scan(std::string_view prefix, const PairVisitor& visitor) = 0;
  // The greatest key under the prefix; kNotFound when there is none.
  virtual Result<std::string> LastKey(std::string_view prefix) = 0;
};

using DBPtr = std::shared_ptr<DB>;

// The store configured for path config.Path, opened on the first request; later
// requests for the same path answer the same store whatever their type.
Result<DBPtr> New(const sys::DBConfig& config);
// The built-in configuration for a "dbtype" number: 2 is SQLite, anything else
// LevelDB, both under sys::DataDir + "/kivdb".
sys::DBConfig DefaultConfig(int64_t dbtype);
Result<DBPtr> NewWithDefaults(int64_t dbtype);
// Closes every store opened by New and forgets them, so that a later New opens
// the path afresh. Errors are ignored.
void CloseStores();

}  // namespace stor
