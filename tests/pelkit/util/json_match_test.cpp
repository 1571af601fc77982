// JSON encode and decode of records, and the regular-expression test.
#include <gtest/gtest.h>

#include "pelkit/util/json.h"
#include "pelkit/util/match.h"

namespace pelkit::util {
namespace {

struct Point {
  std::string name;
  int64_t x = 0;
};
// nlohmann finds to_json and from_json by argument-dependent lookup, because they sit in Point's
// namespace.
void to_json(nlohmann::json& j, const Point& p) { j = {{"name", p.name}, {"x", p.x}}; }
void from_json(const nlohmann::json& j, Point& p) {
  // at() throws on a missing key, which is why input without "name" fails to decode.
  j.at("name").get_to(p.name);
  j.at("x").get_to(p.x);
}

TEST(Json, RoundTripsARecord) {
  auto text = JsonEncode(Point{"p", -3});
  ASSERT_FALSE(text.err);
  EXPECT_EQ(text.value, R"({"name":"p","x":-3})");
  auto back = JsonDecode<Point>(text.value);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value.name, "p");
  EXPECT_EQ(back.value.x, -3);
}

TEST(Json, ReportsBadInput) {
  EXPECT_TRUE(JsonDecode<Point>("{\"name\":").err);
  EXPECT_TRUE(JsonDecode<Point>(R"({"name":"p","x":"three"})").err);
  EXPECT_TRUE(JsonDecode<Point>(R"({"x":1})").err);
  // Invalid UTF-8 does not fail the encoder; it is replaced.
  auto text = JsonEncode(Point{"a\xff", 0});
  ASSERT_FALSE(text.err);
  // The 0xFF byte comes out as EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(text.value, "{\"name\":\"a\xEF\xBF\xBD\",\"x\":0}");
}

TEST(MatchString, MatchesAnywhereAndRefusesBadPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  };
  // A match may occur anywhere unless anchored, and the empty pattern matches everything. Patterns
  // that fail to compile, such as "(" or a{2,1} with min above max, answer false.
  const Case cases[] = {
      {"b.d", "abcde", true},
      {"^abc$", "xabc", false},
      {"^[0-9]{4,5}$", "6146", true},
      {"", "anything", true},
      {"(", "(", false},  // does not compile
      {"a{2,1}", "aa", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchString(c.pattern, c.text), c.want) << c.pattern;
}

}  // namespace
}  // namespace pelkit::util
