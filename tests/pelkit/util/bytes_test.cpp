// Big-endian packing, including short and long inputs.
#include "pelkit/util/bytes.h"

#include <gtest/gtest.h>

#include <climits>

namespace pelkit::util {
namespace {

// Values above 127 become negative chars but keep their bit pattern, so B({0xFF}) is the single
// byte 0xFF.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(Bytes, PacksMostSignificantFirst) {
  EXPECT_EQ(Int64ToBytes(0x0102030405060708), B({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Int32ToBytes(0x01020304), B({1, 2, 3, 4}));
  EXPECT_EQ(Int16ToBytes(0x0102), B({1, 2}));
  EXPECT_EQ(Int64ToBytes(-1), std::string(8, '\xFF'));
  // INT32_MIN packs as 0x80 followed by three zero bytes, so the sign bit leads.
  EXPECT_EQ(Int32ToBytes(INT32_MIN), B({0x80, 0, 0, 0}));
}

TEST(Bytes, ReadsShortAndLongInputs) {
  struct Case {
    std::string in;
    int64_t i64;
    int32_t i32;
    int16_t i16;
  };
  // Input shorter than the width is read as a whole, with no sign extension: {0xFF,0xFF} gives
  // 0xFFFF for 64 and 32 bits but -1 for 16. Longer input uses only the leading bytes: nine bytes
  // give 0x0102030405060708, and empty input gives 0.
  const Case cases[] = {
      {"", 0, 0, 0},
      {B({1}), 1, 1, 1},
      {B({0xFF, 0xFF}), 0xFFFF, 0xFFFF, -1},
      {B({1, 2, 3}), 0x010203, 0x010203, 0x0102},
      {B({0x80, 0, 0, 0}), 0x80000000, INT32_MIN, -32768},
      {B({1, 2, 3, 4, 5, 6, 7, 8, 9}), 0x0102030405060708, 0x01020304, 0x0102},
      {std::string(8, '\xFF'), -1, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BytesToInt64(c.in), c.i64) << c.in.size();
    EXPECT_EQ(BytesToInt32(c.in), c.i32) << c.in.size();
    EXPECT_EQ(BytesToInt16(c.in), c.i16) << c.in.size();
  }
}

TEST(Bytes, RoundTrips) {
  for (int64_t v : {INT64_MIN, int64_t{-2}, int64_t{0}, int64_t{1} << 52, INT64_MAX}) {
    EXPECT_EQ(BytesToInt64(Int64ToBytes(v)), v);
  }
  for (int32_t v : {INT32_MIN, -5, 0, INT32_MAX}) EXPECT_EQ(BytesToInt32(Int32ToBytes(v)), v);
  for (int16_t v : {int16_t{INT16_MIN}, int16_t{-5}, int16_t{INT16_MAX}}) {
    EXPECT_EQ(BytesToInt16(Int16ToBytes(v)), v);
  }
}

}  // namespace
}  // namespace pelkit::util
