// The engine over a store that fails, throws or stalls on request: one write per
// append, failures never answered as success, a failed switch keeping the old
// file, and a stop that waits for operations in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "common/tempdir.h"
#include "forwarding_db.h"
#include "stor/engine.h"
#include "stor/keys.h"

namespace stor {
namespace {

// A store that forwards to a real one, with switches to fail, throw or stall.
class FaultyDB final : public stortest::ForwardingDB {
 public:
  using ForwardingDB::ForwardingDB;

  std::atomic<bool> failCurrentNode{false};  // writes of keyCurrentNode fail
  std::atomic<bool> throwOnGet{false};
  std::atomic<bool> stallGet{false};          // Get waits for `release`
  std::atomic<int> batches{0};
  PutSet lastPuts;
  std::promise<void> stalled;
  std::shared_future<void> release;

  Error Batch(const PutSet& puts, const DelList& dels) override {
    for (const auto& kv : puts) {
      if (failCurrentNode && kv.first == keyCurrentNode) return Error("injected failure");
    }
    ++batches;
    lastPuts = puts;
    return in_->Batch(puts, dels);
  }
  Error BatchPut(const PutSet& puts) override { return Batch(puts, {}); }
  Error SyncBatch(const PutSet& puts, const DelList& dels) override {
    ++batches;
    return in_->SyncBatch(puts, dels);
  }
  Result<std::string> Get(std::string_view key) override {
    if (throwOnGet) throw std::runtime_error("injected");
    if (stallGet.exchange(false)) {
      stalled.set_value();
      release.wait();
    }
    return in_->Get(key);
  }
};

class Faults : public ::testing::Test {
 protected:
  static constexpr int64_t kFileSize = 64 * 1024;

  void SetUp() override {
    sys::DBConfig c = DefaultConfig(0);
    c.Path = dir_ / "kivdb";
    auto inner = New(c);
    ASSERT_FALSE(inner.err);
    db_ = std::make_shared<FaultyDB>(inner.value);
    EngineConfig cfg;
    cfg.fileDir = dir_ / "kivfile";
    cfg.fileSize = kFileSize;
    e_ = std::make_unique<fileEg>(db_, cfg);
    ASSERT_FALSE(e_->start());
  }
  void TearDown() override {
    e_->close();
    CloseStores();
  }

  kivtest::TempDir dir_;
  std::shared_ptr<FaultyDB> db_;
  std::unique_ptr<fileEg> e_;
};

TEST_F(Faults, AnAppendIsOneWriteOfEveryRecord) {
  db_->batches = 0;
  ASSERT_EQ(e_->append("dir/file", "bytes", 0).err, nullptr);
  EXPECT_EQ(db_->batches, 1);
  std::set<std::string> keys;
  for (const auto& kv : db_->lastPuts) keys.insert(kv.first);
  const std::set<std::string> want = {e_->fingerprint("dir/file"),  e_->fingerprint("bytes"),
                                      PathKey("dir/file"),            PathIdKey(1),
                                      keyCount,                       keySeq,
                                      LengthKey(e_->current()->id)};
  EXPECT_EQ(keys, want);

  // An overwrite that frees the old content also carries the file's dead bytes.
  db_->batches = 0;
  ASSERT_EQ(e_->append("dir/file", "other", 0).err, nullptr);
  EXPECT_EQ(db_->batches, 1);
  bool node = false;
  for (const auto& kv : db_->lastPuts) node |= kv.first == NodeKey(e_->current()->id);
  EXPECT_TRUE(node);
}

TEST_F(Faults, AFailureInsideIsNeverAnsweredAsSuccess) {
  ASSERT_EQ(e_->append("a", "1", 0).err, nullptr);
  db_->throwOnGet = true;
  EXPECT_EQ(e_->append("b", "2", 0).err, sys::ERR_UNDEFINED);
  EXPECT_EQ(e_->delData("a"), sys::ERR_UNDEFINED);
  EXPECT_EQ(e_->modify("a", "c"), sys::ERR_UNDEFINED);
  EXPECT_TRUE(e_->findLike("").empty());
  db_->throwOnGet = false;
  EXPECT_EQ(e_->getData("a").view(), "1");
}

TEST_F(Faults, AFailedSwitchKeepsTheOldFile) {
  const std::string first = e_->current()->Node;
  const int64_t h = static_cast<int64_t>(e_->headerLen());
  ASSERT_EQ(e_->append("big", std::string(static_cast<size_t>(kFileSize - h - 10), 'x'), 0).err, nullptr);
  e_->waitPreparing();
  db_->failCurrentNode = true;
  EXPECT_EQ(e_->append("next", std::string(100, 'y'), 0).err, sys::ERR_CREATEFILE);
  EXPECT_EQ(e_->current()->Node, first);
  EXPECT_EQ(db_->Get(keyCurrentNode).value, first);
  EXPECT_EQ(e_->getData("big").size(), static_cast<size_t>(kFileSize - h - 10));

  db_->failCurrentNode = false;
  ASSERT_EQ(e_->append("next", std::string(100, 'y'), 0).err, nullptr);
  EXPECT_NE(e_->current()->Node, first);
  EXPECT_EQ(db_->Get(keyCurrentNode).value, e_->current()->Node);
}

TEST_F(Faults, CloseWaitsForOperationsInFlight) {
  ASSERT_EQ(e_->append("a", "1", 0).err, nullptr);
  std::promise<void> go;
  db_->release = go.get_future().share();
  auto stalled = db_->stalled.get_future();
  db_->stallGet = true;
  auto op = std::async(std::launch::async, [&] { return e_->append("b", "2", 0).err; });
  stalled.wait();  // the append is inside the store
  auto closing = std::async(std::launch::async, [&] { return e_->close(); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(e_->append("c", "3", 0).err, sys::ERR_STOPSERVICE);  // refused once the stop began
  go.set_value();
  EXPECT_EQ(op.get(), nullptr);  // the one in flight finishes normally
  EXPECT_FALSE(closing.get());
}

}  // namespace
}  // namespace stor
