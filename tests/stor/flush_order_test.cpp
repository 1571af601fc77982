// With sync on, an append is answered only after its record was flushed and
// then its metadata written, and a data file's used length never covers bytes
// that were not flushed (after a power cut they would hold whatever the disk had
// there, which a walk of the file's records would take for records). Several
// tasks append (new paths and overwrites) through data-file switches, over an
// Env that records each flush once it has finished and a store that checks every
// content record and used length a group writes against those flushes; each
// task checks, once answered, that the store write naming its path has returned.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/tempdir.h"
#include "engine_fixture.h"
#include "forwarding_db.h"
#include "pelkit/util/bytes.h"
#include "stor/engine.h"
#include "stor/keys.h"
#include "stub/records.h"
#include "sys/conf.h"

namespace stor {
namespace {

// The ranges of each data file (by name) whose flush has returned.
class FlushTracker final : public EnvWrapper {
 public:
  FlushTracker() : EnvWrapper(Env::Default()) {}

  using Mapped = Result<std::shared_ptr<pelkit::mmap::Mmap>>;
  Mapped NewMapped(const std::string& p, int64_t size) override { return remember(target()->NewMapped(p, size), p); }
  Mapped OpenMapped(const std::string& p, int64_t cursor) override {
    return remember(target()->OpenMapped(p, cursor), p);
  }
  Status SyncMapped(pelkit::mmap::Mmap& mm, int64_t from, int64_t n) override {
    Status s = target()->SyncMapped(mm, from, n);
    std::lock_guard lock(mu_);
    if (!s && names_.count(&mm)) flushed_[names_[&mm]].emplace_back(from, from + n);
    return s;
  }

  // True when flushes that returned cover [from, to) of data file `name`.
  bool covered(const std::string& name, int64_t from, int64_t to) {
    std::lock_guard lock(mu_);
    auto ranges = flushed_[name];
    std::sort(ranges.begin(), ranges.end());
    for (auto [a, b] : ranges) {
      if (a > from) break;
      from = std::max(from, b);
      if (from >= to) return true;
    }
    return from >= to;
  }
  size_t files() {
    std::lock_guard lock(mu_);
    return names_.size();
  }

 private:
  Mapped remember(Mapped m, const std::string& path) {
    if (m.status) return m;
    std::lock_guard lock(mu_);
    names_[m.value.get()] = path.substr(path.find_last_of('/') + 1);
    return m;
  }
  std::mutex mu_;
  std::unordered_map<const pelkit::mmap::Mmap*, std::string> names_;
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> flushed_;
};

// Checks the content records of every group write against the flushes, and
// remembers the keys of the writes that returned.
class OrderCheckingDB final : public stortest::ForwardingDB {
 public:
  OrderCheckingDB(DBPtr in, FlushTracker& flushes) : ForwardingDB(std::move(in)), flushes_(flushes) {}
  int64_t headerLen = 0;

  Status Batch(const PutSet& puts, const DelList& dels) override {
    for (const auto& [k, v] : puts) {
      if (k.size() == preNodeLength.size() + 8 && k.starts_with(preNodeLength) && v.size() == 8) {
        // A used length: every byte below it flushed.
        const std::string file = intToStr(pelkit::util::BytesToInt64(std::string_view(k).substr(preNodeLength.size())));
        const int64_t used = pelkit::util::BytesToInt64(v);
        if (!flushes_.covered(file, 0, used)) note(file + " used length " + std::to_string(used));
        continue;
      }
      stub::KivFileBean bean;
      if (!parseBean(v, bean)) continue;
      if (!flushes_.covered(bean.storenode(), bean.offset(), bean.offset() + headerLen + bean.size()))
        note(bean.storenode() + "@" + std::to_string(bean.offset()));
    }
    Status s = in_->Batch(puts, dels);
    if (!s) {
      std::lock_guard lock(mu_);
      for (const auto& kv : puts) written_.insert(kv.first);
    }
    return s;
  }
  bool written(const std::string& key) {
    std::lock_guard lock(mu_);
    return written_.count(key) != 0;
  }
  std::vector<std::string> unflushed() {
    std::lock_guard lock(mu_);
    return unflushed_;
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mu_);
    unflushed_.push_back(std::move(what));
  }
  FlushTracker& flushes_;
  std::mutex mu_;
  std::set<std::string> written_;
  std::vector<std::string> unflushed_;
};

class FlushOrder : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override {
    CloseStores();
    sys::Sync = false;
  }
};

TEST_P(FlushOrder, AnAppendIsAnsweredAfterItsRecordIsFlushedAndThenItsMetadataWritten) {
  kivtest::TempDir dir;
  sys::Sync = true;  // the store syncs its writes too
  auto db = New(stortest::storeConfig(GetParam(), dir.str()));
  ASSERT_FALSE(db.status) << db.status.ToString();
  FlushTracker flushes;
  auto checking = std::make_shared<OrderCheckingDB>(db.value, flushes);
  EngineConfig cfg;
  cfg.fileDir = dir.str() + "/kivfile";
  cfg.fileSize = 64 * 1024;  // a switch every few dozen appends
  cfg.sync = true;
  cfg.env = &flushes;
  fileEg e(checking, cfg);
  checking->headerLen = static_cast<int64_t>(e.headerLen());
  ASSERT_FALSE(e.start());

  constexpr int kTasks = 8, kEach = 60;
  std::vector<std::thread> tasks;
  std::atomic<int> answered{0}, early{0};
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every fourth append overwrites one of the task's earlier paths.
        const std::string path =
            std::string("t").append(std::to_string(t)).append("/").append(std::to_string(i % 4 == 3 ? i / 2 : i));
        std::string content = std::string("content ").append(path).append(" ").append(std::to_string(i));
        content.resize(700 + static_cast<size_t>((t * 131 + i * 17) % 1500), static_cast<char>('a' + i % 26));
        auto r = e.append(path, content, 0);
        if (r.status) continue;
        ++answered;
        if (!checking->written(e.fingerprint(path))) ++early;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(answered.load(), kTasks * kEach);
  EXPECT_EQ(early.load(), 0) << "appends answered before the store write naming their path returned";
  EXPECT_EQ(checking->unflushed(), std::vector<std::string>{})
      << "content records or used lengths written before the bytes they cover were flushed";
  EXPECT_GT(flushes.files(), 2u) << "the appends did not switch data files";
  EXPECT_FALSE(e.close());
}

INSTANTIATE_TEST_SUITE_P(Backends, FlushOrder, ::testing::Values("leveldb", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace stor
