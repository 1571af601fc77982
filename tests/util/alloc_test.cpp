// The allocator's policy: large blocks go back to the system once freed, also
// after glibc has seen such blocks come and go (which on its own it does not).
#include "util/alloc.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// The bytes the allocator still holds from the system after a few blocks of
// 20 MiB were used and freed.
size_t keptAfterLargeBlocks() {
  constexpr size_t kBlock = 20u << 20;
  for (int i = 0; i < 3; ++i) {
    char* p = static_cast<char*>(std::malloc(kBlock));
    if (p == nullptr) std::_Exit(2);
    std::memset(p, 1, kBlock);
    std::free(p);
  }
  const struct mallinfo2 mi = mallinfo2();
  return mi.arena + mi.hblkhd;
}

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

TEST(AllocatorPolicy, LargeBlocksGoBackToTheSystemOnceFreed) {
  if (sanitized()) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each in a child of its own, so that neither sees the other's state.
  EXPECT_EXIT(std::_Exit(keptAfterLargeBlocks() >= (20u << 20) ? 0 : 1), ::testing::ExitedWithCode(0), "")
      << "without the policy glibc keeps a freed large block (the case the policy is for)";
  EXPECT_EXIT(
      {
        util::SetAllocatorPolicy();
        std::_Exit(keptAfterLargeBlocks() < (4u << 20) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << "with the policy the blocks are returned";
}

}  // namespace
