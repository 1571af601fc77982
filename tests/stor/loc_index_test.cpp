// The read path's index: locations kept exactly, the ones that cannot be kept
// refused, and keys taken from fingerprints.
#include <gtest/gtest.h>

#include <string>

#include "stor/loc_index.h"

namespace stor {
namespace {

TEST(LocIndex, KeysAreTheFirstEightBytesOfAFingerprint) {
  EXPECT_EQ(LocIndex::Key(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)), 0x0102030405060708u);
  EXPECT_EQ(LocIndex::Key(std::string("\xff\x00\x00\x00\x00\x00\x00\x01\x99\x98", 10)), 0xff00000000000001u);
  EXPECT_EQ(LocIndex::Key("short"), 0u);
}

TEST(LocIndex, LocationsRoundTripOrAreNotIndexed) {
  struct {
    LocIndex::Loc loc;
    bool kept;
  } cases[] = {
      {{-5, 0, 1}, true},                        // a negative (unsigned) file id
      {{7, (int64_t{1} << 40) - 1, -128}, true},  // the largest offset, the smallest type
      {{7, 12, 127}, true},
      {{7, int64_t{1} << 40, 0}, false},  // offset too large
      {{7, -1, 0}, false},
      {{7, 0, 128}, false},  // type outside a byte
      {{7, 0, -129}, false},
      {{0, 0, 0}, false},  // no file
  };
  LocIndex idx(1 << 20);
  uint64_t key = 1;
  for (const auto& c : cases) {
    idx.PutContent(key, LocIndex::Loc{9, 1, 1});  // an earlier location
    idx.PutContent(key, c.loc);
    LocIndex::Loc got;
    ASSERT_EQ(idx.GetContent(key, &got), c.kept) << c.loc.offset;
    if (c.kept) {
      EXPECT_EQ(got.file, c.loc.file);
      EXPECT_EQ(got.offset, c.loc.offset);
      EXPECT_EQ(got.compressType, c.loc.compressType);
    }
    ++key;
  }
}

TEST(LocIndex, FilesGetSlotsOfTheirOwnAndPathsMapToContents) {
  LocIndex idx(1 << 20);
  for (int64_t f = 1; f <= 100; ++f) idx.PutContent(static_cast<uint64_t>(f), LocIndex::Loc{f * 1000003, f, 0});
  for (int64_t f = 100; f >= 1; --f) {
    LocIndex::Loc got;
    ASSERT_TRUE(idx.GetContent(static_cast<uint64_t>(f), &got));
    EXPECT_EQ(got.file, f * 1000003);
    EXPECT_EQ(got.offset, f);
  }
  idx.PutPath(42, 0xABCDEF);
  uint64_t c = 0;
  ASSERT_TRUE(idx.GetPath(42, &c));
  EXPECT_EQ(c, 0xABCDEFu);
  LocIndex::Token miss;
  EXPECT_FALSE(idx.GetPath(43, &c, &miss));
  EXPECT_TRUE(idx.FillPath(43, 7, miss));
  idx.ErasePath(42);
  EXPECT_FALSE(idx.GetPath(42, &c));
}

}  // namespace
}  // namespace stor
