// Group commit: counters and used lengths computed from what was committed, so
// they are exact and never go backwards whatever order the writers reach it in;
// with records to flush, no metadata of a commit is written before its flush.
#include "stor/committer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/tempdir.h"
#include "forwarding_db.h"
#include "pelkit/util/bytes.h"
#include "stor/keys.h"
#include "stub/records.h"

namespace stor {
namespace {

class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::DBConfig c = DefaultConfig(0);
    c.Path = dir_ / "kivdb";
    auto r = New(c);
    ASSERT_FALSE(r.status);
    db_ = r.value;
  }
  void TearDown() override { CloseStores(); }
  int64_t num(const std::string& key) { return pelkit::util::BytesToInt64(db_->Get(key).value); }

  kivtest::TempDir dir_;
  DBPtr db_;
};

TEST_F(GroupCommit, ConcurrentWritersLeaveExactCountersAndTheGreatestLength) {
  stub::KivNodeBean nb;
  nb.set_rmsize(0);
  ASSERT_FALSE(db_->Put(NodeKey(7), nb.SerializeAsString()));
  Committer committer(db_, 10, 5);
  constexpr int kThreads = 16, kEach = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 1u);
      for (int i = 0; i < kEach; ++i) {
        Commit c;
        int n = t * kEach + i;
        c.puts.emplace_back(std::string("k").append(std::to_string(n)), "v");
        c.countDelta = (n % 4 == 0) ? -1 : 1;
        c.seqId = 5 + n + 1;
        c.lengthNode = 7;
        c.lengthEnd = static_cast<int64_t>(rng() % 1000000);  // in any order
        c.rmsize.emplace_back(7, 3);
        ASSERT_FALSE(committer.Write(c));
      }
    });
  }
  for (auto& t : ts) t.join();
  constexpr int kAll = kThreads * kEach;
  const int64_t count = 10 + kAll - 2 * (kAll / 4);
  EXPECT_EQ(committer.Count(), count);
  EXPECT_EQ(num(keyCount), count);
  EXPECT_EQ(committer.Seq(), 5 + kAll);
  EXPECT_EQ(num(keySeq), 5 + kAll);
  EXPECT_GE(num(LengthKey(7)), 999000);  // the greatest end, not the last one written
  stub::KivNodeBean got;
  ASSERT_TRUE(got.ParseFromString(db_->Get(NodeKey(7)).value));
  EXPECT_EQ(got.rmsize(), 3 * kAll);
  EXPECT_EQ(db_->GetKeysPrefix("k").value.size(), static_cast<size_t>(kAll));
}

TEST_F(GroupCommit, LengthNeverGoesBackwards) {
  Committer committer(db_, 0, 0);
  committer.SetLength(3, 500);
  Commit a;
  a.lengthNode = 3;
  a.lengthEnd = 400;  // below what is committed already
  a.countDelta = 1;
  ASSERT_FALSE(committer.Write(a));
  EXPECT_FALSE(db_->Has(LengthKey(3)));
  Commit b;
  b.lengthNode = 3;
  b.lengthEnd = 800;
  ASSERT_FALSE(committer.Write(b));
  EXPECT_EQ(num(LengthKey(3)), 800);
}

TEST_F(GroupCommit, AFailedWriteAnswersItsCommitsAndChangesNoCounter) {
  Committer committer(db_, 4, 4);
  db_->Close();
  Commit c;
  c.puts.emplace_back("k", "v");
  c.countDelta = 1;
  c.seqId = 5;
  EXPECT_TRUE(committer.Write(c));
  EXPECT_EQ(committer.Count(), 4);
  EXPECT_EQ(committer.Seq(), 4);
}

// A store that remembers the keys of each write, and fails writes while told to.
class RecordingDB final : public stortest::ForwardingDB {
 public:
  using ForwardingDB::ForwardingDB;
  Status Batch(const PutSet& puts, const DelList& dels) override {
    std::set<std::string> keys;
    for (const auto& kv : puts) keys.insert(kv.first);
    for (const auto& k : dels) keys.insert("-" + k);
    writes.push_back(std::move(keys));
    if (fail) return Status::IOError("injected failure");
    return in_->Batch(puts, dels);
  }
  std::vector<std::set<std::string>> writes;
  bool fail = false;
};

// Each store write carries its own group's pairs and nothing of an earlier
// group: after a bulk group, and after a failed one.
TEST_F(GroupCommit, AStoreWriteCarriesOnlyItsOwnGroup) {
  auto rec = std::make_shared<RecordingDB>(db_);
  Committer committer(rec, 0, 0);
  Commit bulk;
  for (int i = 0; i < 2000; ++i) bulk.puts.emplace_back(fmt::format("bulk{}", i), "v");
  bulk.countDelta = 1;
  ASSERT_FALSE(committer.Write(bulk));
  ASSERT_EQ(rec->writes.size(), 1u);
  EXPECT_EQ(rec->writes[0].size(), 2001u);

  Commit small;
  small.puts.emplace_back("x", "v");
  small.dels.push_back("bulk0");
  ASSERT_FALSE(committer.Write(small));
  EXPECT_EQ(rec->writes.back(), (std::set<std::string>{"x", "-bulk0"}));

  rec->fail = true;
  Commit failed;
  failed.puts.emplace_back("y", "v");
  failed.countDelta = 1;
  EXPECT_TRUE(committer.Write(failed));
  rec->fail = false;
  Commit after;
  after.puts.emplace_back("z", "v");
  ASSERT_FALSE(committer.Write(after));
  EXPECT_EQ(rec->writes.back(), (std::set<std::string>{"z"}));
  EXPECT_FALSE(db_->Has("y"));
  EXPECT_FALSE(db_->Has("bulk0"));
  EXPECT_EQ(num(keyCount), 1);
}

// A store whose first write waits until released and whose second write fails;
// it remembers which keys each write carried.
class GatedDB final : public stortest::ForwardingDB {
 public:
  using ForwardingDB::ForwardingDB;

  std::promise<void> firstStarted;
  std::promise<void> releaseFirst;

  Status Batch(const PutSet& puts, const DelList& dels) override {
    int n;
    {
      std::lock_guard lock(mu_);
      n = ++writes_;
      for (const auto& kv : puts) (n == 2 ? failed_ : written_).insert(kv.first);
    }
    if (n == 1) {
      firstStarted.set_value();
      releaseFirst.get_future().wait();
    }
    if (n == 2) return Status::IOError("injected failure");
    return in_->Batch(puts, dels);
  }
  bool failed(const std::string& key) {
    std::lock_guard lock(mu_);
    return failed_.count(key) != 0;
  }
  Status BatchPut(const PutSet& puts) override { return Batch(puts, {}); }
  Status SyncBatch(const PutSet& puts, const DelList& dels) override { return Batch(puts, dels); }

 private:
  std::mutex mu_;
  int writes_ = 0;
  std::set<std::string> written_, failed_;
};

// Writers that queue behind a stalled write go to sleep and form one large
// group: each of them hears its own group's outcome, the failure included, and
// the counters hold exactly the commits that were written.
TEST_F(GroupCommit, EveryWriterHearsItsOwnGroupsOutcome) {
  auto gated = std::make_shared<GatedDB>(db_);
  Committer committer(gated, 0, 0);
  auto write = [&](int n) {
    Commit c;
    c.puts.emplace_back(fmt::format("k{}", n), "v");
    c.countDelta = 1;
    return static_cast<bool>(committer.Write(c));
  };
  auto first = std::async(std::launch::async, write, 0);
  gated->firstStarted.get_future().wait();
  constexpr int kWaiters = 32;
  std::vector<std::future<bool>> waiters;
  for (int n = 1; n <= kWaiters; ++n) waiters.push_back(std::async(std::launch::async, write, n));
  // Long enough for the waiters to queue and fall asleep behind the stalled write.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gated->releaseFirst.set_value();
  EXPECT_FALSE(first.get());
  int written = 1;
  for (int n = 1; n <= kWaiters; ++n) {
    const bool failed = waiters[n - 1].get();
    EXPECT_EQ(failed, gated->failed(fmt::format("k{}", n))) << n;
    if (!failed) ++written;
  }
  // Writes after a failed group go on as usual.
  EXPECT_FALSE(write(kWaiters + 1));
  ++written;
  EXPECT_EQ(committer.Count(), written);
  EXPECT_EQ(num(keyCount), written);
  EXPECT_EQ(db_->GetKeysPrefix("k").value.size(), static_cast<size_t>(written));
}

// A store whose write throws for every put set that names `bad`.
class ThrowingDB final : public stortest::ForwardingDB {
 public:
  using ForwardingDB::ForwardingDB;
  Status Batch(const PutSet& puts, const DelList& dels) override {
    for (const auto& kv : puts) {
      if (kv.first == "bad") throw std::runtime_error("thrown by the store");
    }
    return in_->Batch(puts, dels);
  }
};

// A write that throws inside the store fails its group like any failed write:
// the leader that ran it and every commit of its group hear an error, and the
// committer goes on writing. Both a writer leading an idle store and the
// committer's own thread (leading a busy one) run into it here.
TEST_F(GroupCommit, AWriteThatThrowsFailsItsGroupAndTheCommitterGoesOn) {
  auto throwing = std::make_shared<ThrowingDB>(db_);
  Committer committer(throwing, 0, 0);
  auto write = [&](const std::string& key) {
    Commit c;
    c.puts.emplace_back(key, "v");
    c.countDelta = 1;
    return static_cast<bool>(committer.Write(c));
  };
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(write("bad"));
    EXPECT_FALSE(write(fmt::format("alone{}", round)));
  }
  constexpr int kThreads = 8, kEach = 100;
  std::atomic<int> written{0}, wrongAnswers{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const bool bad = i % 10 == t % 10;
        const std::string key = fmt::format("k{}_{}", t, i);
        const bool failed = write(bad ? std::string("bad") : key);
        if (bad && !failed) ++wrongAnswers;
        if (!failed) ++written;
        if (!bad && !failed != db_->Has(key)) ++wrongAnswers;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrongAnswers.load(), 0);
  EXPECT_FALSE(write("after"));
  EXPECT_EQ(committer.Count(), 2 + written.load() + 1);
  EXPECT_EQ(num(keyCount), committer.Count());
}

// An Env whose record flushes can be held, failed and counted: a held flush
// waits until released, and each finished one is remembered as (file, from, to).
class FlushGate final : public EnvWrapper {
 public:
  FlushGate() : EnvWrapper(Env::Default()) {}
  std::atomic<bool> hold{false}, fail{false};
  std::promise<void> held, release;

  Status SyncMapped(pelkit::mmap::Mmap& mm, int64_t from, int64_t n) override {
    if (hold.exchange(false)) {
      held.set_value();
      release.get_future().wait();
    }
    if (fail) return Status::IOError("injected flush failure");
    std::lock_guard lock(mu_);
    flushes_.emplace_back(&mm, from, from + n);
    return target()->SyncMapped(mm, from, n);
  }
  std::vector<std::tuple<pelkit::mmap::Mmap*, int64_t, int64_t>> flushes() {
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::tuple<pelkit::mmap::Mmap*, int64_t, int64_t>> flushes_;
};

class FlushStage : public GroupCommit {
 protected:
  std::shared_ptr<pelkit::mmap::Mmap> file(const std::string& name) {
    auto mm = Env::Default()->NewMapped(dir_ / name, 1 << 16);
    EXPECT_FALSE(mm.status) << mm.status.ToString();
    return mm.value;
  }
  // A commit of one key and one record to flush: file f's bytes [from, to).
  static void record(Commit& c, const std::string& key, pelkit::mmap::Mmap* f, int64_t from, int64_t to) {
    c.puts.emplace_back(key, "v");
    c.countDelta = 1;
    c.lengthNode = 9;
    c.lengthEnd = to;
    c.syncFile = f;
    c.syncFrom = from;
    c.syncTo = to;
  }
  // Writes such a commit from another thread; answers once its flush is held.
  std::future<Status> heldWrite(Committer& committer, const std::string& key, pelkit::mmap::Mmap* f, int64_t from,
                                int64_t to) {
    env_.hold = true;
    auto w = std::async(std::launch::async, [&committer, key, f, from, to] {
      Commit c;
      record(c, key, f, from, to);
      return committer.Write(c);
    });
    env_.held.get_future().wait();
    return w;
  }
  FlushGate env_;
};

// A commit's metadata waits for its record's flush, while a commit without a
// record goes past it; a failed flush fails its commits and writes none of them.
TEST_F(FlushStage, MetadataWaitsForItsFlushAndAFailedFlushWritesNothing) {
  auto f = file("a");
  Committer committer(db_, 0, 0, &env_, true);
  auto held = heldWrite(committer, "held", f.get(), 0, 100);
  Commit plain;
  plain.puts.emplace_back("plain", "v");
  plain.countDelta = 1;
  EXPECT_FALSE(committer.Write(plain));
  EXPECT_TRUE(db_->Has("plain"));
  EXPECT_FALSE(db_->Has("held")) << "metadata written while its record's flush was under way";
  EXPECT_FALSE(db_->Has(LengthKey(9)));
  env_.release.set_value();
  EXPECT_FALSE(held.get());
  EXPECT_TRUE(db_->Has("held"));
  EXPECT_EQ(num(LengthKey(9)), 100);

  env_.fail = true;
  Commit failed;
  record(failed, "failed", f.get(), 100, 300);
  EXPECT_TRUE(committer.Write(failed));
  env_.fail = false;
  EXPECT_FALSE(db_->Has("failed"));
  EXPECT_EQ(num(LengthKey(9)), 100);
  EXPECT_EQ(committer.Count(), 2);
  EXPECT_EQ(num(keyCount), 2);
}

// Records queued behind a flush under way are flushed together, once per data
// file over the whole range they wrote there, not once each.
TEST_F(FlushStage, QueuedRecordsShareOneFlushPerFile) {
  auto a = file("a"), b = file("b");
  Committer committer(db_, 0, 0, &env_, true);
  auto first = heldWrite(committer, "first", a.get(), 0, 10);
  const std::vector<std::tuple<pelkit::mmap::Mmap*, int64_t, int64_t>> queued = {
      {a.get(), 100, 110}, {b.get(), 0, 5}, {a.get(), 200, 260}, {b.get(), 40, 90}, {a.get(), 50, 60}, {b.get(), 10, 20}};
  std::atomic<int> writing{0};
  std::vector<std::future<Status>> writers;
  for (size_t i = 0; i < queued.size(); ++i) {
    writers.push_back(std::async(std::launch::async, [&, i] {
      auto [f, from, to] = queued[i];
      Commit c;
      record(c, fmt::format("q{}", i), f, from, to);
      ++writing;
      return committer.Write(c);
    }));
  }
  while (writing < static_cast<int>(queued.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Long enough for the writers to queue behind the held flush.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  env_.release.set_value();
  EXPECT_FALSE(first.get());
  for (auto& w : writers) EXPECT_FALSE(w.get());
  for (size_t i = 0; i < queued.size(); ++i) EXPECT_TRUE(db_->Has(fmt::format("q{}", i))) << i;
  // The held flush, then one per file; a writer held up on a busy machine may
  // come in a batch of its own, but six flushes would be one per record.
  auto flushes = env_.flushes();
  EXPECT_LE(flushes.size(), 4u);
  for (auto [f, from, to] : flushes) {
    for (auto [g, qf, qt] : queued) {
      // A record's range is flushed whole or not at all by each flush.
      if (g == f && qf < to && qt > from) {
        EXPECT_TRUE(from <= qf && qt <= to);
      }
    }
  }
}

}  // namespace
}  // namespace stor
