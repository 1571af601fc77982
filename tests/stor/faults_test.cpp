// The engine over a store and a file system that fail, throw or stall on
// request: one write per append, store failures that fail their operation (never
// read as "absent"), failures injected into appends, syncs and the start, torn
// records that are never served, and a stop that waits for operations in flight.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "engine_fixture.h"
#include "fault_env.h"
#include "stor/export.h"
#include "stor/keys.h"

namespace stor {
namespace {

using stortest::biz;

// A store that forwards to a real one, with switches to fail, throw or stall.
class FaultyDB final : public stortest::ForwardingDB {
 public:
  using ForwardingDB::ForwardingDB;

  std::atomic<bool> failCurrentNode{false};  // writes of keyCurrentNode fail
  std::atomic<bool> throwOnGet{false};
  std::atomic<bool> stallGet{false};  // Get waits for `release`
  std::atomic<int> batches{0};
  PutSet lastPuts;
  std::promise<void> stalled;
  std::shared_future<void> release;
  // Reads of the keys it picks fail with an I/O error (set before the engine runs).
  std::function<bool(std::string_view)> getFails;
  std::function<bool(std::string_view)> putFails;
  bool failLastKey = false;
  bool failPrefixes = false;

  Status Batch(const PutSet& puts, const DelList& dels) override {
    for (const auto& kv : puts) {
      if (failCurrentNode && kv.first == keyCurrentNode) return Status::IOError("injected failure");
    }
    ++batches;
    lastPuts = puts;
    return in_->Batch(puts, dels);
  }
  Status BatchPut(const PutSet& puts) override { return Batch(puts, {}); }
  Status SyncBatch(const PutSet& puts, const DelList& dels) override {
    ++batches;
    return in_->SyncBatch(puts, dels);
  }
  Status Put(std::string_view k, std::string_view v) override {
    if (putFails && putFails(k)) return Status::IOError("injected: no space left on device");
    return in_->Put(k, v);
  }
  Result<std::string> Get(std::string_view key) override {
    if (throwOnGet) throw std::runtime_error("injected");
    if (stallGet.exchange(false)) {
      stalled.set_value();
      release.wait();
    }
    if (getFails && getFails(key)) return {{}, Status::IOError("injected: input/output error")};
    return in_->Get(key);
  }
  Result<ValueList> GetValuesPrefix(std::string_view p) override {
    if (failPrefixes) return {{}, Status::IOError("injected: input/output error")};
    return in_->GetValuesPrefix(p);
  }
  Result<std::string> LastKey(std::string_view p) override {
    if (failLastKey) return {{}, Status::IOError("injected: input/output error")};
    return in_->LastKey(p);
  }
};

class Faults : public stortest::EngineTest {
 protected:
  void SetUp() override {
    cfg_.env = &env_;
    wrapStore_ = [this](DBPtr db) {
      faulty_ = std::make_shared<FaultyDB>(std::move(db));
      return faulty_;
    };
    EngineTest::SetUp();
  }
  void TearDown() override {
    steps_.set(nullptr);
    EngineTest::TearDown();
  }
  // Restarts the engine over a fresh FaultyDB set up by `arm` before the start;
  // answers the start's status.
  Status restartWith(const std::function<void(FaultyDB&)>& arm) {
    e_->close();
    CloseStores();
    e_.reset();
    auto db = New(stortest::storeConfig(GetParam(), dir_.str()));
    EXPECT_FALSE(db.status);
    db_ = db.value;
    faulty_ = std::make_shared<FaultyDB>(db_);
    arm(*faulty_);
    e_ = std::make_unique<fileEg>(faulty_, cfg_);
    return e_->start();
  }
  void patchFile(const std::string& node, int64_t offset, std::string_view bytes) {
    int fd = ::open((cfg_.fileDir + "/" + node).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  stortest::Steps steps_;
  stortest::FaultEnv env_{steps_};
  std::shared_ptr<FaultyDB> faulty_;
};

TEST_P(Faults, AnAppendIsOneWriteOfEveryRecord) {
  faulty_->batches = 0;
  ASSERT_FALSE(e_->append("dir/file", "bytes", 0).status);
  EXPECT_EQ(faulty_->batches, 1);
  std::set<std::string> keys;
  for (const auto& kv : faulty_->lastPuts) keys.insert(kv.first);
  const std::set<std::string> want = {e_->fingerprint("dir/file"),  e_->fingerprint("bytes"),
                                      PathKey("dir/file"),            PathIdKey(1),
                                      keyCount,                       keySeq,
                                      LengthKey(e_->current()->id)};
  EXPECT_EQ(keys, want);

  // An overwrite that frees the old content also carries the file's dead bytes.
  faulty_->batches = 0;
  ASSERT_FALSE(e_->append("dir/file", "other", 0).status);
  EXPECT_EQ(faulty_->batches, 1);
  bool node = false;
  for (const auto& kv : faulty_->lastPuts) node |= kv.first == NodeKey(e_->current()->id);
  EXPECT_TRUE(node);
}

TEST_P(Faults, AFailureInsideIsNeverAnsweredAsSuccess) {
  append("a", "1");
  faulty_->throwOnGet = true;
  EXPECT_EQ(biz(e_->append("b", "2", 0).status), sys::ERR_UNDEFINED);
  EXPECT_EQ(biz(e_->delData("a")), sys::ERR_UNDEFINED);
  EXPECT_EQ(biz(e_->modify("a", "c")), sys::ERR_UNDEFINED);
  EXPECT_EQ(biz(e_->findLike("").status), sys::ERR_UNDEFINED);
  EXPECT_EQ(biz(e_->getData("z").status), sys::ERR_UNDEFINED);
  faulty_->throwOnGet = false;
  EXPECT_EQ(get("a"), "1");
}

// A store read that fails (anything but a definite "not found") fails the
// operation with 5101 and changes nothing; it is never taken for "absent".
TEST_P(Faults, StoreReadFailuresFailTheOperationNeverReadAsAbsent) {
  struct Case {
    const char* what;
    std::function<std::string()> key;  // the key whose read fails
    std::function<sys::ERROR()> op;
  } cases[] = {
      {"delete: the path record", [&] { return e_->fingerprint("a"); }, [&] { return biz(e_->delData("a")); }},
      {"delete: the path id record", [&] { return PathKey("a"); }, [&] { return biz(e_->delData("a")); }},
      {"delete: the content record", [&] { return e_->fingerprint("one"); }, [&] { return biz(e_->delData("a")); }},
      {"rename: the new path", [&] { return e_->fingerprint("b"); }, [&] { return biz(e_->modify("a", "b")); }},
      {"rename: the listing", [&] { return PathIdKey(1); }, [&] { return biz(e_->modify("a", "n")); }},
      {"append: the path record", [&] { return e_->fingerprint("a"); },
       [&] { return biz(e_->append("a", "new", 0).status); }},
      {"overwrite: the old content", [&] { return e_->fingerprint("one"); },
       [&] { return biz(e_->append("a", "new", 0).status); }},
      {"append: the content record", [&] { return e_->fingerprint("two"); },
       [&] { return biz(e_->append("c", "two", 0).status); }},
      {"get: the path record", [&] { return e_->fingerprint("a"); }, [&] { return biz(e_->getData("a").status); }},
      {"get: the content record", [&] { return e_->fingerprint("one"); },
       [&] { return biz(e_->getData("a").status); }},
      {"has: the path record", [&] { return e_->fingerprint("a"); }, [&] { return biz(e_->has("a").status); }},
      {"list: a listing record", [&] { return PathIdKey(2); }, [&] { return biz(e_->findLike("").status); }},
      {"list by id: a listing record", [&] { return PathIdKey(2); }, [&] { return biz(e_->findLimit(5, 5).status); }},
  };
  append("a", "one");
  append("b", "two");
  const auto before = dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reopen();  // a cold read cache
    const std::string key = c.key();
    faulty_->getFails = [key](std::string_view k) { return k == key; };
    EXPECT_EQ(c.op(), sys::ERR_UNDEFINED);
    faulty_->getFails = nullptr;
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(get("a"), "one");
    EXPECT_EQ(get("b"), "two");
  }
  faulty_->failPrefixes = true;
  EXPECT_EQ(biz(e_->findLike("").status), sys::ERR_UNDEFINED);
  faulty_->failPrefixes = false;
  // A key holding something else than a path record: the path is not stored.
  EXPECT_EQ(biz(e_->delData("one")), sys::ERR_NOTEXIST);
}

TEST_P(Faults, StoreFailuresAtStartFailTheStart) {
  append("a", "one");
  const std::string current = e_->current()->Node;
  const std::string length = LengthKey(e_->current()->id);
  const std::string keys[] = {keyCurrentNode, keySeq, keyCount, keyVersion, length};
  for (const std::string& key : keys) {
    SCOPED_TRACE(&key - keys);
    Status s = restartWith([&](FaultyDB& f) { f.getFails = [key](std::string_view k) { return k == key; }; });
    EXPECT_EQ(biz(s), sys::ERR_UNDEFINED) << s.ToString();
  }
  EXPECT_TRUE(restartWith([](FaultyDB& f) { f.failLastKey = true; }));
  ASSERT_FALSE(restartWith([](FaultyDB&) {}));
  EXPECT_EQ(e_->current()->Node, current);  // nothing was replaced meanwhile
  EXPECT_EQ(e_->count(), 1);
  EXPECT_EQ(get("a"), "one");

  // The version record of a fresh store must be written.
  kivtest::TempDir fresh;
  auto db = New(stortest::storeConfig(GetParam(), fresh.str()));
  ASSERT_FALSE(db.status);
  auto f = std::make_shared<FaultyDB>(db.value);
  f->putFails = [](std::string_view k) { return k == keyVersion; };
  EngineConfig cfg = cfg_;
  cfg.fileDir = fresh / "kivfile";
  fileEg e(f, cfg);
  EXPECT_EQ(biz(e.start()), sys::ERR_UNDEFINED);
  e.close();
}

TEST_P(Faults, AFailedSwitchKeepsTheOldFile) {
  const std::string first = e_->current()->Node;
  const int64_t h = static_cast<int64_t>(e_->headerLen());
  ASSERT_FALSE(e_->append("big", std::string(static_cast<size_t>(kFileSize - h - 10), 'x'), 0).status);
  e_->waitPreparing();
  faulty_->failCurrentNode = true;
  EXPECT_EQ(biz(e_->append("next", std::string(100, 'y'), 0).status), sys::ERR_CREATEFILE);
  EXPECT_EQ(e_->current()->Node, first);
  EXPECT_EQ(db_->Get(keyCurrentNode).value, first);
  EXPECT_EQ(get("big").size(), static_cast<size_t>(kFileSize - h - 10));

  faulty_->failCurrentNode = false;
  ASSERT_FALSE(e_->append("next", std::string(100, 'y'), 0).status);
  EXPECT_NE(e_->current()->Node, first);
  EXPECT_EQ(db_->Get(keyCurrentNode).value, e_->current()->Node);
}

TEST_P(Faults, AFullDiskFailsTheSwitchAndKeepsTheOldFile) {
  const std::string first = e_->current()->Node;
  const int64_t h = static_cast<int64_t>(e_->headerLen());
  // No data file can be made: neither prepared ahead nor at the switch.
  steps_.set([](std::string_view what, std::string_view) {
    return what == "newMapped" ? Status::FromErrno("allocate", ENOSPC) : Status();
  });
  ASSERT_FALSE(e_->append("big", std::string(static_cast<size_t>(kFileSize - h - 10), 'x'), 0).status);
  e_->waitPreparing();
  EXPECT_EQ(e_->prepared(), nullptr);
  EXPECT_EQ(biz(e_->append("next", std::string(100, 'y'), 0).status), sys::ERR_CREATEFILE);
  EXPECT_EQ(e_->current()->Node, first);
  EXPECT_TRUE(e_->getData("next").status.IsNotFound());
  steps_.set(nullptr);
  ASSERT_FALSE(e_->append("next", std::string(100, 'y'), 0).status);
  EXPECT_NE(e_->current()->Node, first);
  EXPECT_EQ(get("next"), std::string(100, 'y'));
}

TEST_P(Faults, AFailedSyncFailsTheAppendAndStoresNothing) {
  cfg_.sync = true;
  reopen();
  append("a", "one");
  const auto before = dump();
  steps_.set([](std::string_view what, std::string_view) {
    return what == "syncMapped" ? Status::FromErrno("msync", EIO) : Status();
  });
  EXPECT_EQ(biz(e_->append("b", "two", 0).status), sys::ERR_UNDEFINED);
  EXPECT_EQ(biz(e_->append("a", "three", 0).status), sys::ERR_UNDEFINED);
  steps_.set(nullptr);
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(e_->getData("b").status.IsNotFound());
  EXPECT_EQ(get("a"), "one");
  append("b", "two");
  EXPECT_EQ(get("b"), "two");
  // A sync that fails at close is reported.
  steps_.set([](std::string_view what, std::string_view) {
    return what == "syncMapped" ? Status::FromErrno("msync", EIO) : Status();
  });
  EXPECT_TRUE(e_->close());
  steps_.set(nullptr);
  CloseStores();
  open();
  EXPECT_EQ(get("b"), "two");
}

// A zeroed page inside a stored body (its header intact) is never served as
// bytes, whatever the compression type, and never taken for stored content.
TEST_P(Faults, TornPageIsNeverServedForAnyCompressionType) {
  cfg_.fileSize = 4 << 20;
  reopen();
  std::mt19937 rng(7);
  for (int32_t type : {0, 1, 2, 3, 7, 11, 12}) {
    SCOPED_TRACE(type);
    std::string data(100000, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    const std::string path = std::string("t").append(std::to_string(type));
    append(path, data, type);
    stub::KivFileBean b = bean(data);
    const int64_t body = b.offset() + static_cast<int64_t>(e_->headerLen());
    const int64_t page = (body + 8192 + 4095) / 4096 * 4096;
    ASSERT_LE(page + 4096, body + b.size());
    std::string saved(4096, '\0');
    {
      int fd = ::open((cfg_.fileDir + "/" + b.storenode()).c_str(), O_RDONLY);
      ASSERT_EQ(::pread(fd, saved.data(), saved.size(), page), 4096);
      ::close(fd);
    }
    patchFile(b.storenode(), page, std::string(4096, '\0'));
    reopen();
    auto got = e_->getData(path);
    EXPECT_EQ(got.status.code(), Status::Code::kCorruption) << got.status.ToString();
    EXPECT_TRUE(got.value.empty());
    // The same bytes stored again are not taken for the damaged record.
    EXPECT_EQ(biz(e_->append(path + "-again", data, type).status), sys::ERR_UNDEFINED);
    EXPECT_EQ(bean(data).refercount(), 1);
    std::vector<stub::SnapshotFile> units;
    EXPECT_EQ(biz(exportFile(*e_, 1, 100, nullptr, [&](const stub::SnapshotFile& f, std::string_view) {
                units.push_back(f);
                return true;
              })),
              sys::ERR_UNDEFINED);
    for (const auto& u : units) EXPECT_NE(u.path(), path);
    patchFile(b.storenode(), page, saved);  // mended, it reads back
    EXPECT_EQ(get(path), data);
  }
}

TEST_P(Faults, CloseWaitsForOperationsInFlight) {
  append("a", "1");
  std::promise<void> go;
  faulty_->release = go.get_future().share();
  auto stalled = faulty_->stalled.get_future();
  faulty_->stallGet = true;
  auto op = std::async(std::launch::async, [&] { return e_->append("b", "2", 0).status; });
  stalled.wait();  // the append is inside the store
  auto closing = std::async(std::launch::async, [&] { return e_->close(); });
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(biz(e_->append("c", "3", 0).status), sys::ERR_STOPSERVICE);  // refused once the stop began
  go.set_value();
  EXPECT_FALSE(op.get());  // the one in flight finishes normally
  EXPECT_FALSE(closing.get());
}

INSTANTIATE_TEST_SUITE_P(Backends, Faults, ::testing::Values("leveldb", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace stor
