// The RPC error record of each error-table value.
#include <gtest/gtest.h>

#include "stub/iface_records.h"
#include "sys/errors.h"

namespace sys {
namespace {

TEST(KivErrorRecord, EveryTableValueFillsBothFields) {
  stub::KivError e = ERR_DEFRAG_FORBID->KivError();
  EXPECT_TRUE(e.IsSetCode());
  EXPECT_TRUE(e.IsSetInfo());
  EXPECT_EQ(e.GetCode(), 5102);
  EXPECT_EQ(e.GetInfo(), "operation files cannot be defragmented");
  for (const kiverror& v : ErrorTable()) {
    stub::KivError r = v.KivError();
    EXPECT_EQ(r.GetCode(), v.Code());
    EXPECT_EQ(r.GetInfo(), v.info);
  }
  // Each call makes a record of its own.
  stub::KivError a = ERR_PERM->KivError();
  a.info = "changed";
  EXPECT_EQ(ERR_PERM->KivError().GetInfo(), "limited authority");
}

}  // namespace
}  // namespace sys
