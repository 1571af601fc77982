// One contract for both metadata stores, plus what is particular to each.
#include "stor/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "common/tempdir.h"
#include "stor/sqlite_db.h"
#include "stub/records.h"

namespace stor {
namespace {

using kivtest::TempDir;

sys::DBConfig configFor(const std::string& type, const std::string& dir) {
  sys::DBConfig c = DefaultConfig(type == "sqlite" ? 2 : 0);
  c.Path = type == "sqlite" ? dir + "/kivdb/kiv.db" : dir + "/kivdb";
  return c;
}

// Fixture run once per backend: SetUp opens a fresh store in a per-test temporary directory, and
// TearDown calls CloseStores, which also releases any other store a test opened through New; dir_
// is declared before db_, so the pointer is destroyed before the directory.
class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto r = New(configFor(GetParam(), dir_.str()));
    ASSERT_FALSE(r.status) << r.status.ToString();
    db_ = r.value;
  }
  void TearDown() override { CloseStores(); }

  TempDir dir_;
  DBPtr db_;
};

// A Status tests true only on error: deleting an absent key succeeds, and a second Put on the same
// key replaces the value.
TEST_P(StoreContract, AbsentKeyIsNotFoundAndPresentKeyRoundTrips) {
  auto miss = db_->Get("nope");
  EXPECT_TRUE(miss.status.IsNotFound());
  EXPECT_FALSE(db_->Has("nope"));
  EXPECT_FALSE(db_->Del("nope"));

  // The explicit length keeps the leading NUL byte as part of the key instead of ending the string
  // there.
  std::string bin("\x00\xff\x01", 3);
  ASSERT_FALSE(db_->Put(bin, "value"));
  EXPECT_EQ(db_->Get(bin).value, "value");
  EXPECT_EQ(db_->GetString(bin).value, "value");
  EXPECT_TRUE(db_->Has(bin));
  ASSERT_FALSE(db_->Put(bin, "other"));
  EXPECT_EQ(db_->Get(bin).value, "other");
  ASSERT_FALSE(db_->Del(bin));
  EXPECT_TRUE(db_->Get(bin).status.IsNotFound());
}

// An empty value must stay distinct from a missing key through both Put and BatchPut.
TEST_P(StoreContract, EmptyValueIsPresentAndEmpty) {
  ASSERT_FALSE(db_->Put("k", ""));
  auto r = db_->Get("k");
  ASSERT_FALSE(r.status) << r.status.ToString();
  EXPECT_EQ(r.value, "");
  EXPECT_TRUE(db_->Has("k"));
  ASSERT_FALSE(db_->BatchPut({{"k2", ""}}));
  EXPECT_TRUE(db_->Has("k2"));
}

// The loop makes two passes, one through Batch and one through SyncBatch; a delete of a key that
// was never written does not fail the batch, and an empty batch succeeds as a no-op.
TEST_P(StoreContract, BatchAppliesPutsAndDeletesTogether) {
  // The plain batch and the synced one behave alike.
  for (bool synced : {false, true}) {
    auto batch = [&](const PutSet& puts, const DelList& dels) {
      return synced ? db_->SyncBatch(puts, dels) : db_->Batch(puts, dels);
    };
    ASSERT_FALSE(db_->Put("a", "1"));
    ASSERT_FALSE(db_->Put("b", "2"));
    ASSERT_FALSE(batch({{"c", "3"}, {"d", "4"}}, {"a", "missing"}));
    EXPECT_FALSE(db_->Has("a"));
    EXPECT_EQ(db_->Get("b").value, "2");
    EXPECT_EQ(db_->Get("c").value, "3");
    EXPECT_EQ(db_->Get("d").value, "4");
    EXPECT_FALSE(batch({}, {}));
    // Clears b, c and d so that the second pass starts from the same empty state as the first.
    ASSERT_FALSE(db_->Batch({}, {"b", "c", "d"}));
  }
}

// Batches written one after another from one thread, to one store or to two,
// small and large, each carry their own pairs and nothing of an earlier one.
TEST_P(StoreContract, EachBatchWritesOnlyItsOwnPairs) {
  TempDir otherDir;
  auto other = New(configFor(GetParam(), otherDir.str()));
  ASSERT_FALSE(other.status) << other.status.ToString();
  ASSERT_FALSE(db_->Batch({{"a", "1"}}, {}));
  ASSERT_FALSE(db_->Batch({}, {"a"}));
  ASSERT_FALSE(other.value->Batch({{"b", "2"}}, {}));
  ASSERT_FALSE(db_->Batch({{"c", "3"}}, {}));
  EXPECT_FALSE(db_->Has("a"));
  EXPECT_FALSE(db_->Has("b"));
  EXPECT_FALSE(other.value->Has("a"));
  EXPECT_FALSE(other.value->Has("c"));
  EXPECT_EQ(other.value->Get("b").value, "2");

  // The batch holds 100 values of 4096 bytes, about 400 KiB; deleting only big0 afterwards must
  // leave big99 intact.
  PutSet large;
  for (int i = 0; i < 100; ++i) large.emplace_back("big" + std::to_string(i), std::string(4096, 'x'));
  ASSERT_FALSE(db_->Batch(large, {}));
  ASSERT_FALSE(db_->Batch({}, {"big0"}));
  ASSERT_FALSE(db_->Batch({{"d", "4"}}, {}));
  EXPECT_FALSE(db_->Has("big0"));
  EXPECT_EQ(db_->Get("big99").value, std::string(4096, 'x'));
  EXPECT_EQ(db_->Get("d").value, "4");
}

TEST_P(StoreContract, KeyInBothListsFollowsTheBackendsOrder) {
  ASSERT_FALSE(db_->Batch({{"k", "v"}}, {"k"}));
  // LevelDB applies the deletes after the puts, SQLite before them.
  EXPECT_EQ(db_->Has("k"), GetParam() == "sqlite");
}

TEST_P(StoreContract, RangesAreBytewiseOrdered) {
  // Literals are split before "b" and "a" because both are hex digits: "\x00\x00b" would read as
  // \x00 followed by the single byte 0x0b.
  const std::vector<std::string> keys = {std::string("\x00\x00" "b", 3), std::string("\x00\x00" "a", 3),
                                         std::string("\x00\x01", 2),      "p",
                                         "pa",                             "pb\xff",
                                         "pc",                             std::string("\xff\xff" "x", 3)};
  PutSet puts;
  for (size_t i = 0; i < keys.size(); ++i) puts.emplace_back(keys[i], std::string("v").append(std::to_string(i)));
  ASSERT_FALSE(db_->BatchPut(puts));

  auto all = db_->GetKeys();
  ASSERT_FALSE(all.status);
  std::vector<std::string> sorted = keys;
  // std::string compares chars as unsigned bytes, so the expected order is \x00\x00a, \x00\x00b,
  // \x00\x01, p, pa, pb\xff, pc, \xff\xffx.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(all.value, sorted);

  EXPECT_EQ(db_->GetKeysPrefix("p").value, (KeyList{"p", "pa", "pb\xff", "pc"}));
  EXPECT_EQ(db_->GetKeysPrefixLimit("p", 2).value, (KeyList{"p", "pa"}));
  // Key order decides the result: "\x00\x00a" holds v1 and sorts before "\x00\x00b", which holds
  // v0.
  EXPECT_EQ(db_->GetValuesPrefix(std::string("\x00\x00", 2)).value, (ValueList{"v1", "v0"}));
  // Under prefix "p", the limit of 3 keeps p, pa and pb\xff with values v3, v4, v5 and drops pc.
  EXPECT_EQ(db_->GetValuesPrefixLimit("p", 3).value, (ValueList{"v3", "v4", "v5"}));
  EXPECT_EQ(db_->GetLike("pb").value, (PairMap{{"pb\xff", "v5"}}));
  // The range includes its start key pa and leaves out its end key pc.
  EXPECT_EQ(db_->GetIterLimit("pa", "pc").value, (PairMap{{"pa", "v4"}, {"pb\xff", "v5"}}));
  // A prefix of only 0xFF bytes has no upper bound but still finds its keys.
  EXPECT_EQ(db_->GetKeysPrefix("\xff\xff").value, (KeyList{"\xff\xff" "x"}));
  EXPECT_TRUE(db_->GetKeysPrefix("q").value.empty());

  // LastKey gives the greatest key under the prefix, or NotFound when no key has it.
  EXPECT_EQ(db_->LastKey("p").value, "pc");
  EXPECT_EQ(db_->LastKey(std::string("\x00\x00", 2)).value, std::string("\x00\x00" "b", 3));
  EXPECT_EQ(db_->LastKey("\xff").value, "\xff\xff" "x");
  EXPECT_TRUE(db_->LastKey("q").status.IsNotFound());
}

// Keys are inserted as b, a, c, ca, but Scan visits them in key order; a callback returning false
// stops the walk after the current pair, and the Scan still succeeds.
TEST_P(StoreContract, ScanWalksInOrderAndStopsWhenAsked) {
  ASSERT_FALSE(db_->BatchPut({{"b", "2"}, {"a", "1"}, {"c", "3"}, {"ca", "4"}}));
  std::vector<std::string> seen;
  ASSERT_FALSE(db_->Scan("", [&](std::string_view k, std::string_view v) {
    seen.push_back(std::string(k) + "=" + std::string(v));
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2", "c=3", "ca=4"}));

  seen.clear();
  ASSERT_FALSE(db_->Scan("c", [&](std::string_view k, std::string_view) {
    seen.emplace_back(k);
    return false;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"c"}));
}

// The writer thread is joined inside the callback, so the Put must finish while the walk is still
// open; s3 sorts after s2 but must not appear in the walk.
TEST_P(StoreContract, ScanSeesOneViewWhileWritesGoOn) {
  ASSERT_FALSE(db_->BatchPut({{"s1", "a"}, {"s2", "b"}}));
  std::vector<std::string> seen;
  ASSERT_FALSE(db_->Scan("s", [&](std::string_view k, std::string_view) {
    // A writer on another connection must not change what this walk sees.
    std::thread([&] { db_->Put("s3", "c"); }).join();
    seen.emplace_back(k);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(db_->Has("s3"));
}

// Beans are copied into the vector and read only after the stream ends, and an empty value still
// counts as present; an exception thrown by the callback comes back as an error status.
TEST_P(StoreContract, SnapshotStreamHandsOutCopies) {
  ASSERT_FALSE(db_->BatchPut({{"a", "1"}, {"b", ""}, {"c", "3"}}));
  std::vector<stub::SnapshotBean> beans;
  ASSERT_FALSE(db_->SnapshotToStream("", [&](const stub::SnapshotBean& b) {
    beans.push_back(b);
    return true;
  }));
  ASSERT_EQ(beans.size(), 3u);
  EXPECT_EQ(beans[0].key(), "a");
  EXPECT_EQ(beans[1].key(), "b");
  EXPECT_TRUE(beans[1].has_value());
  EXPECT_EQ(beans[1].value(), "");

  int calls = 0;
  // The comma expression counts the call, then returns false to stop after the first bean.
  ASSERT_FALSE(db_->SnapshotToStream("", [&](const stub::SnapshotBean&) { return ++calls, false; }));
  EXPECT_EQ(calls, 1);

  Status err = db_->SnapshotToStream("", [](const stub::SnapshotBean&) -> bool { throw std::runtime_error("boom"); });
  EXPECT_TRUE(err);
}

// A null bean and an empty list both succeed and write nothing; the null entry after b in the list
// does not stop b from loading.
TEST_P(StoreContract, LoadingSnapshotBeans) {
  EXPECT_FALSE(db_->LoadSnapshotBean(nullptr));
  EXPECT_FALSE(db_->LoadSnapshotBeans({}));
  EXPECT_TRUE(db_->GetKeys().value.empty());

  stub::SnapshotBean a, b;
  stub::Copy(a, "ka", "va");
  stub::Copy(b, "kb", "");
  ASSERT_FALSE(db_->LoadSnapshotBean(&a));
  EXPECT_EQ(db_->Get("ka").value, "va");
  const stub::SnapshotBean* both[] = {&b, nullptr};
  ASSERT_FALSE(db_->LoadSnapshotBeans(both));
  EXPECT_TRUE(db_->Has("kb"));
}

// New looks stores up by path: asking for the other type on an open path returns the store already
// open there.
TEST_P(StoreContract, SamePathAnswersTheSameStoreWhateverTheType) {
  sys::DBConfig other = configFor(GetParam(), dir_.str());
  other.Type = GetParam() == "sqlite" ? "leveldb" : "sqlite";
  auto again = New(other);
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.value, db_);
}

// After CloseStores, New builds a new store object over the same files, and both the value and the
// empty value of y persist.
TEST_P(StoreContract, DataSurvivesReopening) {
  ASSERT_FALSE(db_->Batch({{"x", "1"}, {"y", ""}}, {}));
  CloseStores();
  auto r = New(configFor(GetParam(), dir_.str()));
  ASSERT_FALSE(r.status) << r.status.ToString();
  EXPECT_NE(r.value, db_);
  EXPECT_EQ(r.value->Get("x").value, "1");
  EXPECT_TRUE(r.value->Has("y"));
}

// After Close, reads return an error that is not NotFound, so a closed store can be told apart
// from a missing key; Has answers false.
TEST_P(StoreContract, ClosedStoreAnswersErrors) {
  db_->Close();
  EXPECT_TRUE(db_->Get("x").status);
  EXPECT_FALSE(db_->Get("x").status.IsNotFound());
  EXPECT_TRUE(db_->Put("x", "1"));
  EXPECT_FALSE(db_->Has("x"));
}

TEST_P(StoreContract, ConcurrentWritersAndReaders) {
  // More tasks than the SQLite pool holds connections.
  constexpr int kThreads = 64, kEach = 20;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string k = std::string("t").append(std::to_string(t)).append("_").append(std::to_string(i));
        Status err = db_->Batch({{k, k}}, {});
        EXPECT_FALSE(err) << err.ToString();
        EXPECT_EQ(db_->Get(k).value, k);
      }
    });
  }
  for (auto& t : ts) t.join();
  // 64 tasks times 20 keys each gives 1280 distinct keys, all under the prefix "t".
  EXPECT_EQ(db_->GetKeysPrefix("t").value.size(), static_cast<size_t>(kThreads * kEach));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::Values("leveldb", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST(StoreNew, RefusesUnknownTypes) {
  TempDir dir;
  // Type names match exactly, so "LevelDB" and "sqlite3" are refused like the empty string.
  for (std::string type : {"LevelDB", "sqlite3", ""}) {
    sys::DBConfig c;
    c.Type = type;
    c.Path = dir / ("x" + type);
    auto r = New(c);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status.message(), "unsupported database type: " + type);
  }
  // Nothing was registered: a correct type for the same path opens.
  sys::DBConfig c = DefaultConfig(0);
  c.Path = dir / "xsqlite3";
  EXPECT_FALSE(New(c).status);
  CloseStores();
}

TEST(StoreNew, DefaultsFollowTheDataDirectory) {
  // DataDir is put back right after the three calls, so the defaults are computed when
  // DefaultConfig is called; 7 falls back to leveldb, the caches are 32 MiB and 16 MiB, and the
  // SQLite cache_size is 128 MiB.
  std::string saved = sys::DataDir;
  sys::DataDir = "/data";
  sys::DBConfig l = DefaultConfig(0), s = DefaultConfig(2), o = DefaultConfig(7);
  sys::DataDir = saved;
  EXPECT_EQ(l.Type, "leveldb");
  EXPECT_EQ(l.Path, "/data/kivdb");
  EXPECT_EQ(l.LevelDB->BlockCacheSize, 33554432);
  EXPECT_EQ(l.LevelDB->WriteBufferSize, 16777216);
  EXPECT_EQ(o.Type, "leveldb");
  EXPECT_EQ(s.Type, "sqlite");
  EXPECT_EQ(s.Path, "/data/kivdb/kiv.db");
  EXPECT_EQ(sqliteDB::buildDSN(s.Path, *s.SQLite),
            "/data/kivdb/kiv.db?_journal_mode=WAL&_synchronous=NORMAL&_cache_size=134217728"
            "&_busy_timeout=5000&_foreign_keys=on");
}

TEST(LevelDBStore, CorruptDatabaseIsRepairedAtOpen) {
  TempDir dir;
  sys::DBConfig c = configFor("leveldb", dir.str());
  {
    auto r = New(c);
    ASSERT_FALSE(r.status);
    ASSERT_FALSE(r.value->Put("kept", "yes"));
    CloseStores();
  }
  std::ofstream(c.Path + "/CURRENT", std::ios::trunc) << "garbage-without-newline";
  auto r = New(c);
  ASSERT_FALSE(r.status) << r.status.ToString();
  EXPECT_EQ(r.value->Get("kept").value, "yes");
  CloseStores();
}

// Reads one pragma of a database file through a separate connection.
std::string pragmaOf(const std::string& file, const std::string& name) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, ("PRAGMA " + name).c_str(), -1, &st, nullptr);
  std::string v;
  if (sqlite3_step(st) == SQLITE_ROW) v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

TEST(SQLiteStore, SettingsAreCheckedBeforeTheyAreSent) {
  struct Case {
    std::string journal, sync, vacuum;
    bool ok;
  } cases[] = {
      {"WAL", "NORMAL", "INCREMENTAL", true},
      {"wal", "full", "none", true},
      {"", "", "", true},
      {"WAL; DROP TABLE kv_store", "NORMAL", "", false},
      {"WAL", "NORMAL; PRAGMA writable_schema=1", "", false},
      {"WAL", "NORMAL", "INCREMENTAL --", false},
      {"BOGUS", "NORMAL", "", false},
  };
  for (const auto& tc : cases) {
    sys::SQLiteConfig c = *DefaultConfig(2).SQLite;
    c.JournalMode = tc.journal;
    c.SyncMode = tc.sync;
    c.AutoVacuum = tc.vacuum;
    auto r = sqliteDB::buildPragmas(c, false);
    EXPECT_EQ(!r.status, tc.ok) << tc.journal << "|" << tc.sync << "|" << tc.vacuum;
  }
}

TEST(SQLiteStore, SyncOnMakesEveryCommitDurable) {
  // NORMAL in write-ahead-log mode does not sync the log at commit: with "sync"
  // on, a weaker mode is raised to FULL; a stronger one and, with sync off, the
  // configured one stand.
  struct Case {
    std::string configured;
    bool sync;
    int64_t want;  // 1 NORMAL, 2 FULL, 3 EXTRA
  } cases[] = {
      {"NORMAL", true, 2}, {"OFF", true, 2}, {"", true, 2}, {"1", true, 2},
      {"EXTRA", true, 3},  {"NORMAL", false, 1}, {"FULL", false, 2},
  };
  // Each case uses its own directory; "1" is taken as NORMAL and raised like it is.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.configured + (tc.sync ? " sync" : ""));
    TempDir dir;
    sys::DBConfig cfg = configFor("sqlite", dir.str());
    cfg.SQLite->SyncMode = tc.configured;
    // sys::Sync is on only while Open runs, so connections made later in the threads must keep the
    // mode chosen at open rather than read the global again.
    sys::Sync = tc.sync;
    sqliteDB db(cfg.Path, *cfg.SQLite);
    Status opened = db.Open();
    sys::Sync = false;
    ASSERT_FALSE(opened) << opened.ToString();
    // Connections made later (the pool grows under load) get the same.
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&] {
        auto mode = db.PragmaForTest("synchronous");
        EXPECT_FALSE(mode.status) << mode.status.ToString();
        EXPECT_EQ(mode.value, tc.want);
      });
    }
    for (auto& t : ts) t.join();
  }
}

TEST(SQLiteStore, AutoVacuumOnlyWhenGivenAndBeforeTheTable) {
  sys::SQLiteConfig c = *DefaultConfig(2).SQLite;
  c.AutoVacuum = "";
  auto r = sqliteDB::buildPragmas(c, false);
  ASSERT_FALSE(r.status);
  for (const auto& p : r.value) EXPECT_EQ(p.find("auto_vacuum"), std::string::npos) << p;

  TempDir dir;
  sys::DBConfig cfg = configFor("sqlite", dir.str());
  auto db = New(cfg);
  ASSERT_FALSE(db.status) << db.status.ToString();
  ASSERT_FALSE(db.value->Put("k", "v"));
  EXPECT_EQ(pragmaOf(cfg.Path, "auto_vacuum"), "2");  // INCREMENTAL took effect
  EXPECT_EQ(pragmaOf(cfg.Path, "journal_mode"), "wal");
  CloseStores();
}

TEST(SQLiteStore, BadSettingFailsOpen) {
  TempDir dir;
  sys::DBConfig cfg = configFor("sqlite", dir.str());
  // The same injected journal mode that buildPragmas refuses must make New fail as well.
  cfg.SQLite->JournalMode = "WAL; DROP TABLE kv_store";
  EXPECT_TRUE(New(cfg).status);
}

// A SQLite path without the .db suffix is refused, but the directory at Path has already been
// created.
TEST(SQLiteStore, PathWithoutDbSuffixFailsAfterMakingTheDirectory) {
  TempDir dir;
  sys::DBConfig cfg = configFor("sqlite", dir.str());
  cfg.Path = dir / "store";
  EXPECT_TRUE(New(cfg).status);
  EXPECT_TRUE(std::filesystem::is_directory(cfg.Path));
}

}  // namespace
}  // namespace stor
