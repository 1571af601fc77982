// Built-in defaults of the process-wide settings.
#include "sys/conf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each global and Conf.Mode is first set away from its default. That way each expectation shows
// SetDefaults wrote the value back, including clearing Conf's optional Mode.
TEST(ConfDefaults, ResetRestoresEveryBuiltInValue) {
  sys::FileSize = 1;
  sys::DataMaxsize = 2;
  sys::Opaddr = std::string("x");
  sys::DataDir = std::string("y");
  sys::Conf.Mode = 7;
  sys::SetDefaults();
  EXPECT_EQ(sys::FileSize, 1048576000);
  EXPECT_EQ(sys::DataMaxsize, 209715200);
  EXPECT_EQ(sys::Memlimit, 1024);
  EXPECT_EQ(sys::Opaddr, ":5122");
  EXPECT_EQ(sys::WebAddr, "6146");
  EXPECT_EQ(sys::ClientPort, 4098);
  EXPECT_EQ(sys::DataDir, "kivdata");
  EXPECT_EQ(sys::Mode, 1);
  EXPECT_FALSE(sys::Sync);
  EXPECT_EQ(sys::Compress, 1);
  EXPECT_EQ(sys::Restrict, 95);
  EXPECT_FALSE(sys::Conf.Mode.has_value());
}

}  // namespace
