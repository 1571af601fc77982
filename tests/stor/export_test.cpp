// Export and import units over both metadata stores: a whole store carried
// into an empty one, the incremental and file units, what an import takes over
// and what it leaves to the receiving store, and failures in mid-stream.
#include "stor/export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "engine_fixture.h"
#include "forwarding_db.h"
#include "pelkit/util/bytes.h"
#include "pelkit/compress/codec.h"
#include "stor/answer_files.h"
#include "stor/keys.h"
#include "sys/answer_budget.h"
#include "stub/records.h"
#include "util/nodeid.h"

namespace stor {
namespace {

using stortest::biz;

std::string content(const std::string& tag, size_t n) {
  std::string s = tag + ":";
  while (s.size() < n) s += static_cast<char>('a' + (s.size() * 5 + tag.size()) % 26);
  return s;
}

stub::SnapshotBean pair(std::string_view key, std::string_view value) {
  stub::SnapshotBean b;
  stub::Copy(b, key, value);
  return b;
}

// A metadata store that answers like the one it wraps, except that its walks
// fail after `scanFailsAfter` pairs and reads of keys `getFails` picks fail.
class FaultyDB final : public stortest::ForwardingDB {
 public:
  using ForwardingDB::ForwardingDB;
  int scanFailsAfter = -1;
  std::function<bool(std::string_view)> getFails = [](std::string_view) { return false; };

  Result<std::string> Get(std::string_view k) override {
    if (getFails(k)) return {{}, Status::IOError("disk on fire")};
    return in_->Get(k);
  }
  Status Scan(std::string_view prefix, const PairVisitor& visitor) override {
    int seen = 0;
    bool failed = false;
    Status err = in_->Scan(prefix, [&](std::string_view k, std::string_view v) {
      if (scanFailsAfter >= 0 && seen++ == scanFailsAfter) {
        failed = true;
        return false;
      }
      return visitor(k, v);
    });
    return failed ? Status::Corruption("corruption in mid-walk") : err;
  }
};

class Snapshot : public stortest::EngineTest {
 protected:
  stub::KivFileBean bean(const std::string& data) {
    stub::KivFileBean b;
    auto r = db_->Get(e_->fingerprint(data));
    if (!r.status) b.ParseFromString(r.value);
    return b;
  }
  std::vector<stub::SnapshotBean> exportAll(fileEg& e) {
    std::vector<stub::SnapshotBean> out;
    EXPECT_FALSE(exportData(e, [&](const stub::SnapshotBean& b) {
      out.push_back(b);
      return true;
    }));
    return out;
  }
  std::vector<stub::SnapshotBeans> incr(int64_t start, int64_t limit, sys::ERROR want = nullptr) {
    std::vector<stub::SnapshotBeans> out;
    EXPECT_EQ(biz(exportByIncr(*e_, start, limit, [&](const stub::SnapshotBeans& u) {
      out.push_back(u);
      return true;
    })),
              want);
    return out;
  }
  std::string listedPath(int64_t id) {
    stub::KivPathBean pb;
    auto r = db_->Get(PathIdKey(id));
    return !r.status && pb.ParseFromString(r.value) ? pb.path() : "";
  }
  // The other store type, for imports across backends.
  std::string otherBackend() const { return GetParam() == "sqlite" ? "leveldb" : "sqlite"; }
};

TEST_P(Snapshot, WholeStoreIntoAnEmptyOneReadsBackEveryFile) {
  // Files over several data files, compressed and not, overwritten, renamed, deleted.
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) {
    std::string p = "dir" + std::to_string(i % 3) + "/f" + std::to_string(i), d = content(p, 900 + 301 * (i % 9));
    append(p, d, i % 5);
    files[p] = d;
  }
  append("dir0/f1", content("new", 700));
  files["dir0/f1"] = content("new", 700);
  ASSERT_EQ(biz(e_->modify("dir1/f4", "moved/f4")), nullptr);
  files["moved/f4"] = files["dir1/f4"];
  files.erase("dir1/f4");
  ASSERT_EQ(biz(e_->delData("dir2/f5")), nullptr);
  files.erase("dir2/f5");
  const auto beans = exportAll(*e_);
  const int64_t count = e_->count();
  e_->close();
  e_.reset();

  // The receiving store gets the data files and then the metadata.
  kivtest::TempDir to;
  std::filesystem::copy(cfg_.fileDir, to / "kivfile");
  auto db = New(stortest::storeConfig(otherBackend(), to.str()));
  ASSERT_FALSE(db.status) << db.status.ToString();
  stor::EngineConfig cfg = cfg_;
  cfg.fileDir = to / "kivfile";
  std::set<std::string> theirs;
  for (const auto& f : std::filesystem::directory_iterator(to / "kivfile")) theirs.insert(f.path().filename());
  auto e = std::make_unique<fileEg>(db.value, cfg);
  ASSERT_FALSE(e->start());
  ASSERT_FALSE(theirs.count(e->current()->Node));
  // In batches, the way a dump is read back.
  std::vector<const stub::SnapshotBean*> batch;
  for (const auto& b : beans) {
    batch.push_back(&b);
    if (batch.size() == 7) {
      ASSERT_FALSE(importBatch(*e, batch, true));
      batch.clear();
    }
  }
  ASSERT_FALSE(importBatch(*e, batch, true));
  auto check = [&](fileEg& eng) {
    for (const auto& [p, d] : files) EXPECT_EQ(eng.getData(p).value.ToString(), d) << p;
    EXPECT_EQ(eng.count(), count);
    EXPECT_EQ(eng.findLike("").value.size(), files.size());
    EXPECT_FALSE(theirs.count(eng.current()->Node));  // the receiver keeps a current file of its own
    EXPECT_FALSE(theirs.count(eng.store().Get(keyCurrentNode).value));
  };
  check(*e);
  // And after a restart, whose sweep keeps the imported data files.
  e->close();
  CloseStores();
  db = New(stortest::storeConfig(otherBackend(), to.str()));
  ASSERT_FALSE(db.status) << db.status.ToString();
  e = std::make_unique<fileEg>(db.value, cfg);
  ASSERT_FALSE(e->start());
  check(*e);
  e->close();
}

// A metadata import without the data files its content records name: every
// path it brought reads as a failure that names the missing file (never as
// absent), the same bytes cannot be appended again, and the import can tell
// which files to copy; once they are copied, every path reads back.
TEST_P(Snapshot, MetadataWithoutItsDataFilesFailsReadsAndNamesTheFiles) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 30; ++i) {
    std::string p = "d/f" + std::to_string(i), d = content(p, 5000 + 97 * i);
    append(p, d, i % 3);
    files[p] = d;
  }
  std::set<std::string> holding;  // the data files that hold records
  for (const auto& f : std::filesystem::directory_iterator(cfg_.fileDir)) {
    const std::string name = f.path().filename();
    if (strToInt(name) && usedLength(name) > 0) holding.insert(name);
  }
  ASSERT_GE(holding.size(), 2u);
  const auto beans = exportAll(*e_);
  e_->close();
  e_.reset();

  kivtest::TempDir to;
  auto db = New(stortest::storeConfig(GetParam(), to.str()));
  ASSERT_FALSE(db.status) << db.status.ToString();
  stor::EngineConfig cfg = cfg_;
  cfg.fileDir = to / "kivfile";
  auto e = std::make_unique<fileEg>(db.value, cfg);
  ASSERT_FALSE(e->start());
  std::set<std::string> named;
  for (const auto& b : beans) {
    ASSERT_FALSE(importData(*e, b, false));
    if (auto name = contentDataFile(*e, b)) named.insert(*name);
  }
  EXPECT_EQ(named, holding);

  for (const auto& [p, d] : files) {
    auto got = e->getData(p);
    EXPECT_EQ(got.status.code(), Status::Code::kMissing) << p << ": " << got.status.ToString();
    EXPECT_EQ(BusinessError(got.status), sys::ERR_UNDEFINED);
    EXPECT_NE(got.status.message().find(to / "kivfile"), std::string::npos) << got.status.message();
    EXPECT_EQ(e->has(p).status.code(), Status::Code::kOk) << p;  // the path and its content record are there
  }
  auto again = e->append("elsewhere", files.begin()->second, 0);
  EXPECT_EQ(again.status.code(), Status::Code::kMissing) << again.status.ToString();

  for (const std::string& name : holding) {
    std::filesystem::copy(std::filesystem::path(cfg_.fileDir) / name, std::filesystem::path(to / "kivfile") / name);
  }
  for (const auto& [p, d] : files) EXPECT_EQ(e->getData(p).value.ToString(), d) << p;
  EXPECT_FALSE(e->append("elsewhere", files.begin()->second, 0).status);
  e->close();
}

// A path whose content record did not come along reads as a failure, never as
// absent.
TEST_P(Snapshot, PathWithoutItsContentRecordFailsToRead) {
  const std::string A = content("A", 3000);
  append("a", A);
  const std::string fA = e_->fingerprint(A);
  const auto beans = exportAll(*e_);
  e_->close();
  e_.reset();

  kivtest::TempDir to;
  std::filesystem::copy(cfg_.fileDir, to / "kivfile");
  auto db = New(stortest::storeConfig(GetParam(), to.str()));
  ASSERT_FALSE(db.status) << db.status.ToString();
  stor::EngineConfig cfg = cfg_;
  cfg.fileDir = to / "kivfile";
  auto e = std::make_unique<fileEg>(db.value, cfg);
  ASSERT_FALSE(e->start());
  for (const auto& b : beans) {
    if (b.key() != fA) {
      ASSERT_FALSE(importData(*e, b, false));
    }
  }
  auto got = e->getData("a");
  EXPECT_EQ(got.status.code(), Status::Code::kMissing) << got.status.ToString();
  EXPECT_NE(got.status.message().find("content record"), std::string::npos) << got.status.message();
  EXPECT_EQ(e->has("a").status.code(), Status::Code::kMissing);
  EXPECT_TRUE(e->getData("not/stored").status.IsNotFound());
  e->close();
}

TEST_P(Snapshot, IncrementalUnitsCarryTheirPairs) {
  const std::string node = e_->current()->Node;
  const int64_t id = *strToInt(node);
  const std::string A = content("A", 300), B = content("B", 400), C = content("C", 500);
  append("a", A);
  append("b", B);
  append("c", C);
  auto units = incr(1, 10);
  ASSERT_EQ(units.size(), 3u);
  const std::string fa = e_->fingerprint("a"), fA = e_->fingerprint(A);
  // The first unit of a data file: listing, path, content, node, length.
  const auto& u = units[0];
  EXPECT_EQ(u.id(), 1);
  ASSERT_EQ(u.beans_size(), 5);
  std::vector<std::pair<std::string, std::string>> want = {
      {PathIdKey(1), db_->Get(PathIdKey(1)).value}, {fa, fA},
      {fA, db_->Get(fA).value},                     {NodeKey(id), db_->Get(NodeKey(id)).value},
      {LengthKey(id), db_->Get(LengthKey(id)).value},
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(u.beans(i).key(), want[i].first) << i;
    EXPECT_EQ(u.beans(i).value(), want[i].second) << i;
  }
  // Later units of the same file: listing, path, content.
  for (int i : {1, 2}) {
    EXPECT_EQ(units[i].id(), i + 1);
    EXPECT_EQ(units[i].beans_size(), 3);
  }
  EXPECT_EQ(units[2].beans(1).key(), e_->fingerprint("c"));

  // Deleted ids are skipped without counting; the limit counts the others.
  ASSERT_EQ(biz(e_->delData("b")), nullptr);
  units = incr(1, 2);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].id(), 1);
  EXPECT_EQ(units[1].id(), 3);
  EXPECT_EQ(units[1].beans_size(), 3);  // its file was described in this call already
  EXPECT_EQ(incr(3, 1).at(0).beans_size(), 5);  // ... but not in this one

  for (auto [start, limit] : std::vector<std::pair<int64_t, int64_t>>{{0, 10}, {5, 0}, {-1, 5}, {4, 10}}) {
    EXPECT_TRUE(incr(start, limit, sys::ERR_PARAMS).empty()) << start << "," << limit;
  }

  std::vector<stub::SnapshotBeans> byPaths;
  auto collect = [&](const stub::SnapshotBeans& x) {
    byPaths.push_back(x);
    return true;
  };
  EXPECT_EQ(biz(exportByPaths(*e_, {}, collect)), sys::ERR_PARAMS);
  const std::vector<std::string> paths = {"c", "missing", "a"};
  EXPECT_EQ(biz(exportByPaths(*e_, paths, collect)), nullptr);
  ASSERT_EQ(byPaths.size(), 2u);
  EXPECT_EQ(byPaths[0].id(), 0);
  EXPECT_EQ(byPaths[0].beans_size(), 4);  // path, content, node, length
  EXPECT_EQ(byPaths[0].beans(0).key(), e_->fingerprint("c"));
  EXPECT_EQ(byPaths[1].beans_size(), 2);
}

TEST_P(Snapshot, FileUnitsCarryDecompressedContentAndImportThroughTheAppend) {
  const std::string A = content("A", 3000), B = content("B", 2000), C = content("C", 1000);
  append("a", A, 2);
  append("b", B, 5);
  append("c", C, 0);
  ASSERT_EQ(biz(e_->delData("b")), nullptr);
  std::vector<stub::SnapshotFile> units;
  auto collect = [&](const stub::SnapshotFile& unit, std::string_view data) {
    EXPECT_FALSE(unit.has_data());
    units.push_back(unit);
    units.back().set_data(data.data(), data.size());
    return true;
  };
  EXPECT_EQ(biz(exportFile(*e_, 1, 2, nullptr, collect)), nullptr);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].id(), 1);
  EXPECT_EQ(units[0].path(), "a");
  EXPECT_EQ(units[0].data(), A);
  EXPECT_EQ(units[0].compresstype(), 2);
  EXPECT_EQ(units[1].id(), 3);
  EXPECT_EQ(units[1].data(), C);
  EXPECT_EQ(units[1].compresstype(), 0);
  EXPECT_EQ(biz(exportFile(*e_, 0, 2, nullptr, collect)), sys::ERR_PARAMS);
  EXPECT_EQ(biz(exportFile(*e_, 4, 2, nullptr, collect)), sys::ERR_PARAMS);

  // Back in: the same path and content exist already; a renamed copy is new.
  EXPECT_EQ(biz(importFile(*e_, units[0])), sys::ERR_EXIST);
  stub::SnapshotFile copy = units[0];
  copy.set_path("a-copy");
  EXPECT_EQ(biz(importFile(*e_, copy)), nullptr);
  EXPECT_EQ(get("a-copy"), A);
  EXPECT_EQ(bean(A).refercount(), 2);
  stub::SnapshotFile empty;
  empty.set_path("nothing");
  EXPECT_EQ(biz(importFile(*e_, empty)), nullptr);
  EXPECT_EQ(get("nothing"), "");
  EXPECT_EQ(e_->count(), 3);
}

TEST_P(Snapshot, ListingImportWithAndWithoutCover) {
  append("a", "local a");
  ASSERT_EQ(e_->seq(), 1);
  stub::KivPathBean pb;
  pb.set_path("a");
  pb.set_timestramp(42);
  const auto listing = pair(PathIdKey(7), pb.SerializeAsString());

  const auto before = dump();
  EXPECT_FALSE(importData(*e_, listing, false));
  EXPECT_EQ(dump(), before);  // the path has an id here and keeps it

  EXPECT_FALSE(importData(*e_, listing, true));
  EXPECT_EQ(e_->seq(), 2);
  EXPECT_EQ(e_->count(), 1);
  EXPECT_FALSE(db_->Has(PathIdKey(1)));
  EXPECT_EQ(db_->Get(PathKey("a")).value, BE64(2));
  EXPECT_EQ(db_->Get(PathIdKey(2)).value, pb.SerializeAsString());
  auto list = e_->findLike("a").value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Id, 2);
  EXPECT_EQ(list[0].Timestramp, 42);
  EXPECT_EQ(list[0].Size, 7);

  // A path new here is counted; counters and the current file's name are not taken over.
  pb.set_path("fresh");
  EXPECT_FALSE(importData(*e_, pair(PathIdKey(1), pb.SerializeAsString()), false));
  EXPECT_EQ(e_->count(), 2);
  EXPECT_EQ(e_->seq(), 3);
  EXPECT_EQ(listedPath(3), "fresh");
  const std::string current = e_->current()->Node;
  for (const std::string& key : {keyCount, keySeq, keyCurrentNode}) {
    EXPECT_FALSE(importData(*e_, pair(key, BE64(999)), true));
  }
  EXPECT_EQ(db_->Get(keyCount).value, BE64(2));
  EXPECT_EQ(db_->Get(keySeq).value, BE64(3));
  EXPECT_EQ(db_->Get(keyCurrentNode).value, current);
  // The version record is a plain pair.
  EXPECT_FALSE(importData(*e_, pair(keyVersion, "0.9"), true));
  EXPECT_EQ(db_->Get(keyVersion).value, "0.9");
  EXPECT_EQ(importData(*e_, stub::SnapshotBean(), true).message(), "data is nil");
  // The counters survive a restart as imported.
  reopen();
  EXPECT_EQ(e_->count(), 2);
  EXPECT_EQ(e_->seq(), 3);
}

TEST_P(Snapshot, NonAsciiPathImportsWithoutTouchingOtherListings) {
  append("b", "local b");  // id 1 here
  // Another store where a non-ASCII path has id 1 too.
  kivtest::TempDir other;
  auto odb = New(stortest::storeConfig(GetParam(), other.str()));
  ASSERT_FALSE(odb.status);
  stor::EngineConfig ocfg = cfg_;
  ocfg.fileDir = other / "kivfile";
  fileEg oe(odb.value, ocfg);
  ASSERT_FALSE(oe.start());
  const std::string path = "\xc3\xa9t\xc3\xa9/\xe6\x96\x87";
  ASSERT_FALSE(oe.append(path, "accented", 0).status);
  std::vector<stub::SnapshotBean> beans;
  ASSERT_FALSE(exportData(oe, [&](const stub::SnapshotBean& b) {
    if (b.key().starts_with(prePath) || b.key().starts_with(prePathId)) beans.push_back(b);
    return true;
  }));
  oe.close();
  ASSERT_EQ(beans.size(), 2u);  // its path id record and its listing

  for (const auto& b : beans) ASSERT_FALSE(importData(*e_, b, true));
  EXPECT_EQ(db_->Get(PathKey(path)).value, BE64(2));
  EXPECT_EQ(listedPath(2), path);
  EXPECT_EQ(listedPath(1), "b");
  EXPECT_EQ(db_->Get(PathKey("b")).value, BE64(1));
  auto list = e_->findLike("").value;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Path, "b");
}

TEST_P(Snapshot, LocalLengthsAndContentsStay) {
  const std::string A = content("A", static_cast<size_t>(kFileSize * 0.91));
  append("a", A);
  e_->waitPreparing();
  ASSERT_NE(e_->prepared(), nullptr);
  const int64_t cur = e_->current()->id, prep = e_->prepared()->id;
  const std::string curLen = db_->Get(LengthKey(cur)).value;
  const int64_t elsewhere = util::CreateNodeId(), known = util::CreateNodeId();
  ASSERT_FALSE(db_->Put(LengthKey(known), BE64(500)));
  const std::vector<stub::SnapshotBean> beans = {
      pair(LengthKey(cur), BE64(kFileSize - 1)),  pair(LengthKey(prep), BE64(100)),
      pair(LengthKey(known), BE64(400)),          pair(LengthKey(elsewhere), BE64(300)),
  };
  for (const auto& b : beans) ASSERT_FALSE(importData(*e_, b, true));
  EXPECT_EQ(db_->Get(LengthKey(cur)).value, curLen);
  EXPECT_FALSE(db_->Has(LengthKey(prep)));
  EXPECT_EQ(db_->Get(LengthKey(known)).value, BE64(500));  // never lowered
  EXPECT_EQ(db_->Get(LengthKey(elsewhere)).value, BE64(300));
  ASSERT_FALSE(importData(*e_, pair(LengthKey(known), BE64(600)), true));
  EXPECT_EQ(db_->Get(LengthKey(known)).value, BE64(600));  // raised

  // A content record for a fingerprint stored here keeps its count and place.
  const std::string fA = e_->fingerprint(A);
  const std::string local = db_->Get(fA).value;
  stub::KivFileBean foreign;
  foreign.set_storenode(intToStr(elsewhere));
  foreign.set_offset(12345);
  foreign.set_size(7);
  foreign.set_compresstype(0);
  foreign.set_refercount(9);
  ASSERT_FALSE(importData(*e_, pair(fA, foreign.SerializeAsString()), true));
  EXPECT_EQ(db_->Get(fA).value, local);
  EXPECT_EQ(get("a"), A);
  // One for a new fingerprint is taken.
  const std::string fNew = e_->fingerprint("not here");
  ASSERT_FALSE(importData(*e_, pair(fNew, foreign.SerializeAsString()), true));
  EXPECT_EQ(db_->Get(fNew).value, foreign.SerializeAsString());
}

TEST_P(Snapshot, PairsOfOtherShapesNeverReplaceALocalContent) {
  const std::string A = content("A", 300);
  append("a", A);
  const std::string fA = e_->fingerprint(A);
  const std::string local = db_->Get(fA).value;
  // Under the content's key: bytes that are no record, a path record's value,
  // a content record without its count, an empty value.
  stub::KivFileBean uncounted = bean(A);
  uncounted.clear_refercount();
  for (const std::string& value :
       {std::string("not a record"), e_->fingerprint("other"), uncounted.SerializeAsString(), std::string()}) {
    EXPECT_FALSE(importData(*e_, pair(fA, value), true));
    EXPECT_EQ(db_->Get(fA).value, local);
    unindex(A);
    EXPECT_EQ(get("a"), A);
  }
  // A plain pair under a fingerprint's key that holds nothing here is taken.
  const std::string fNew = e_->fingerprint("not here");
  EXPECT_FALSE(importData(*e_, pair(fNew, "plain"), true));
  EXPECT_EQ(db_->Get(fNew).value, "plain");
}

TEST_P(Snapshot, AnImportedPathRecordIsReadAtOnce) {
  const std::string A = content("A", 300), B = content("B", 400);
  append("a", A);
  append("b", B);
  ASSERT_EQ(get("a"), A);  // the read path now holds the path's entry
  // The path's record names the other content: the next read serves it.
  ASSERT_FALSE(importData(*e_, pair(e_->fingerprint("a"), e_->fingerprint(B)), true));
  EXPECT_EQ(get("a"), B);
  const stub::SnapshotBean back = pair(e_->fingerprint("a"), e_->fingerprint(A));
  const stub::SnapshotBean* beans[] = {&back};
  ASSERT_FALSE(importBatch(*e_, beans, true));
  EXPECT_EQ(get("a"), A);
}

TEST_P(Snapshot, FailureInMidStreamIsReportedAsFailure) {
  for (int i = 0; i < 6; ++i) append(fmt::format("p{}", i), content(fmt::format("c{}", i), 200));
  e_->close();
  e_.reset();
  CloseStores();
  auto db = New(stortest::storeConfig(GetParam(), dir_.str()));
  ASSERT_FALSE(db.status);
  auto faulty = std::make_shared<FaultyDB>(db.value);
  fileEg e(faulty, cfg_);
  ASSERT_FALSE(e.start());

  int got = 0;
  auto count = [&](const stub::SnapshotBean&) { return ++got > 0; };
  faulty->scanFailsAfter = 3;
  EXPECT_TRUE(exportData(e, count));
  EXPECT_EQ(got, 3);
  faulty->scanFailsAfter = -1;
  // A visitor that fails is a failed export; one that answers false just stops it.
  EXPECT_TRUE(exportData(e, [](const stub::SnapshotBean&) -> bool { throw std::runtime_error("send failed"); }));
  got = 0;
  EXPECT_FALSE(exportData(e, [&](const stub::SnapshotBean&) { return ++got < 2; }));
  EXPECT_EQ(got, 2);

  // The range exports: a store failure on one id ends them with 5101.
  int units = 0;
  auto onUnit = [&](const auto&...) { return ++units > 0; };
  faulty->getFails = [](std::string_view k) { return k == PathIdKey(3); };
  EXPECT_EQ(biz(exportByIncr(e, 1, 10, onUnit)), sys::ERR_UNDEFINED);
  EXPECT_EQ(units, 2);
  EXPECT_EQ(biz(exportFile(e, 1, 10, nullptr, onUnit)), sys::ERR_UNDEFINED);
  faulty->getFails = [](std::string_view) { return false; };
  EXPECT_EQ(biz(exportByIncr(e, 1, 10, [](const stub::SnapshotBeans&) -> bool { throw std::runtime_error("x"); })),
            sys::ERR_UNDEFINED);
  units = 0;
  EXPECT_EQ(biz(exportByIncr(e, 1, 10, onUnit)), nullptr);
  EXPECT_EQ(units, 6);

  e.close();
  EXPECT_TRUE(exportData(e, count));
  EXPECT_EQ(biz(exportByIncr(e, 1, 10, onUnit)), sys::ERR_STOPSERVICE);
  EXPECT_EQ(biz(exportFile(e, 1, 10, nullptr, onUnit)), sys::ERR_STOPSERVICE);
  EXPECT_EQ(biz(importData(e, pair("k", "v"), true)), sys::ERR_STOPSERVICE);
  stub::SnapshotFile f;
  f.set_path("x");
  f.set_data("y");
  EXPECT_EQ(biz(importFile(e, f)), sys::ERR_STOPSERVICE);
}

// File exports over data files large enough for contents that the answer
// budgets count.
class ExportRoom : public Snapshot {
 protected:
  void SetUp() override {
    cfg_.fileDir = dir_ / "kivfile";
    cfg_.fileSize = 8 << 20;
    open();
  }
};

// A file export sizes each content from its record and decodes it only once
// its budget has room: while another address holds the budgets whole, the
// export waits and decodes nothing; once they are given back it goes on, each
// content counted for the export's address while its unit is handed over.
TEST_P(ExportRoom, AContentIsDecodedOnlyOnceItsBudgetHasRoom) {
  using pelkit::compress::kTypeZstd;
  const std::string middle = content("M", 300 << 10), large = content("L", 2 << 20);
  append("m", middle, kTypeZstd);
  append("l", large, kTypeZstd);
  sys::AnswerBudget memory(1 << 20), disk(4 << 20);
  auto heldMemory = memory.TryTake("10.0.0.1", 1 << 20);
  auto heldDisk = disk.TryTake("10.0.0.1", 4 << 20);
  ASSERT_TRUE(heldMemory && heldDisk);

  sys::ExportPlacement place{{"10.0.0.2:5000", &memory, &disk}, {}};
  int waits = 0;
  place.retry = [&] {
    ++waits;
    EXPECT_EQ(memory.CountedFor("10.0.0.2"), 0) << "nothing decoded while it waits";
    EXPECT_EQ(stor::liveAnswerFiles(), 0) << "nothing decoded while it waits";
    if (waits == 3) heldMemory.reset();  // room for the middle content in memory
    if (waits == 6) heldDisk.reset();    // and for the large one on disk
    return waits < 100;
  };
  std::map<std::string, std::string> got;
  auto onUnit = [&](const stub::SnapshotFile& unit, std::string_view data) {
    got[unit.path()] = data;
    if (unit.path() == "m") {
      EXPECT_EQ(waits, 3);
      EXPECT_EQ(memory.CountedFor("10.0.0.2"), int64_t(300 << 10));
    } else {
      EXPECT_EQ(waits, 6);
      EXPECT_EQ(disk.CountedFor("10.0.0.2"), int64_t(2 << 20));
      EXPECT_EQ(stor::liveAnswerFiles(), 1);
    }
    return true;
  };
  EXPECT_EQ(biz(exportFile(*e_, 1, 2, &place, onUnit)), nullptr);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"l", large}, {"m", middle}}));
  EXPECT_EQ(memory.Counted(), 0);
  EXPECT_EQ(disk.Counted(), 0);
  EXPECT_EQ(stor::liveAnswerFiles(), 0);

  // A wait that gives up ends the export refused, nothing handed over.
  auto heldAgain = memory.TryTake("10.0.0.1", 1 << 20);
  auto heldDiskAgain = disk.TryTake("10.0.0.1", 4 << 20);
  ASSERT_TRUE(heldAgain && heldDiskAgain);
  waits = 0;
  place.retry = [&] { return ++waits < 3; };
  got.clear();
  EXPECT_EQ(exportFile(*e_, 1, 2, &place, onUnit).code(), Status::Code::kRefused);
  EXPECT_EQ(waits, 3);
  EXPECT_TRUE(got.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, ExportRoom, ::testing::Values("leveldb", "sqlite"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Backends, Snapshot, ::testing::Values("leveldb", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace stor
