// The storage service behind the hook slots: closed before Serve and after Close,
// serving in between, with the configured metadata store.
#include "stor/service.h"

#include <gtest/gtest.h>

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
  void TearDown() override { closeStore(); }

  kivtest::TempDir dir_;
  servie service_;
};

TEST_F(Service, HooksAnswerStoppedOutsideServeAndClose) {
  EXPECT_EQ(sys::AppendData("a", "1", 0).err, sys::ERR_STOPSERVICE);
  EXPECT_TRUE(sys::GetData("a").empty());

  ASSERT_FALSE(service_.Serve());
  ASSERT_NE(Running(), nullptr);
  auto r = sys::AppendData("a", "hello", 1);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.value, 1);
  EXPECT_EQ(sys::GetData("a").view(), "hello");
  EXPECT_TRUE(sys::Has("a"));
  EXPECT_EQ(sys::Count(), 1);
  EXPECT_EQ(sys::Seq(), 1);
  EXPECT_EQ(sys::Modify("a", "b"), nullptr);
  EXPECT_EQ(sys::FindLike("")[0].Path, "b");
  EXPECT_EQ(sys::FindLimit(1, 1).size(), 1u);
  const std::string node = Running()->current()->Node;
  EXPECT_FALSE(sys::IsEmptyBigFile(dir_.str() + "/kivfile/" + node));
  EXPECT_EQ(sys::DefragAndCover(node), sys::ERR_DEFRAG_FORBID);
  EXPECT_EQ(sys::FragAnalysis(node).err, sys::ERR_DEFRAG_FORBID);

  EXPECT_FALSE(service_.Close());
  EXPECT_EQ(Running(), nullptr);
  EXPECT_EQ(sys::AppendData("c", "1", 0).err, sys::ERR_STOPSERVICE);
  EXPECT_EQ(sys::DelData("b"), sys::ERR_STOPSERVICE);
  EXPECT_TRUE(sys::GetData("b").empty());
  EXPECT_EQ(sys::DefragAndCover(node), sys::ERR_STOPSERVICE);
  EXPECT_EQ(sys::FragAnalysis(node).err, sys::ERR_STOPSERVICE);

  ASSERT_FALSE(service_.Serve());  // a second start finds everything again
  EXPECT_EQ(sys::GetData("b").view(), "hello");
  EXPECT_EQ(sys::DelData("b"), nullptr);
  EXPECT_EQ(sys::Count(), 0);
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
  EXPECT_EQ(sys::ExportFile(1, 5, [&](const stub::SnapshotFile& f) {
    data = f.data();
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
  EXPECT_EQ(sys::GetData("b").view(), "world");
  for (const auto& b : beans) EXPECT_FALSE(sys::ImportData(b, false));
  EXPECT_EQ(sys::Count(), 2);

  ASSERT_FALSE(service_.Close());
  EXPECT_TRUE(sys::ExportData([](const stub::SnapshotBean&) { return true; }));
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

}  // namespace
}  // namespace stor
