// Group commit: counters and used lengths computed from what was committed, so
// they are exact and never go backwards whatever order the writers reach it in.
#include "stor/committer.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "pelkit/util/bytes.h"
#include "stor/keys.h"
#include "stub/records.h"
#include "tempdir.h"

namespace stor {
namespace {

class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::DBConfig c = DefaultConfig(0);
    c.Path = dir_ / "kivdb";
    auto r = New(c);
    ASSERT_FALSE(r.err);
    db_ = r.value;
  }
  void TearDown() override { CloseStores(); }
  int64_t num(const std::string& key) { return pelkit::util::BytesToInt64(db_->Get(key).value); }

  stortest::TempDir dir_;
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

}  // namespace
}  // namespace stor
