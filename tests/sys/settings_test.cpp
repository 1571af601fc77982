// The derived settings: configuration values, environment fallbacks and refusals.
#include "sys/settings.h"

#include <map>

#include <gtest/gtest.h>

#include "sys/confile.h"

namespace {

// Fixture for every test below. It resets the sys globals before and after each test, so values
// written by one test never reach the next. Within a test, rows must still reset the globals
// themselves, because apply writes the same globals for every row.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override { sys::SetDefaults(); }
  void TearDown() override { sys::SetDefaults(); }

  // Applies a configuration text with a fake environment.
  std::vector<std::string> apply(const char* json,
                                 std::map<std::string, std::string> env = {}) {
    auto conf = sys::DecodeConf(json);
    EXPECT_TRUE(conf.has_value()) << json;
    // ApplyConf looks up variables by name through this callback. A name missing from the captured
    // map answers nullopt, which ApplyConf treats as an unset variable. The map is captured by
    // value, so the lambda owns its copy. The vector returned is ApplyConf's list of warnings.
    return sys::ApplyConf(*conf, [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }
};

TEST_F(Settings, NoConfigurationKeepsTheDefaults) {
  // An empty object yields no warnings and leaves every value below at its default.
  EXPECT_TRUE(apply("{}").empty());
  // 1048576000 is 1000 × 1048576. The table below shows "filesize" is scaled by 1048576, so 100
  // gives 104857600.
  EXPECT_EQ(sys::FileSize, 1048576000);
  // 209715200 is 200 × 1048576. "data.maxsize" itself is scaled by 1024: 2048 gives 2097152.
  EXPECT_EQ(sys::DataMaxsize, 209715200);
  EXPECT_EQ(sys::Memlimit, 1024);
  EXPECT_EQ(sys::Opaddr, ":5122");
  EXPECT_EQ(sys::WebAddr, "6146");
  EXPECT_EQ(sys::ClientPort, 4098);
  EXPECT_EQ(sys::DataDir, "kivdata");
  EXPECT_EQ(sys::Mode, 1);
  EXPECT_EQ(sys::Compress, 1);
  EXPECT_EQ(sys::MaxSide, 10000);
  EXPECT_DOUBLE_EQ(sys::MaxSigma, 20.0);
  EXPECT_EQ(sys::MaxPixel, 300000000);
  EXPECT_EQ(sys::FileHash, 0);
}

// One row per case: configuration, environment, and the sizes that result.
TEST_F(Settings, SizesFromTheFileAndTheEnvironment) {
  // Each row gives the expected sizes and how many warnings ApplyConf returned.
  struct Case {
    const char* json;
    std::map<std::string, std::string> env;
    int64_t file_size;
    int64_t data_maxsize;
    int64_t memlimit;
    size_t warnings;
  };
  // The defaults from the test above, for rows that leave a size alone.
  const int64_t kFS = 1048576000, kDM = 209715200;
  // The resulting data size is the smallest of the requested value, FileSize − 36 and 2147483647.
  // For example, "filesize" 100 gives FileSize 104857600, and the default 209715200 is cut to
  // 104857564. With "filesize" 4096 and "data.maxsize" 4194304, both scale to 4294967296, and the
  // 32-bit cap gives 2147483647. A file value of 0 counts as absent, so KIV_DATAMAXSIZE "10"
  // applies and gives 10240. "9000000000000" × 1048576 passes the int64 maximum, and
  // "99999999999999999999" does not parse into 64 bits at all.
  const Case cases[] = {
      // "filesize" 100 caps the largest file so that one record fits a data file.
      {R"({"filesize": 100})", {}, 104857600, 104857600 - 36, 1024, 0},
      {R"({"data.maxsize": 2048})", {}, kFS, 2097152, 1024, 0},
      {R"({"data.maxsize": 0})", {{"KIV_DATAMAXSIZE", "10"}}, kFS, 10240, 1024, 0},
      // The file wins over the environment when its value is positive.
      {R"({"memlimit": 300})", {{"KIV_MEMLIMIT", "99"}}, kFS, kDM, 300, 0},
      {R"({})", {{"KIV_MEMLIMIT", "99"}}, kFS, kDM, 99, 0},
      {R"({})", {{"KIV_FILESIZE", "50"}}, 52428800, 52428800 - 36, 1024, 0},
      {R"({})", {{"KIV_FILESIZE", "+50"}}, 52428800, 52428800 - 36, 1024, 0},
      // Unparsable or empty variables change nothing, silently.
      {R"({})", {{"KIV_FILESIZE", "abc"}, {"KIV_MEMLIMIT", ""}, {"KIV_DATAMAXSIZE", "1 "}},
       kFS, kDM, 1024, 0},
      // Zero or negative variables are refused with a warning.
      {R"({})", {{"KIV_FILESIZE", "0"}}, kFS, kDM, 1024, 1},
      {R"({})", {{"KIV_DATAMAXSIZE", "-5"}, {"KIV_MEMLIMIT", "0"}}, kFS, kDM, 1024, 2},
      // Values that overflow once scaled, or do not fit 64 bits at all.
      {R"({})", {{"KIV_FILESIZE", "9000000000000"}}, kFS, kDM, 1024, 1},
      {R"({})", {{"KIV_DATAMAXSIZE", "99999999999999999999"}}, kFS, kDM, 1024, 1},
      {R"({})", {{"KIV_MEMLIMIT", "9000000000000"}}, kFS, kDM, 1024, 1},
      {R"({"filesize": 9000000000000})", {}, kFS, kDM, 1024, 1},
      // A negative file value is refused and the environment still applies.
      {R"({"filesize": -1})", {{"KIV_FILESIZE", "10"}}, 10485760, 10485760 - 36, 1024, 1},
      {R"({"memlimit": -1, "data.maxsize": -1})", {}, kFS, kDM, 1024, 2},
      // The largest file never exceeds the 32-bit record length.
      {R"({"filesize": 4096, "data.maxsize": 4194304})", {}, 4294967296, 2147483647, 1024, 0},
      {R"({"data.maxsize": 4194304})", {}, kFS, kFS - 36, 1024, 0},
  };
  for (const auto& tc : cases) {
    // Restart from the defaults for each row, since the fixture resets only between tests.
    sys::SetDefaults();
    auto warnings = apply(tc.json, tc.env);
    // std::map keeps its keys sorted, so the label names only the alphabetically first variable of
    // the row.
    std::string where = std::string(tc.json) + (tc.env.empty() ? "" : " +env " + tc.env.begin()->first);
    EXPECT_EQ(sys::FileSize, tc.file_size) << where;
    EXPECT_EQ(sys::DataMaxsize, tc.data_maxsize) << where;
    EXPECT_EQ(sys::Memlimit, tc.memlimit) << where;
    // Each refused value adds exactly one warning. Values that do not parse add none.
    EXPECT_EQ(warnings.size(), tc.warnings) << where;
  }
}

// A refused environment value is quoted as NAME=value, and a refused file value as the quoted key,
// then the value.
TEST_F(Settings, WarningsNameTheRefusedValue) {
  auto w = apply("{}", {{"KIV_FILESIZE", "0"}});
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("KIV_FILESIZE=0"), std::string::npos) << w[0];
  w = apply(R"({"data.maxsize": -7})");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_NE(w[0].find("\"data.maxsize\" -7"), std::string::npos) << w[0];
}

TEST_F(Settings, AddressesPortsAndPresentKeys) {
  struct Case {
    const char* json;
    std::string web;
    int64_t port;
    std::string op;
    int64_t mode;
    std::string dir;
  };
  // These keys take any value that is present, even an empty string. The exceptions: "listen"
  // keeps 4098 when given 0 but is set to 0 when negative, and an empty "data.dir" becomes ".".
  const Case cases[] = {
      {R"({"listen": -1})", "6146", 0, ":5122", 1, "kivdata"},
      {R"({"listen": 0})", "6146", 4098, ":5122", 1, "kivdata"},
      {R"({"listen": 8080})", "6146", 8080, ":5122", 1, "kivdata"},
      {R"({"webaddr": ""})", "", 4098, ":5122", 1, "kivdata"},
      {R"({"webaddr": "127.0.0.1:1", "opaddr": ""})", "127.0.0.1:1", 4098, "", 1, "kivdata"},
      {R"({"mode": 0})", "6146", 4098, ":5122", 0, "kivdata"},
      // An empty data directory is the working directory, never the root.
      {R"({"data.dir": ""})", "6146", 4098, ":5122", 1, "."},
      {R"({"data.dir": "/srv/kiv"})", "6146", 4098, ":5122", 1, "/srv/kiv"},
  };
  for (const auto& tc : cases) {
    sys::SetDefaults();
    // The warnings are not checked here; only the resulting globals are.
    apply(tc.json);
    EXPECT_EQ(sys::WebAddr, tc.web) << tc.json;
    EXPECT_EQ(sys::ClientPort, tc.port) << tc.json;
    EXPECT_EQ(sys::Opaddr, tc.op) << tc.json;
    EXPECT_EQ(sys::Mode, tc.mode) << tc.json;
    EXPECT_EQ(sys::DataDir, tc.dir) << tc.json;
  }
}

TEST_F(Settings, OtherKeys) {
  // Every key here is positive or a boolean, so each one is taken as given.
  apply(R"({"sync": true, "compress": 0, "maxside": 5, "maxsigma": 1.5, "maxpixel": 7,
            "filehash": 2, "restrict": 80})");
  EXPECT_TRUE(sys::Sync);
  EXPECT_EQ(sys::Compress, 0);
  EXPECT_EQ(sys::MaxSide, 5);
  EXPECT_DOUBLE_EQ(sys::MaxSigma, 1.5);
  EXPECT_EQ(sys::MaxPixel, 7);
  EXPECT_EQ(sys::FileHash, 2);
  // ApplyConf leaves "restrict" alone. Restrict keeps 95 until ApplyRestrict is called with the
  // configuration.
  EXPECT_EQ(sys::Restrict, 95);  // applied separately, after the command dispatch
  sys::ApplyRestrict(*sys::DecodeConf(R"({"restrict": 80})"));
  EXPECT_EQ(sys::Restrict, 80);

  sys::SetDefaults();
  // Zero or negative limits leave the defaults in place.
  apply(R"({"maxside": -5, "maxsigma": 0, "maxpixel": -1})");
  EXPECT_EQ(sys::MaxSide, 10000);
  EXPECT_DOUBLE_EQ(sys::MaxSigma, 20.0);
  EXPECT_EQ(sys::MaxPixel, 300000000);
}

TEST_F(Settings, RpcConnectionLimits) {
  struct Case {
    const char* json;
    int64_t max_conns;
    int64_t idle_s;
    int64_t msg_s;
    size_t warnings;
  };
  // RpcIdleTimeout and RpcMsgTimeout are durations compared by count() against seconds. A key of
  // the wrong JSON type, such as "many", is ignored with no warning. A negative or oversized
  // number is ignored with one warning.
  const Case cases[] = {
      {R"({})", 1024, 300, 120, 0},
      {R"({"rpc.maxconns": 8, "rpc.idletimeout": 2, "rpc.msgtimeout": 1})", 8, 2, 1, 0},
      // 0 switches a limit off.
      {R"({"rpc.maxconns": 0, "rpc.idletimeout": 0, "rpc.msgtimeout": 0})", 0, 0, 0, 0},
      // Negative or absurd values are refused and the defaults kept.
      {R"({"rpc.maxconns": -1, "rpc.idletimeout": -5, "rpc.msgtimeout": 99999999999})", 1024, 300, 120, 3},
      {R"({"rpc.maxconns": "many"})", 1024, 300, 120, 0},
  };
  for (const auto& tc : cases) {
    sys::SetDefaults();
    EXPECT_EQ(apply(tc.json).size(), tc.warnings) << tc.json;
    EXPECT_EQ(sys::RpcMaxConns, tc.max_conns) << tc.json;
    EXPECT_EQ(sys::RpcIdleTimeout.count(), tc.idle_s) << tc.json;
    EXPECT_EQ(sys::RpcMsgTimeout.count(), tc.msg_s) << tc.json;
  }
}

TEST_F(Settings, PerAddressSharesAndTheAnswerBudget) {
  struct Case {
    const char* json;
    std::optional<int64_t> rpc_share;
    int64_t http_share;
    int64_t answer_bytes;
    size_t warnings;
  };
  // The "answermemory" values are MiB: 64 gives 64 << 20. The per-address RPC share is an optional
  // that stays empty unless a value of zero or more is given.
  const Case cases[] = {
      {R"({})", std::nullopt, 256, 256 << 20, 0},
      {R"({"rpc.maxconnsperaddr": 8, "http.maxconnsperaddr": 16, "http.answermemory": 64})", 8, 16, 64 << 20, 0},
      // 0 switches a limit off.
      {R"({"rpc.maxconnsperaddr": 0, "http.maxconnsperaddr": 0, "http.answermemory": 0})", 0, 0, 0, 0},
      // Negative values are refused and the defaults kept.
      {R"({"rpc.maxconnsperaddr": -1, "http.maxconnsperaddr": -2, "http.answermemory": -3})", std::nullopt, 256,
       256 << 20, 3},
  };
  // The reply and disk budgets of answers in flight are MiB too.
  struct BudgetCase {
    const char* json;
    int64_t rpc_bytes;
    int64_t disk_bytes;
    size_t warnings;
  };
  // "answer.disk" is MiB as well: 1024 gives 1 << 30, and the default is 8 GiB.
  const BudgetCase budgets[] = {
      {R"({})", 256 << 20, int64_t(8) << 30, 0},
      {R"({"rpc.answermemory": 32, "answer.disk": 1024})", 32 << 20, int64_t(1) << 30, 0},
      {R"({"rpc.answermemory": 0, "answer.disk": 0})", 0, 0, 0},
      {R"({"rpc.answermemory": -1, "answer.disk": -1})", 256 << 20, int64_t(8) << 30, 2},
  };
  // The two tables run independently. Each row starts from the defaults and checks only its own
  // globals.
  for (const auto& tc : budgets) {
    sys::SetDefaults();
    EXPECT_EQ(apply(tc.json).size(), tc.warnings) << tc.json;
    EXPECT_EQ(sys::RpcAnswerMemory, tc.rpc_bytes) << tc.json;
    EXPECT_EQ(sys::AnswerDisk, tc.disk_bytes) << tc.json;
  }
  for (const auto& tc : cases) {
    sys::SetDefaults();
    EXPECT_EQ(apply(tc.json).size(), tc.warnings) << tc.json;
    EXPECT_EQ(sys::RpcMaxConnsPerAddr, tc.rpc_share) << tc.json;
    EXPECT_EQ(sys::HttpMaxConnsPerAddr, tc.http_share) << tc.json;
    EXPECT_EQ(sys::HttpAnswerMemory, tc.answer_bytes) << tc.json;
  }
}

}  // namespace
