// Whole-text signed decimal integers: signs, range and everything refused.
#include "pelkit/util/decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace pelkit::util {
namespace {

TEST(Decimal, WholeTextsOnly) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
    bool overflow;
  };
  // Leading zeros and a single sign are accepted. Whitespace, a second sign, hex, a decimal point
  // and trailing letters are refused without overflow. Values one past either end of int64, and an
  // over-long "+" number, are reported as overflow.
  const Case cases[] = {
      {"0", 0, false},
      {"42", 42, false},
      {"+42", 42, false},
      {"-42", -42, false},
      {"007", 7, false},
      {"9223372036854775807", INT64_MAX, false},
      {"-9223372036854775808", INT64_MIN, false},
      {"9223372036854775808", std::nullopt, true},
      {"-9223372036854775809", std::nullopt, true},
      {"+99999999999999999999", std::nullopt, true},
      {"", std::nullopt, false},
      {"+", std::nullopt, false},
      {"-", std::nullopt, false},
      {"+-1", std::nullopt, false},
      {"++1", std::nullopt, false},
      {"--1", std::nullopt, false},
      {" 1", std::nullopt, false},
      {"1 ", std::nullopt, false},
      {"1\n", std::nullopt, false},
      {"0x10", std::nullopt, false},
      {"1.5", std::nullopt, false},
      {"12a", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The flag starts as the opposite of the expected result, so the check proves ParseInt64
    // writes it on every call.
    bool overflow = !c.overflow;
    EXPECT_EQ(ParseInt64(c.text, &overflow), c.value) << '"' << c.text << '"';
    EXPECT_EQ(overflow, c.overflow) << '"' << c.text << '"';
    // Leaving out the flag pointer must not change the result.
    EXPECT_EQ(ParseInt64(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace pelkit::util
