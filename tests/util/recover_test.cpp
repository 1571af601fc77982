// The recovery guard.
#include "util/recover.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/tempdir.h"
#include "quillo/logger/logger.h"
#include "sys/errors.h"

namespace {

// Recover returns the callable's value; if it throws, the result is a value-initialized int64_t, 0
// here.
int64_t countOrThrow(bool fail) {
  return util::Recover([&]() -> int64_t {
    if (fail) throw std::runtime_error("boom");
    return 7;
  });
}

TEST(Recover, AFailureGivesTheEmptyOrChosenResult) {
  EXPECT_EQ(countOrThrow(false), 7);
  EXPECT_EQ(countOrThrow(true), 0);

  // A thrown int, not a std::exception, is caught too, and the result is an empty string.
  std::string text = util::Recover([]() -> std::string { throw 42; });
  EXPECT_EQ(text, "");

  // Where the empty result would mean success, the caller names the failure.
  sys::ERROR err = util::Recover([]() -> sys::ERROR { throw std::bad_alloc(); },
                                 sys::ERR_UNDEFINED);
  // The second argument replaces the empty result on failure, while a successful nullptr passes
  // through unchanged.
  EXPECT_EQ(err, sys::ERR_UNDEFINED);
  sys::ERROR ok = util::Recover([]() -> sys::ERROR { return nullptr; }, sys::ERR_UNDEFINED);
  EXPECT_EQ(ok, nullptr);

  // The callable runs up to its throw; the void form returns nothing.
  bool ran = false;
  util::Recover([&] {
    ran = true;
    throw std::logic_error("x");
  });
  EXPECT_TRUE(ran);
}

// Keeps its frame, so the logged stack has a known name in it.
[[gnu::noinline]] int guardedCaller() {
  return util::Recover([]() -> int { throw std::runtime_error("not logged"); });
}

// Logs go to a rolling file in a temporary directory. FlushAll makes them readable before the
// check: an ERROR line with a stack naming guardedCaller, but not the exception's message.
TEST(Recover, TheStackGoesToTheDefaultLoggerAtError) {
  kivtest::TempDir tmp("recover");
  const std::filesystem::path& dir = tmp.path();
  logger::Default().SetFormat(logger::FORMAT_LEVELFLAG);
  ASSERT_FALSE(logger::Default().SetRollingFile(dir.string(), "r.log", 1, logger::MB));
  EXPECT_EQ(guardedCaller(), 0);
  logger::FlushAll();
  std::ifstream in(dir / "r.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(log.starts_with("[ERROR]")) << log;
  EXPECT_NE(log.find("guardedCaller"), std::string::npos) << log;
  EXPECT_EQ(log.find("not logged"), std::string::npos);
}

}  // namespace
