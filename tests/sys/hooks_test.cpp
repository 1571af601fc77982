// The storage hook slots are empty until their owners fill them from main.
#include "sys/hooks.h"

#include <gtest/gtest.h>

namespace sys {
namespace {

TEST(HookSlots, StartEmptyUntilFilled) {
  // Nothing may fill a slot behind main's back (no static initialisers).
  EXPECT_FALSE(KeyStoreInit);
  EXPECT_FALSE(AppendData);
  EXPECT_FALSE(GetData);
  EXPECT_FALSE(ExportData);
  EXPECT_FALSE(ImportFile);
}

}  // namespace
}  // namespace sys
