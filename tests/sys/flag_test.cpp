// The command-line option table and parser.
#include "sys/flag.h"

#include <gtest/gtest.h>

namespace {

using sys::FlagOutcome;

// Takes the arguments by value so each table case can pass a braced list; ParseFlags fills `o` and
// returns the outcome, an error message and the arguments left unparsed.
sys::FlagParse parse(std::vector<std::string> args, sys::Options& o) {
  return sys::ParseFlags(args, o);
}

// The defaults come from a freshly built Options with no parse at all.
TEST(Flags, DefaultsMatchTheTable) {
  sys::Options o;
  EXPECT_EQ(o.c, "kiv.json");
  EXPECT_EQ(o.gc, -1);
  EXPECT_FALSE(o.log);
  EXPECT_EQ(o.start, 0);
  EXPECT_TRUE(o.s.empty());
}

// Each case starts from its own Options, so the expected `p` of "" and `gc` of -1 are just the
// untouched defaults. In "--c=a=b" only the first '=' splits the name from the value, giving
// "a=b". In "-c=", the value is an empty text rather than a missing value.
TEST(Flags, EveryFormOfWritingAValue) {
  struct Case {
    std::vector<std::string> args;
    std::string c;
    std::string p;
    int64_t gc;
    bool log;
  };
  const Case cases[] = {
      {{"-c", "a.json"}, "a.json", "", -1, false},
      {{"--c", "a.json"}, "a.json", "", -1, false},
      {{"-c=a.json"}, "a.json", "", -1, false},
      {{"--c=a=b"}, "a=b", "", -1, false},
      {{"-c="}, "", "", -1, false},
      {{"-log"}, "kiv.json", "", -1, true},
      {{"--log=true", "-log=false"}, "kiv.json", "", -1, false},
      {{"-log=1"}, "kiv.json", "", -1, true},
      {{"-gc", "-5"}, "kiv.json", "", -5, false},
      {{"-gc=+50"}, "kiv.json", "", 50, false},
      {{"-p", "-c"}, "kiv.json", "-c", -1, false},  // a value may start with a dash
      {{"-c", "x", "-c", "y"}, "y", "", -1, false},  // the last one wins
  };
  for (const auto& tc : cases) {
    sys::Options o;
    auto r = parse(tc.args, o);
    // ASSERT stops at the first failing case, so the later checks never report against a failed
    // parse.
    ASSERT_EQ(r.outcome, FlagOutcome::kOk) << tc.args[0] << ": " << r.message;
    EXPECT_EQ(o.c, tc.c) << tc.args[0];
    EXPECT_EQ(o.p, tc.p) << tc.args[0];
    EXPECT_EQ(o.gc, tc.gc) << tc.args[0];
    EXPECT_EQ(o.log, tc.log) << tc.args[0];
  }
}

// `rest` is what remains once parsing stops. A lone "-" counts as a non-option and stays in it,
// while "--" ends the options and is itself dropped.
TEST(Flags, ParsingStopsAtTheFirstNonOption) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool log;
  };
  const Case cases[] = {
      {{"-log", "false"}, {"false"}, true},  // a boolean takes no separate value
      {{"serve", "-log"}, {"serve", "-log"}, false},
      {{"-", "-log"}, {"-", "-log"}, false},
      {{"--", "-log"}, {"-log"}, false},
      {{}, {}, false},
  };
  for (const auto& tc : cases) {
    sys::Options o;
    auto r = parse(tc.args, o);
    ASSERT_EQ(r.outcome, FlagOutcome::kOk);
    EXPECT_EQ(r.rest, tc.rest);
    EXPECT_EQ(o.log, tc.log);
  }
}

// `message_part` checks that the message names the culprit. That is the unknown name, the bad
// number or boolean text, or the flag itself when the value overflows int64 or is an empty
// boolean.
TEST(Flags, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    FlagOutcome outcome;
    std::string message_part;
  };
  const Case cases[] = {
      {{"-h"}, FlagOutcome::kHelp, ""},
      {{"--help"}, FlagOutcome::kHelp, ""},
      {{"-x"}, FlagOutcome::kError, "-x"},
      {{"-C", "a"}, FlagOutcome::kError, "-C"},  // names are case-sensitive
      {{"-c"}, FlagOutcome::kError, "-c"},        // a value is missing
      {{"-gc", "ten"}, FlagOutcome::kError, "ten"},
      {{"-gc", "1.5"}, FlagOutcome::kError, "1.5"},
      {{"-gc", "99999999999999999999"}, FlagOutcome::kError, "-gc"},
      {{"-gc=+-1"}, FlagOutcome::kError, "-gc"},
      {{"-log=yes"}, FlagOutcome::kError, "yes"},
      {{"-log="}, FlagOutcome::kError, "-log"},
      {{"---c", "a"}, FlagOutcome::kError, "---c"},
      {{"-=a"}, FlagOutcome::kError, "-=a"},
  };
  for (const auto& tc : cases) {
    sys::Options o;
    auto r = parse(tc.args, o);
    EXPECT_EQ(r.outcome, tc.outcome) << tc.args[0];
    // For the help cases `message_part` is empty, and find of "" always succeeds, so only the
    // outcome is checked there.
    EXPECT_NE(r.message.find(tc.message_part), std::string::npos) << r.message;
  }
}

// A value flag is listed as "-name type" with a quoted text default. Defaults of false or 0 are
// left out.
TEST(Flags, OptionListShowsUsageAndNonEmptyDefaults) {
  std::string list = sys::FlagDefaults();
  EXPECT_NE(list.find("-c text"), std::string::npos) << list;
  EXPECT_NE(list.find("configuration file of kiv in json (default \"kiv.json\")"),
            std::string::npos);
  EXPECT_NE(list.find("(default -1)"), std::string::npos);
  EXPECT_NE(list.find("-log "), std::string::npos);
  EXPECT_EQ(list.find("default false"), std::string::npos);
  EXPECT_EQ(list.find("(default 0)"), std::string::npos);
  // Every option appears, in the order of definition.
  size_t at = 0;
  // The search resumes at the previous match, so a name out of order is not found. The trailing
  // blank in "-c ", "-s ", "-p " and "-o " keeps them from matching the longer "-cover", "-start",
  // "-pwd" and "-origin".
  for (const char* name : {"-debug", "-c ", "-origin", "-log", "-s ", "-p ", "-gc", "-host",
                           "-user", "-pwd", "-o ", "-cover", "-tls", "-start", "-limit",
                           "-file", "-gz"}) {
    size_t pos = list.find(name, at);
    ASSERT_NE(pos, std::string::npos) << name;
    at = pos;
  }
}

}  // namespace
