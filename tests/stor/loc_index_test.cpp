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
      {{.file = -5, .offset = 0, .compressType = 1}, true},  // a negative (unsigned) file id
      {{.file = 7, .offset = (int64_t{1} << 40) - 1, .compressType = -128}, true},  // the largest offset, smallest type
      {{.file = 7, .offset = 12, .compressType = 127}, true},
      {{.file = 7, .offset = int64_t{1} << 40}, false},  // offset too large
      {{.file = 7, .offset = -1}, false},
      {{.file = 7, .offset = 0, .compressType = 128}, false},  // type outside a byte
      {{.file = 7, .offset = 0, .compressType = -129}, false},
      {{.file = 0}, false},  // no file
  };
  LocIndex idx(1 << 20);
  uint64_t key = 1;
  for (const auto& c : cases) {
    idx.PutContent(key, LocIndex::Loc{.file = 9, .offset = 1, .compressType = 1});  // an earlier location
    idx.PutContent(key, c.loc);
    LocIndex::Loc got;
    ASSERT_EQ(idx.GetContent(key, &got), c.kept) << c.loc.offset;
    if (c.kept) {
      EXPECT_EQ(got.file, c.loc.file);
      EXPECT_EQ(got.offset, c.loc.offset);
      EXPECT_EQ(got.compressType, c.loc.compressType);
      EXPECT_EQ(got.size, -1);  // the record's header has it
    }
    ++key;
  }
}

TEST(LocIndex, FilesGetSlotsOfTheirOwnAndPathsMapToContents) {
  LocIndex idx(1 << 20);
  for (int64_t f = 1; f <= 100; ++f) {
    idx.PutContent(static_cast<uint64_t>(f), LocIndex::Loc{.file = f * 1000003, .offset = f});
  }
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
