// The key store's zlib helpers: a damaged tail is tolerated, a bad header is not.
#include "pelkit/util/zlib.h"

#include <gtest/gtest.h>

namespace pelkit::util {
namespace {

TEST(UtilZlib, RoundTripsAKeyStoreSizedRecord) {
  std::string record;
  for (int i = 0; i < 40; ++i) record += "admin" + std::to_string(i) + ":21232F297A57A5A7;";
  auto packed = Zlib(record);
  ASSERT_FALSE(packed.err);
  EXPECT_LT(packed.value.size(), record.size());
  auto back = UnZlib(packed.value, 1 << 20);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value, record);
}

TEST(UtilZlib, TailDamageKeepsWhatWasInflated) {
  const std::string text(500, 'k');
  const std::string packed = Zlib(text).value;
  auto cut = UnZlib(packed.substr(0, packed.size() - 4), 1 << 20);
  EXPECT_FALSE(cut.err);
  EXPECT_EQ(cut.value, text);
  EXPECT_TRUE(UnZlib("\x01\x02" + packed.substr(2), 1 << 20).err);
  EXPECT_TRUE(UnZlib("", 1 << 20).err);
}

}  // namespace
}  // namespace pelkit::util
