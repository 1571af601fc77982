// The metadata store over a LevelDB database in one directory.
#pragma once

#include <memory>
#include <string>

#include "stor/db.h"

namespace leveldb {
class Cache;
class DB;
class FilterPolicy;
}  // namespace leveldb

namespace stor {

class ldb final : public DB {
 public:
  ldb(std::string dir_name, sys::LevelDBConfig config);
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

 private:
  Status write(const PutSet& puts, const DelList& dels, bool sync);
  // Walks [from, limit) (to the end when limit is empty) over a fresh iterator,
  // reading the database as of `snapshot` when given.
  Status walk(std::string_view from, const std::optional<std::string>& limit, bool snapshot,
             const PairVisitor& visitor);

  std::string dir_name_;
  sys::LevelDBConfig config_;
  bool sync_ = false;
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  std::unique_ptr<leveldb::Cache> cache_;
  std::unique_ptr<leveldb::DB> db_;
};

}  // namespace stor
