// The recovery guard.
#include "util/recover.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "sys/errors.h"

namespace {

int64_t countOrThrow(bool fail) {
  return util::Recover([&]() -> int64_t {
    if (fail) throw std::runtime_error("boom");
    return 7;
  });
}

TEST(Recover, AFailureGivesTheEmptyOrChosenResult) {
  EXPECT_EQ(countOrThrow(false), 7);
  EXPECT_EQ(countOrThrow(true), 0);

  std::string text = util::Recover([]() -> std::string { throw 42; });
  EXPECT_EQ(text, "");

  // Where the empty result would mean success, the caller names the failure.
  sys::ERROR err = util::Recover([]() -> sys::ERROR { throw std::bad_alloc(); },
                                 sys::ERR_UNDEFINED);
  EXPECT_EQ(err, sys::ERR_UNDEFINED);
  sys::ERROR ok = util::Recover([]() -> sys::ERROR { return nullptr; }, sys::ERR_UNDEFINED);
  EXPECT_EQ(ok, nullptr);

  bool ran = false;
  util::Recover([&] {
    ran = true;
    throw std::logic_error("x");
  });
  EXPECT_TRUE(ran);
}

TEST(Recover, StackNamesTheCaller) {
  std::string stack = util::StackTrace();
  EXPECT_FALSE(stack.empty());
  EXPECT_NE(stack.find('\n'), std::string::npos);
}

}  // namespace
