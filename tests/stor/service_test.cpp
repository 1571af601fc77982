// The storage service behind the hook slots: closed before Serve and after Close,
// serving in between with the configured metadata store, statuses translated to
// the business error table, and reads during a start that wait for the store
// rather than answer "not stored".
#include "stor/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "common/tempdir.h"
#include "stor/keys.h"
#include "stub/records.h"
#include "sys/conf.h"
#include "sys/hooks.h"

namespace stor {
namespace {

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::SetDefaults();
    sys::DataDir = dir_.str();
    sys::FileSize = 1 << 20;
    Register();
  }
  void TearDown() override {
    if (starter_.joinable()) starter_.join();
    closeStore();
    SetStoreOpenerForTest(nullptr);
  }

  // Starts the service on a task of its own, its store opening `delay` late;
  // returns once the store begins to open. `started_` is set when Serve returns.
  void startInBackground(std::chrono::milliseconds delay) {
    auto opening = std::make_shared<std::promise<void>>();
    auto opened = opening->get_future();
    SetStoreOpenerForTest([opening, delay] {
      opening->set_value();
      std::this_thread::sleep_for(delay);
      return NewWithDefaults(sys::Conf.DBType);
    });
    starter_ = std::thread([this] {
      EXPECT_FALSE(service_.Serve());
      started_ = true;
    });
    opened.wait();
  }

  static std::string content(int i) {
    std::string s = "file " + std::to_string(i) + " ";
    while (s.size() < 700) s += static_cast<char>('a' + (s.size() * 7 + static_cast<size_t>(i)) % 26);
    return s;
  }
  static std::string pathOf(int i) { return "f/" + std::to_string(i); }

  kivtest::TempDir dir_;
  servie service_;
  std::thread starter_;
  std::atomic<bool> started_{false};
};

TEST_F(Service, HooksAnswerStoppedOutsideServeAndClose) {
  EXPECT_EQ(sys::AppendData("a", "1", 0).err, sys::ERR_STOPSERVICE);
  EXPECT_EQ(sys::GetData("a").err, sys::ERR_STOPSERVICE);

  ASSERT_FALSE(service_.Serve());
  ASSERT_NE(Running(), nullptr);
  auto r = sys::AppendData("a", "hello", 1);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(sys::GetData("a").value.view(), "hello");
  EXPECT_TRUE(sys::Has("a").value);
  // A path that is not stored: empty, and no error.
  auto missing = sys::GetData("nope");
  EXPECT_EQ(missing.err, nullptr);
  EXPECT_TRUE(missing.value.empty());
  auto hasNot = sys::Has("nope");
  EXPECT_EQ(hasNot.err, nullptr);
  EXPECT_FALSE(hasNot.value);
  EXPECT_EQ(sys::Count(), 1);
  EXPECT_EQ(sys::Seq(), 1);
  EXPECT_EQ(sys::Modify("a", "b"), nullptr);
  EXPECT_EQ(sys::Modify("b", "b"), sys::ERR_PARAMS);
  EXPECT_EQ(sys::DelData("a"), sys::ERR_NOTEXIST);
  EXPECT_EQ(sys::FindLike("").value[0].Path, "b");
  EXPECT_EQ(sys::FindLimit(1, 1).value.size(), 1u);
  const std::string node = Running()->current()->Node;
  EXPECT_FALSE(sys::IsEmptyBigFile(dir_.str() + "/kivfile/" + node));
  EXPECT_EQ(sys::DefragAndCover(node), sys::ERR_DEFRAG_FORBID);
  EXPECT_EQ(sys::FragAnalysis(node).err, sys::ERR_DEFRAG_FORBID);

  EXPECT_FALSE(service_.Close());
  EXPECT_EQ(Running(), nullptr);
  EXPECT_EQ(sys::AppendData("c", "1", 0).err, sys::ERR_STOPSERVICE);
  EXPECT_EQ(sys::DelData("b"), sys::ERR_STOPSERVICE);
  EXPECT_EQ(sys::GetData("b").err, sys::ERR_STOPSERVICE);
  EXPECT_EQ(sys::Has("b").err, sys::ERR_STOPSERVICE);
  EXPECT_EQ(sys::FindLike("").err, sys::ERR_STOPSERVICE);
  EXPECT_EQ(sys::DefragAndCover(node), sys::ERR_STOPSERVICE);
  EXPECT_EQ(sys::FragAnalysis(node).err, sys::ERR_STOPSERVICE);

  ASSERT_FALSE(service_.Serve());  // a second start finds everything again
  EXPECT_EQ(sys::GetData("b").value.view(), "hello");
  EXPECT_EQ(sys::DelData("b"), nullptr);
  EXPECT_EQ(sys::Count(), 0);
}

TEST_F(Service, EveryStatusHasItsBusinessError) {
  using C = Status::Code;
  const std::pair<C, sys::ERROR> table[] = {
      {C::kOk, nullptr},
      {C::kNotFound, sys::ERR_NOTEXIST},
      {C::kExists, sys::ERR_EXIST},
      {C::kTargetExists, sys::ERR_NEWPATHEXIST},
      {C::kInvalidArgument, sys::ERR_PARAMS},
      {C::kTooLarge, sys::ERR_OVERSIZE},
      {C::kBusy, sys::ERR_DEFRAG_FORBID},
      {C::kStopped, sys::ERR_STOPSERVICE},
      {C::kNoRoom, sys::ERR_APPEND},
      {C::kNoDataFile, sys::ERR_CREATEFILE},
      {C::kAborted, sys::ERR_UNDEFINED},
      {C::kConflict, sys::ERR_UNDEFINED},
      {C::kCorruption, sys::ERR_UNDEFINED},
      {C::kMissing, sys::ERR_UNDEFINED},
      {C::kIOError, sys::ERR_UNDEFINED},
  };
  for (const auto& [code, err] : table) EXPECT_EQ(BusinessError(Status(code, "x")), err) << Status(code, "x").ToString();
}

TEST_F(Service, ExportAndImportSlots) {
  ASSERT_FALSE(service_.Serve());
  ASSERT_EQ(sys::AppendData("a", "hello", 0).err, nullptr);
  std::vector<stub::SnapshotBean> beans;
  EXPECT_FALSE(sys::ExportData([&](const stub::SnapshotBean& b) {
    beans.push_back(b);
    return true;
  }));
  EXPECT_FALSE(beans.empty());
  int units = 0;
  EXPECT_EQ(sys::ExportByIncr(1, 5, [&](const stub::SnapshotBeans&) { return ++units > 0; }), nullptr);
  std::string data;
  EXPECT_EQ(sys::ExportFile(1, 5, nullptr, [&](const stub::SnapshotFile&, std::string_view d) {
    data = d;
    return true;
  }),
            nullptr);
  EXPECT_EQ(data, "hello");
  const std::vector<std::string> paths = {"a"};
  EXPECT_EQ(sys::ExportByPaths(paths, [&](const stub::SnapshotBeans&) { return ++units > 0; }), nullptr);
  EXPECT_EQ(units, 2);
  stub::SnapshotFile f;
  f.set_path("b");
  f.set_data("world");
  EXPECT_EQ(sys::ImportFile(f), nullptr);
  EXPECT_EQ(sys::GetData("b").value.view(), "world");
  for (const auto& b : beans) EXPECT_FALSE(sys::ImportData(b, false));
  EXPECT_EQ(sys::Count(), 2);
  EXPECT_EQ(sys::ImportData(stub::SnapshotBean(), false).Text(), sys::ERR_PARAMS->Error().Text());

  ASSERT_FALSE(service_.Close());
  EXPECT_EQ(sys::ExportData([](const stub::SnapshotBean&) { return true; }).Text(),
            sys::ERR_STOPSERVICE->Error().Text());
  EXPECT_EQ(sys::ExportByIncr(1, 5, [](const stub::SnapshotBeans&) { return true; }), sys::ERR_STOPSERVICE);
  EXPECT_EQ(sys::ImportFile(f), sys::ERR_STOPSERVICE);
  EXPECT_TRUE(sys::ImportData(beans[0], true));
}

TEST_F(Service, OpensTheConfiguredStore) {
  sys::Conf.DBType = 2;
  ASSERT_FALSE(service_.Serve());
  EXPECT_TRUE(std::filesystem::exists(dir_.str() + "/kivdb/kiv.db"));
  EXPECT_EQ(Running()->store().Get(keyVersion).value, "1.0.8");
}

TEST_F(Service, StoreThatCannotOpenEndsTheProcess) {
  sys::Conf.DBConfig = sys::DBConfig{.Type = "bogus", .Path = dir_.str() + "/x", .LevelDB = {}, .SQLite = {}};
  EXPECT_EXIT(service_.Serve(), ::testing::ExitedWithCode(1), "");
}

// The network services open about half a second after the storage service
// starts: calls that come while the metadata store is still opening wait for
// it, and a stored file never reads as "not stored".
TEST_F(Service, CallsDuringAStartWaitForTheStoreAndServeEveryFile) {
  constexpr int kFiles = 50;
  ASSERT_FALSE(service_.Serve());
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(sys::AppendData(pathOf(i), content(i), i % 3).err, nullptr);
  ASSERT_FALSE(service_.Close());

  startInBackground(std::chrono::seconds(2));  // a slow disk
  // These calls come while the store is still opening.
  for (int i = 0; i < kFiles; ++i) {
    auto r = sys::GetData(pathOf(i));
    EXPECT_EQ(r.err, nullptr) << pathOf(i);
    EXPECT_EQ(r.value.view(), content(i)) << pathOf(i);
  }
  EXPECT_TRUE(sys::Has(pathOf(0)).value);
  EXPECT_EQ(sys::AppendData("new", "bytes", 0).err, nullptr);  // a write waits too
  starter_.join();
  EXPECT_EQ(sys::GetData("new").value.view(), "bytes");
  EXPECT_EQ(sys::Count(), kFiles + 1);
}

// A start that compacts a leftover data file serves every stored file while
// it compacts, and never answers one as "not stored".
TEST_F(Service, ReadsDuringALeftoverCompactionServeEveryFile) {
  constexpr int kFiles = 1200;
  sys::FileSize = 16 << 20;
  ASSERT_FALSE(service_.Serve());
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(sys::AppendData(pathOf(i), content(i), 0).err, nullptr);
  for (int i = 0; i < kFiles; i += 2) ASSERT_EQ(sys::DelData(pathOf(i)), nullptr);
  const std::string x = Running()->current()->Node;
  ASSERT_FALSE(Running()->next(x));
  ASSERT_FALSE(service_.Close());
  // A compaction of x was interrupted right after making its copy.
  std::ofstream(dir_.str() + "/kivfile/" + x + "_77").put('\0');

  startInBackground(std::chrono::milliseconds(0));
  int reads = 0, absent = 0, failed = 0, wrong = 0;
  do {
    for (int i = 1; i < kFiles; i += 2) {
      auto r = sys::GetData(pathOf(i));
      ++reads;
      if (r.err) ++failed;
      else if (r.value.empty()) ++absent;
      else if (r.value.view() != content(i)) ++wrong;
    }
  } while (!started_);
  starter_.join();
  EXPECT_EQ(absent, 0) << reads << " reads";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.str() + "/kivfile/" + x + "_77"));
  EXPECT_EQ(sys::FragAnalysis(x).value.RmSize, 0);  // compacted
  for (int i = 1; i < kFiles; i += 2) EXPECT_EQ(sys::GetData(pathOf(i)).value.view(), content(i));
}

}  // namespace
}  // namespace stor
