// The metadata stores over file systems that fail a write part-way, as a full
// disk does, then let writes through again: no write acknowledged after the
// failed one is lost at the next start, after a clean stop or a kill, whether
// it came after the failure or raced it. And a start whose LevelDB log is
// damaged says which log lost how many bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/tempdir.h"
#include "engine_fixture.h"
#include "stor/ldb.h"
#include "stor/ldb_log.h"
#include "stor/sqlite_db.h"
#include "store_faults.h"

namespace stor {
namespace {

namespace fs = std::filesystem;
using kivtest::TempDir;

// The global sync setting, as a store reads it when it opens, for one test.
class SyncSetting {
 public:
  explicit SyncSetting(bool on) : saved_(sys::Sync) { sys::Sync = on; }
  ~SyncSetting() { sys::Sync = saved_; }

 private:
  bool saved_;
};

// A store of `backend` under `dir` whose log writes tear when armed.
class TornStore {
 public:
  TornStore(const std::string& backend, const std::string& dir) : config_(stortest::storeConfig(backend, dir)) {
    if (backend == "leveldb") {
      db_ = std::make_shared<ldb>(config_.Path, *config_.LevelDB, &env_);
    } else {
      vfs_ = std::make_unique<stortest::TearingVfs>();
      db_ = std::make_shared<sqliteDB>(config_.Path, *config_.SQLite);
    }
    Status s = db_->Open();
    EXPECT_FALSE(s) << s.ToString();
  }
  ~TornStore() { db_->Close(); }

  DBPtr db() const { return db_; }
  void tearNextLogWrite() { vfs_ ? vfs_->TearNextLogWrite() : env_.TearNextLogWrite(); }
  int torn() const { return vfs_ ? vfs_->Torn() : env_.Torn(); }

 private:
  sys::DBConfig config_;
  stortest::TearingEnv env_;
  std::unique_ptr<stortest::TearingVfs> vfs_;
  DBPtr db_;
};

// Copies the data directory as a kill leaves it: every byte written is in the
// page cache, so a copy taken while the stores are open holds what a start
// after a kill -9 finds.
void copyAsKilled(const std::string& from, const std::string& to) {
  for (const char* part : {"kivdb", "kivfile"}) {
    fs::copy(fs::path(from) / part, fs::path(to) / part, fs::copy_options::recursive);
  }
}

struct Case {
  const char* backend;
  bool sync;
  bool kill;  // restart from a copy taken while running, as after kill -9
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.backend) + (info.param.sync ? "_sync" : "_nosync") +
         (info.param.kill ? "_killed" : "_stopped");
}

class AfterAFailedStoreWrite : public ::testing::TestWithParam<Case> {};

TEST_P(AfterAFailedStoreWrite, EveryLaterAcknowledgedWriteSurvivesTheNextStart) {
  const Case tc = GetParam();
  SyncSetting sync(tc.sync);
  TempDir dir("storefault"), killed("storekilled");
  EngineConfig cfg;
  cfg.fileDir = dir / "kivfile";
  cfg.fileSize = 1 << 20;
  cfg.sync = tc.sync;
  std::map<std::string, std::string> want;  // every path acknowledged, and its bytes
  std::set<std::string> gone;               // paths acknowledged as deleted or renamed away
  auto content = [](const std::string& path) { return "the bytes of " + path + std::string(40, 'x'); };
  {
    TornStore store(tc.backend, dir.str());
    fileEg e(store.db(), cfg);
    ASSERT_FALSE(e.start());
    auto append = [&](const std::string& path) {
      auto r = e.append(path, content(path), 0);
      ASSERT_FALSE(r.status) << path << ": " << r.status.ToString();
      want[path] = content(path);
    };
    for (int i = 0; i < 40; ++i) append("a/" + std::to_string(i));

    store.tearNextLogWrite();
    auto failed = e.append("torn", content("torn"), 0);
    ASSERT_EQ(store.torn(), 1);
    EXPECT_EQ(stortest::biz(failed.status), sys::ERR_UNDEFINED) << failed.status.ToString();

    // Room again: everything after the failure is acknowledged.
    for (int i = 0; i < 40; ++i) append("b/" + std::to_string(i));
    for (int i = 0; i < 10; ++i) {
      const std::string from = "a/" + std::to_string(i), to = "r/" + std::to_string(i);
      ASSERT_FALSE(e.modify(from, to)) << from;
      want[to] = want[from];
      want.erase(from);
      gone.insert(from);
    }
    for (int i = 10; i < 20; ++i) {
      const std::string path = "a/" + std::to_string(i);
      ASSERT_FALSE(e.delData(path)) << path;
      want.erase(path);
      gone.insert(path);
    }
    if (tc.kill) copyAsKilled(dir.str(), killed.str());
    ASSERT_FALSE(e.close());
  }
  CloseStores();

  const std::string root = tc.kill ? killed.str() : dir.str();
  cfg.fileDir = root + "/kivfile";
  auto db = New(stortest::storeConfig(tc.backend, root));
  ASSERT_FALSE(db.status) << db.status.ToString();
  fileEg e(db.value, cfg);
  ASSERT_FALSE(e.start());
  for (const auto& [path, bytes] : want) {
    auto r = e.getData(path);
    ASSERT_FALSE(r.status) << path << ": " << r.status.ToString();
    EXPECT_EQ(r.value.ToString(), bytes) << path;
  }
  for (const std::string& path : gone) EXPECT_TRUE(e.getData(path).status.IsNotFound()) << path;
  EXPECT_EQ(e.count(), static_cast<int64_t>(want.size()));
  e.close();
  CloseStores();
}

INSTANTIATE_TEST_SUITE_P(Stores, AfterAFailedStoreWrite,
                         ::testing::Values(Case{"leveldb", false, false}, Case{"leveldb", true, false},
                                           Case{"leveldb", false, true}, Case{"leveldb", true, true},
                                           Case{"sqlite", false, false}, Case{"sqlite", true, false},
                                           Case{"sqlite", false, true}, Case{"sqlite", true, true}),
                         caseName);

class StoreWritesRacingAFailedWrite : public ::testing::TestWithParam<std::string> {};

// Writers that queue behind the failed write in the store's own queue would
// land behind its torn record: each is refused or survives.
TEST_P(StoreWritesRacingAFailedWrite, AreRefusedOrSurviveTheNextStart) {
  TempDir dir("storerace");
  std::set<std::string> acked;
  std::mutex mu;
  {
    TornStore store(GetParam(), dir.str());
    DBPtr db = store.db();
    constexpr int kThreads = 8, kEach = 150;
    std::atomic<int> written{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string k = "t" + std::to_string(t) + "_" + std::to_string(i);
          if (written.fetch_add(1) == kThreads * kEach / 3) store.tearNextLogWrite();
          if (!db->Batch({{k, k + "-value"}}, {})) {
            std::lock_guard lock(mu);
            acked.insert(k);
          }
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(store.torn(), 1);
  }
  CloseStores();
  auto db = New(stortest::storeConfig(GetParam(), dir.str()));
  ASSERT_FALSE(db.status) << db.status.ToString();
  EXPECT_GT(acked.size(), 1000u);
  for (const std::string& k : acked) {
    auto r = db.value->Get(k);
    ASSERT_FALSE(r.status) << k << ": " << r.status.ToString();
    EXPECT_EQ(r.value, k + "-value");
  }
  CloseStores();
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreWritesRacingAFailedWrite, ::testing::Values("leveldb", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST(LevelDBStore, AFailedWriteIsFollowedByANewLogBeforeTheNextWrite) {
  TempDir dir("ldbfault");
  const std::string path = dir / "kivdb";
  auto logs = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) {
      if (e.path().extension() == ".log") out.insert(e.path().filename().string());
    }
    return out;
  };
  TornStore store("leveldb", dir.str());
  auto* db = static_cast<ldb*>(store.db().get());
  ASSERT_FALSE(db->Put("before", "1"));
  const std::set<std::string> first = logs();
  store.tearNextLogWrite();
  EXPECT_TRUE(db->Put("failed", "1"));
  EXPECT_FALSE(db->Broken()) << "reopened at once: the disk had room";
  EXPECT_NE(logs(), first) << "the writes after the failure go to another log";
  ASSERT_FALSE(db->Put("after", "1"));
  EXPECT_EQ(db->Get("before").value, "1");
  EXPECT_EQ(db->Get("after").value, "1");
  EXPECT_TRUE(db->Get("failed").status.IsNotFound());
}

// ---------------------------------------------------------------- damaged logs

// The log files of a LevelDB directory, newest last.
std::vector<fs::path> logFiles(const std::string& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".log") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeAll(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(LevelDBStore, BytesDroppedFromADamagedLogAreReportedAtStart) {
  struct Damage {
    const char* name;
    std::function<std::string(std::string)> apply;
    const char* why;  // part of the reason given
  };
  const Damage damages[] = {
      {"two bytes flipped", [](std::string b) { b[b.size() / 2] ^= 0x5a; b[b.size() / 2 + 1] ^= 0x5a; return b; },
       "checksum mismatch"},
      {"cut to half", [](std::string b) { return b.substr(0, b.size() / 2); }, "cut off at its end: the log may have been longer"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    TempDir dir("ldbdamage");
    const sys::DBConfig config = stortest::storeConfig("leveldb", dir.str());
    {
      auto db = New(config);
      ASSERT_FALSE(db.status);
      for (int i = 0; i < 200; ++i) {
        ASSERT_FALSE(db.value->Batch({{"k" + std::to_string(1000 + i), "v" + std::to_string(i)}}, {}));
      }
      CloseStores();
    }
    const std::vector<fs::path> logs = logFiles(config.Path);
    ASSERT_FALSE(logs.empty());
    writeAll(logs.back(), d.apply(readAll(logs.back())));

    ::testing::internal::CaptureStderr();
    auto db = New(config);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(db.status) << db.status.ToString();
    // "ERROR metadata store log <log>: <N> bytes dropped at start (<why>); the writes they held are lost"
    const std::string head = "ERROR metadata store log " + logs.back().string() + ": ";
    const size_t at = err.find(head);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string line = err.substr(at + head.size(), err.find('\n', at) - at - head.size());
    size_t digits = 0;
    const long long bytes = std::stoll(line, &digits);
    EXPECT_GT(bytes, 0) << line;
    EXPECT_TRUE(line.substr(digits).starts_with(" bytes dropped at start (")) << line;
    EXPECT_TRUE(line.ends_with("); the writes they held are lost")) << line;
    EXPECT_NE(line.find(d.why), std::string::npos) << line;
    // The store keeps starting and answers only what was written.
    int lost = 0;
    for (int i = 0; i < 200; ++i) {
      auto r = db.value->Get("k" + std::to_string(1000 + i));
      if (r.status.IsNotFound()) {
        ++lost;
        continue;
      }
      ASSERT_FALSE(r.status) << r.status.ToString();
      EXPECT_EQ(r.value, "v" + std::to_string(i));
    }
    EXPECT_GT(lost, 0);
    CloseStores();
  }
}

TEST(LevelDBStore, AnUndamagedStartReportsNothing) {
  TempDir dir("ldbclean");
  const sys::DBConfig config = stortest::storeConfig("leveldb", dir.str());
  ASSERT_FALSE(New(config).status);
  ASSERT_FALSE(New(config).value->Put("k", "v"));
  CloseStores();
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(New(config).status);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  CloseStores();
}

TEST(LevelDBLog, SilentTailCountsWhatTheRecoveryDropsWithoutAWord) {
  TempDir dir("ldbtail");
  const sys::DBConfig config = stortest::storeConfig("leveldb", dir.str());
  {
    auto db = New(config);
    ASSERT_FALSE(db.status);
    ASSERT_FALSE(db.value->Put("small", "v"));
    // 40 KiB: a first fragment filling the rest of block 0, the last in block 1.
    ASSERT_FALSE(db.value->Put("large", std::string(40 << 10, 'L')));
    CloseStores();
  }
  const std::string log = readAll(logFiles(config.Path).back());
  const int64_t end = static_cast<int64_t>(log.size());
  ASSERT_GT(end, 32768);
  // The small record first (7 bytes of header and its payload), then the first
  // fragment of the large one up to the end of block 0.
  const int64_t firstAt = 7 + (static_cast<unsigned char>(log[4]) | static_cast<unsigned char>(log[5]) << 8);
  const int64_t first = 32768 - firstAt;
  struct Cut {
    const char* name;
    int64_t keep;
    int64_t silent;
  };
  const Cut cuts[] = {
      {"whole", end, 0},
      {"in the first record's header", 3, 3},
      {"in the first record's payload", 20, 20},
      {"after the first record", firstAt, 0},
      {"at the block boundary: a first fragment without its end", 32768, first},
      {"in the last fragment's header", 32768 + 3, first + 3},
      {"in the last fragment's payload", end - 100, first + end - 100 - 32768},
  };
  for (const Cut& c : cuts) {
    EXPECT_EQ(SilentTail(log.substr(0, static_cast<size_t>(c.keep))), c.silent) << c.name;
  }
}

}  // namespace
}  // namespace stor
