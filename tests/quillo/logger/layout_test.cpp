// Tests of line layouts: flags, message spacing, printf-style messages,
// templates, per-level options and layout hooks.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>

#include "log_test_util.h"
#include "quillo/logger/caller.h"
#include "quillo/logger/layout.h"
#include "quillo/logger/logger.h"

namespace logger {
namespace {

using testutil::ReadFile;
using testutil::TempDir;

// The bytes one logger writes to its file for `log`.
std::string FileOutput(FORMAT flags, const std::function<void(Logging&)>& log,
                       const std::function<void(Logging&)>& setup = nullptr) {
  // Every call gets its own directory and logger, and the console is off, so the file holds only
  // this call's lines. Flush runs before the read.
  TempDir dir;
  Logging l;
  l.SetConsole(false);
  l.SetFormat(flags);
  if (setup) setup(l);
  EXPECT_FALSE(l.SetRollingFile(dir.str(), "t.log", 1, MB));
  log(l);
  l.Flush();
  return ReadFile(dir / "t.log");
}

// Date and time are matched by shape only, since the clock value varies from run to run.
constexpr const char* kDate = R"(\d{4}/\d{2}/\d{2})";
constexpr const char* kTime = R"(\d{2}:\d{2}:\d{2})";

TEST(LayoutTest, FlagLayouts) {
  struct Case {
    FORMAT flags;
    std::string pattern;
  };
  const std::string d = kDate, t = kTime;
  // 0x06 matches 0x04, so microseconds already bring the time. The level tag has no space after
  // it. 0x40 is raw only when alone. 0x80 adds the function name between file and line.
  const Case cases[] = {
      {0x01, d + "  hello\n"},  // date-only: two spaces
      {0x02, t + " hello\n"},
      {0x04, t + R"(\.\d{6} hello\n)"},
      {0x06, t + R"(\.\d{6} hello\n)"},
      {0x03, d + " " + t + " hello\n"},
      {0x20, R"(\[WARN\]hello\n)"},
      {0x40, "hello\n"},
      {0x41, d + "  hello\n"},  // 0x40 with other flags is not raw
      {0x33, R"(\[WARN\])" + d + " " + t + R"( layout_test\.cpp:\d+ hello\n)"},
      {0x13, d + " " + t + R"( layout_test\.cpp:\d+ hello\n)"},
      {0x08, R"(/\S*/tests/quillo/logger/layout_test\.cpp:\d+ hello\n)"},
      {0x18, R"(layout_test\.cpp:\d+ hello\n)"},  // the short name wins over the full path
      {0x90, R"(layout_test\.cpp:TestBody:\d+ hello\n)"},
      {0x00, "hello\n"},
  };
  for (const Case& c : cases) {
    std::string out = FileOutput(c.flags, [](Logging& l) { l.Warn("hello"); });
    EXPECT_TRUE(RE2::FullMatch(out, c.pattern)) << std::hex << c.flags << ": [" << out << "]";
  }
}

TEST(LayoutTest, SourcePositionIsTheCallSite) {
  int line = 0;
  std::string out = FileOutput(FORMAT_SHORTFILENAME, [&](Logging& l) {
    // The line after this one is the Info call, so the logged line number must be the call site,
    // not a line inside the logger.
    line = __LINE__ + 1;
    l.Info("here");
  });
  EXPECT_EQ(out, "layout_test.cpp:" + std::to_string(line) + " here\n");

  out = FileOutput(FORMAT_RELATIVEFILENAME, [](Logging& l) { l.Info("rel"); });
  // The relative name is the source path taken relative to the current directory.
  std::string rel = std::filesystem::path(__FILE__).lexically_relative(std::filesystem::current_path()).string();
  EXPECT_EQ(out.substr(0, rel.size() + 1), rel + ":") << out;
}

TEST(LayoutTest, MessageSpacing) {
  thrift::Error err("disk full");
  struct Case {
    std::function<void(Logging&)> log;
    std::string plain, raw;
  };
  // Plain mode adds a space only between two operands that are not strings, so ("n=",1) gives
  // "n=1" but (1,2) gives "1 2". FORMAT_NULL spaces every operand. An empty Error and a null char*
  // print <nil>, and %05.1f of 3.14159 gives "003.1".
  const Case cases[] = {
      {[](Logging& l) { l.Info("a", "b"); }, "ab", "a b"},
      {[](Logging& l) { l.Info(1, 2); }, "1 2", "1 2"},
      {[](Logging& l) { l.Info("n=", 1); }, "n=1", "n= 1"},
      {[](Logging& l) { l.Info(1, "x", 2); }, "1x2", "1 x 2"},
      {[](Logging& l) { l.Info(true, 2.5, 'c'); }, "true 2.5 c", "true 2.5 c"},
      {[&](Logging& l) { l.Info("failed:", err); }, "failed:disk full", "failed: disk full"},
      {[&](Logging& l) { l.Info(err, thrift::Error()); }, "disk full <nil>", "disk full <nil>"},
      {[](Logging& l) { l.Info(std::string("s"), std::string_view("v"), static_cast<const char*>(nullptr)); },
       "sv<nil>", "s v <nil>"},
      {[](Logging& l) { l.Infof("%d-%s-%05.1f", 5, "x", 3.14159); }, "5-x-003.1", "5-x-003.1"},
      {[&](Logging& l) { l.Infof("got %s", err); }, "got disk full", "got disk full"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileOutput(0, c.log), c.plain + "\n");
    EXPECT_EQ(FileOutput(FORMAT_NULL, c.log), c.raw + "\n");
  }
}

TEST(LayoutTest, BadPrintfFormatStillWritesALine) {
  std::string out = FileOutput(0, [](Logging& l) { l.Infof("%d", "not a number"); });
  // A mismatched format still writes a line that starts with the format text and then "(bad
  // format:".
  EXPECT_EQ(out.rfind("%d (bad format:", 0), 0u) << out;
}

TEST(LayoutTest, Templates) {
  // The template replaces the flag layout and adds no newline of its own, and {time} expands to
  // the date and time of flags 0x03.
  std::string out = FileOutput(0x03, [](Logging& l) { l.Info("msg"); },
                               [](Logging& l) { l.SetFormatter("{time} {message}"); });
  EXPECT_TRUE(RE2::FullMatch(out, std::string(kDate) + " " + kTime + " msg")) << out;  // no newline

  struct Case {
    std::string tmpl, want;
  };
  // Unknown placeholders stay as written, an unclosed "{mess" is dropped, and other stray braces
  // are kept.
  const Case cases[] = {
      {"{level}|{time}|{file}|{message}", "L|T|F|M"},
      {"{other} {message}", "{other} M"},
      {"{a{level}", "{aL"},
      {"x{mess", "x"},
      {"{}{message}}", "{}M}"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    std::string got;
    // The four values fill {level}, {time}, {file} and {message}, in that order.
    internal::ParseAndFormatLog(got, c.tmpl, "L", "T", "F", "M");
    EXPECT_EQ(got, c.want) << c.tmpl;
  }
}

TEST(LayoutTest, FunctionShortNames) {
  struct Case {
    const char* full;
    const char* want;
  };
  // The return type, scope, parameters and the "[with …]" suffix are stripped, leaving the bare
  // name.
  const Case cases[] = {
      {"void a::b::C::m(int)", "m"},
      {"void a::b::C::m(X) [with X = int]", "m"},
      {"std::map<int, std::string> ns::Load(const std::string&)", "Load"},
      {"ns::Box<std::pair<int, int> >::Get() const", "Get"},
      {"int main()", "main"},
      {"main", "main"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::ShortFuncName(c.full), c.want) << c.full;
}

TEST(LayoutTest, EmptySourcePartKeepsItsSpace) {
  std::string line;
  internal::LocalTime t{2024, 5, 6, 7, 8, 9, 42};
  // With flags 0x13 and no source position, the separator stays, so the date and time are followed
  // by two spaces. In 0x27, microsecond 42 prints as .000042.
  internal::FormatMsg(line, 0x13, {}, INFO, "m", {}, nullptr, t);
  EXPECT_EQ(line, "2024/05/06 07:08:09  m\n");
  line.clear();
  internal::FormatMsg(line, 0x27, {}, FATAL, "m", {}, nullptr, t);
  EXPECT_EQ(line, "[FATAL]2024/05/06 07:08:09.000042 m\n");
}

TEST(LayoutTest, LevelOptionsReplaceFlagsAndTemplate) {
  std::string out = FileOutput(
      0x01,
      [](Logging& l) {
        l.Error("bad");
        l.Warn("careful");
        l.Info("plain");
      },
      [](Logging& l) {
        // An empty template means ERROR uses only its own flags, while WARN's template wraps its
        // line. INFO keeps the logger's 0x01.
        l.SetLevelOption(ERROR, LevelOption{FORMAT_LEVELFLAG, ""});
        l.SetLevelOption(WARN, LevelOption{FORMAT_LEVELFLAG, "<{level}{message}>\n"});
      });
  auto lines = testutil::Lines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "[ERROR]bad");
  EXPECT_EQ(lines[1], "<[WARN]careful>");
  EXPECT_TRUE(RE2::FullMatch(lines[2], std::string(kDate) + "  plain"));
}

TEST(LayoutTest, AttributeHooks) {
  AttrFormat attr;
  // The hooks replace the level and time parts: WARN shows as <3>, and the date, time and
  // microsecond parts are joined with no separators.
  attr.SetLevelFmt = [](LEVELTYPE lv) { return fmt::format("<{}>", static_cast<int>(lv)); };
  attr.SetTimeFmt = [] { return std::make_tuple(std::string("D"), std::string("T"), std::string("U")); };
  std::string out = FileOutput(0x27, [](Logging& l) { l.Warn("w"); },
                               [&](Logging& l) { l.SetAttrFormat(attr); });
  EXPECT_EQ(out, "<3>DTU w\n");

  AttrFormat body;
  // The body hook receives the whole line including its newline, so the closing brace comes after
  // the newline.
  body.SetBodyFmt = [](LEVELTYPE, std::string_view line) { return fmt::format("{{{}}}", line); };
  out = FileOutput(0x20, [](Logging& l) { l.Info("b"); }, [&](Logging& l) { l.SetAttrFormat(body); });
  EXPECT_EQ(out, "{[INFO]b\n}");
}

}  // namespace
}  // namespace logger
