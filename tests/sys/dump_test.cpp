// Dump files: what a written dump reads back as, and what reading leaves behind.
#include "sys/dump.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "common/tempdir.h"

namespace {

using sys::dump::Reader;
using sys::dump::Writer;

TEST(DumpFile, RecordsReadBackAndReadingLeavesThePermissionBitsAlone) {
  kivtest::TempDir tmp("dump");
  const std::string path = tmp / "meta";
  // exists starts true, so reading false shows Create set it for a file that was not there.
  bool exists = true;
  auto created = Writer::Create(path, sys::dump::kMeta, exists);
  ASSERT_FALSE(created.err) << created.err.Text();
  EXPECT_FALSE(exists);
  Writer& w = created.value;
  // Writer calls return an error that is false on success. The header written with false reads
  // back as compression 0 below.
  EXPECT_FALSE(w.Header(false));
  EXPECT_FALSE(w.Record("first"));
  EXPECT_FALSE(w.Record(std::string(300, 's')));
  EXPECT_FALSE(w.Close());

  // The bits are set to a known value before Open, so any change made by opening would show in the
  // stat below.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto opened = Reader::Open(path);
  ASSERT_FALSE(opened.err) << opened.err.Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "opening a dump to import it changed its permission bits";

  Reader& r = opened.value;
  // compression starts at 9, so reading 0 shows Header wrote it.
  uint8_t kind = 0, compression = 9;
  ASSERT_TRUE(r.Header(kind, compression));
  EXPECT_EQ(kind, sys::dump::kMeta);
  EXPECT_EQ(compression, 0);
  std::string rec;
  thrift::Error err;
  ASSERT_TRUE(r.Next(kind, sys::dump::kMaxMetaRecord, rec, err)) << err.Text();
  EXPECT_EQ(rec, "first");
  ASSERT_TRUE(r.Next(kind, sys::dump::kMaxMetaRecord, rec, err)) << err.Text();
  EXPECT_EQ(rec, std::string(300, 's'));
  // After the last record, Next returns false with no error set, which is how a clean end differs
  // from a failed read.
  EXPECT_FALSE(r.Next(kind, sys::dump::kMaxMetaRecord, rec, err));
  EXPECT_FALSE(err) << err.Text();
}

TEST(DumpFile, AMissingFileIsAnErrorThatNamesIt) {
  kivtest::TempDir tmp("dump");
  const std::string path = tmp / "none";
  auto opened = Reader::Open(path);
  ASSERT_TRUE(opened.err);
  // The error text must contain the path it failed to open.
  EXPECT_NE(opened.err.Text().find(path), std::string::npos) << opened.err.Text();
}

}  // namespace
