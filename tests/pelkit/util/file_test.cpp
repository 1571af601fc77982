// Whole-file reading, the existence test and the directory sync.
#include "pelkit/util/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/tempdir.h"

namespace pelkit::util {
namespace {

// Write joins the names as strings and writes in binary mode, so the bytes reach the file
// unchanged.
class FileTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // tmp_ comes before dir_, so it is built first and dir_ can copy its path.
  kivtest::TempDir tmp_{"file_test"};
  const std::string dir_ = tmp_.str();
};

TEST_F(FileTest, ReadsWholeContent) {
  // 70,000 bytes of i % 251 include '\0' bytes and go past 64 KiB.
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  auto got = ReadFile(Write("big", big));
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value, big);

  auto empty = ReadFile(Write("empty", ""));
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.empty());
}

TEST_F(FileTest, ReportsWhatCannotBeRead) {
  auto missing = ReadFile(dir_ + "/missing");
  EXPECT_TRUE(missing.err);
  // The error text names the missing path, and on failure the value is empty.
  EXPECT_NE(missing.err.Text().find("missing"), std::string::npos);
  EXPECT_TRUE(missing.value.empty());

  auto directory = ReadFile(dir_);
  EXPECT_TRUE(directory.err);
  EXPECT_TRUE(directory.value.empty());
}

TEST_F(FileTest, ExistenceTest) {
  EXPECT_TRUE(IsFileExist(Write("x", "1")));
  // Existence holds for directories as well as files; an empty path does not exist.
  EXPECT_TRUE(IsFileExist(dir_));
  EXPECT_FALSE(IsFileExist(dir_ + "/nope"));
  EXPECT_FALSE(IsFileExist(""));
}

TEST_F(FileTest, SyncDirNamesTheDirectoryItCannotSync) {
  // A false Error means success; a missing directory's error text names its path.
  EXPECT_FALSE(SyncDir(dir_));
  thrift::Error missing = SyncDir(dir_ + "/gone");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Text().find(dir_ + "/gone"), std::string::npos) << missing.Text();
  // A regular file is refused because it is not a directory.
  EXPECT_TRUE(SyncDir(Write("plain", "x"))) << "a file is not a directory";
}

}  // namespace
}  // namespace pelkit::util
