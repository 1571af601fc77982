// Base58 of 64-bit integers: known texts, round trips and refused characters.
#include "pelkit/base58/base58.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

namespace pelkit::base58 {
namespace {

// Digit 0 is '1' and digit 1 is '2', so 58 = 1·58 + 0 encodes as "21"; zero has no digits and
// encodes as the empty text.
TEST(Base58, KnownTexts) {
  struct Case {
    int64_t v;
    const char* text;
  };
  const Case cases[] = {{0, ""}, {1, "2"}, {57, "z"}, {58, "21"}, {-1, "jpXCZedGfVQ"}};
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeForInt64(c.v), c.text);
    EXPECT_EQ(DecodeForInt64(c.text), std::optional<int64_t>(c.v)) << c.text;
  }
}

// The fixed seed gives the same 2000 random values on every run, and the listed values add both
// extremes and a negative number.
TEST(Base58, RoundTripsEveryValue) {
  std::mt19937_64 rng(7);
  std::vector<int64_t> values = {INT64_MIN, INT64_MAX, -58, 58 * 58, 1};
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<int64_t>(rng()));
  for (int64_t v : values) {
    const std::string text = EncodeForInt64(v);
    EXPECT_LE(text.size(), 11u);
    EXPECT_NE(text.front(), '1') << "no leading zero digit";
    EXPECT_EQ(DecodeForInt64(text), std::optional<int64_t>(v)) << text;
  }
}

TEST(Base58, DecodeEdges) {
  // Decoding accepts leading zero digits, even though encoding never writes them.
  EXPECT_EQ(DecodeForInt64("11"), std::optional<int64_t>(0));
  EXPECT_EQ(DecodeForInt64(""), std::optional<int64_t>(0));
  for (const char* bad : {"0", "O", "I", "l", "2 ", "a-b", "\xff"}) {
    EXPECT_EQ(DecodeForInt64(bad), std::nullopt) << bad;
  }
  // Past 64 bits the value wraps instead of failing.
  EXPECT_TRUE(DecodeForInt64("zzzzzzzzzzzzzzzzzzzz").has_value());
}

}  // namespace
}  // namespace pelkit::base58
