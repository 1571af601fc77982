// Error values: success is empty, failures keep kind, type id and cause.
#include "tavrin/thrift/error.h"

#include <gtest/gtest.h>

namespace thrift {
namespace {

TEST(Error, DefaultIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.Cause());
}

TEST(Error, FailureKeepsKindTypeIdAndCause) {
  Error cause("EOF");
  Error e(TExceptionType::kTransport, 4, "read: EOF", cause);
  EXPECT_TRUE(e);
  EXPECT_TRUE(e.IsTException());
  EXPECT_EQ(e.Kind(), TExceptionType::kTransport);
  EXPECT_EQ(e.TypeId(), 4);
  EXPECT_EQ(e.Text(), "read: EOF");
  EXPECT_EQ(e.Cause().Text(), "EOF");
  EXPECT_FALSE(e.Cause().IsTException());
}

}  // namespace
}  // namespace thrift
