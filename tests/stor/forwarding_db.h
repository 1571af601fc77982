// A metadata store that forwards every call to another, for test stores that
// change a few calls (fail, stall, count) and keep the rest as they are.
#pragma once

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "stor/db.h"

namespace stortest {

class ForwardingDB : public stor::DB {
 public:
  using DBPtr = stor::DBPtr;
  using DelList = stor::DelList;
  using Status = stor::Status;
  using KeyList = stor::KeyList;
  using PairMap = stor::PairMap;
  using PairVisitor = stor::PairVisitor;
  using PutSet = stor::PutSet;
  using ValueList = stor::ValueList;
  template <typename T>
  using Result = stor::Result<T>;

  explicit ForwardingDB(DBPtr inner) : in_(std::move(inner)) {}

  Status Batch(const PutSet& p, const DelList& d) override { return in_->Batch(p, d); }
  Status BatchPut(const PutSet& p) override { return in_->BatchPut(p); }
  Status SyncBatch(const PutSet& p, const DelList& d) override { return in_->SyncBatch(p, d); }
  Status Close() override { return in_->Close(); }
  Status Del(std::string_view k) override { return in_->Del(k); }
  Result<std::string> Get(std::string_view k) override { return in_->Get(k); }
  Result<PairMap> GetIterLimit(std::string_view f, std::string_view l) override { return in_->GetIterLimit(f, l); }
  Result<KeyList> GetKeys() override { return in_->GetKeys(); }
  Result<KeyList> GetKeysPrefix(std::string_view p) override { return in_->GetKeysPrefix(p); }
  Result<KeyList> GetKeysPrefixLimit(std::string_view p, int64_t n) override { return in_->GetKeysPrefixLimit(p, n); }
  Result<PairMap> GetLike(std::string_view p) override { return in_->GetLike(p); }
  Result<ValueList> GetValuesPrefix(std::string_view p) override { return in_->GetValuesPrefix(p); }
  Result<ValueList> GetValuesPrefixLimit(std::string_view p, int64_t n) override {
    return in_->GetValuesPrefixLimit(p, n);
  }
  bool Has(std::string_view k) override { return in_->Has(k); }
  Status Open() override { return in_->Open(); }
  Status Put(std::string_view k, std::string_view v) override { return in_->Put(k, v); }
  Status Scan(std::string_view p, const PairVisitor& v) override { return in_->Scan(p, v); }
  Result<std::string> LastKey(std::string_view p) override { return in_->LastKey(p); }

 protected:
  DBPtr in_;
};

// A store that holds one thread's next read of one key until released: the
// thread arms it, `reached` is set when the read begins, and the read goes to
// the store only once `release` is set (or, armed `afterRead`, goes at once and
// its answer is held).
class ReadGate final : public ForwardingDB {
 public:
  using ForwardingDB::ForwardingDB;

  void arm(std::string key, bool afterRead = false) {
    key_ = std::move(key);
    afterRead_ = afterRead;
    thread_ = std::this_thread::get_id();
  }
  std::promise<void> reached, release;

  Result<std::string> Get(std::string_view k) override {
    if (std::this_thread::get_id() != thread_ || k != key_) return in_->Get(k);
    thread_ = std::thread::id();
    Result<std::string> r;
    if (afterRead_) r = in_->Get(k);
    reached.set_value();
    release.get_future().wait();
    return afterRead_ ? r : in_->Get(k);
  }

 private:
  std::string key_;  // written and read by the armed thread only
  bool afterRead_ = false;  // likewise
  std::atomic<std::thread::id> thread_{};
};

}  // namespace stortest
