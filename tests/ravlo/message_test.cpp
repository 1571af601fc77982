// Message buffers and the memory of messages in flight: a message never holds
// more than its limit, its bytes are counted before they are read and never far
// ahead of what arrived, and the memory's bounds hold per address and in all.
#include "ravlo/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace ravlo {
namespace {

constexpr size_t kMiB = 1 << 20;

// Writes `n` bytes of a pattern through prepare and commit, as a reader does
// with whatever room it is given; returns the number of prepare calls.
int fill(MessageBuffer& b, size_t n, std::string& written) {
  int calls = 0;
  while (n > 0) {
    auto room = b.prepare(n);
    ++calls;
    const size_t k = std::min(n, room.size());
    for (size_t i = 0; i < k; ++i) {
      const char c = static_cast<char>('a' + (written.size() % 23));
      static_cast<char*>(room.data())[i] = c;
      written.push_back(c);
    }
    b.commit(k);
    n -= k;
  }
  return calls;
}

TEST(MessageBuffer, HoldsAMessageUpToItsLimitAndNoMore) {
  struct Case {
    size_t limit, message;
  };
  for (const Case& c : {Case{1024, 1}, Case{1024, 1024}, Case{65535, 65535}, Case{5 * kMiB + 3, 5 * kMiB + 3}}) {
    SCOPED_TRACE(std::to_string(c.limit) + " / " + std::to_string(c.message));
    MessageBuffer b(c.limit);
    std::string written;
    fill(b, c.message, written);
    EXPECT_EQ(b.size(), c.message);
    EXPECT_EQ(b.view(), written);
    EXPECT_EQ(b.max_size(), c.limit);
    if (c.message == c.limit) {
      // One byte of room past the limit, for the reader to reach the next
      // frame's header (which it checks against the limit); never more.
      EXPECT_EQ(b.prepare(SIZE_MAX).size(), 1u);
      b.commit(1);
      EXPECT_THROW(b.prepare(1), std::length_error);
      EXPECT_FALSE(b.Refused()) << "the limit is not the memory";
    }
  }
}

TEST(MessageBuffer, NeverPreparesMoreThanAStepOrItsLimitAllows) {
  MessageBuffer b(3 * kMiB + 100);
  // A frame header may announce any length: the room given stays small.
  EXPECT_EQ(b.prepare(SIZE_MAX).size(), MessageBuffer::kAhead);
  b.commit(MessageBuffer::kAhead);
  std::string ignored;
  b.consume(0);
  fill(b, 2 * kMiB, ignored);
  EXPECT_EQ(b.prepare(SIZE_MAX).size(), 101u);
  b.consume(10);
  EXPECT_EQ(b.size(), 3 * kMiB - 10);
}

TEST(MessageBuffer, CountsItsBytesAgainstTheMemoryBeforeTheyArriveAndGivesThemBack) {
  auto memory = std::make_shared<MessageMemory>(16 * kMiB, 8 * kMiB);
  {
    MessageBuffer b(40 * kMiB, memory, "10.0.0.1");
    EXPECT_EQ(memory->Used(), 0u) << "nothing is counted before the reader asks";
    auto room = b.prepare(40 * kMiB);
    EXPECT_EQ(memory->UsedBy("10.0.0.1"), MessageBuffer::kAhead) << "counted ahead by one step, not by the header";
    b.commit(room.size());
    std::string written;
    fill(b, 6 * kMiB, written);
    EXPECT_EQ(memory->UsedBy("10.0.0.1"), 7 * kMiB);
    // The address's share is 8 MiB: one more step fits, the next does not.
    fill(b, kMiB, written);
    EXPECT_THROW(b.prepare(1), std::length_error);
    EXPECT_TRUE(b.Refused());
    EXPECT_EQ(memory->UsedBy("10.0.0.1"), 8 * kMiB);
    EXPECT_EQ(b.size(), 8 * kMiB) << "what arrived stays";

    // Another address has its own share, within the total.
    MessageBuffer other(40 * kMiB, memory, "10.0.0.2");
    std::string more;
    fill(other, 8 * kMiB, more);
    EXPECT_EQ(memory->Used(), 16 * kMiB);
    MessageBuffer third(40 * kMiB, memory, "10.0.0.3");
    EXPECT_THROW(third.prepare(1), std::length_error);
    EXPECT_TRUE(third.Refused());
  }
  EXPECT_EQ(memory->Used(), 0u);
  EXPECT_EQ(memory->UsedBy("10.0.0.1"), 0u);
}

TEST(MessageBuffer, HoldCountsACopyForAsLongAsTheMessageLives) {
  auto memory = std::make_shared<MessageMemory>(10 * kMiB, 4 * kMiB);
  {
    MessageBuffer b(4 * kMiB, memory, "a");
    std::string written;
    fill(b, 2 * kMiB, written);
    EXPECT_TRUE(b.Hold(2 * kMiB));
    EXPECT_EQ(memory->UsedBy("a"), 4 * kMiB);
    EXPECT_FALSE(b.Hold(1)) << "past the address's share";
    EXPECT_EQ(memory->UsedBy("a"), 4 * kMiB);
  }
  EXPECT_EQ(memory->Used(), 0u);
  MessageBuffer plain(1024);
  EXPECT_TRUE(plain.Hold(SIZE_MAX)) << "a buffer without a memory counts nothing";
}

TEST(MessageMemory, BoundsTheTotalAndEachAddress) {
  MessageMemory m(100, 60);
  EXPECT_TRUE(m.Take("a", 60));
  EXPECT_FALSE(m.Take("a", 1));
  EXPECT_TRUE(m.Take("b", 40));
  EXPECT_FALSE(m.Take("b", 1)) << "the total is reached";
  EXPECT_FALSE(m.Take("c", 1));
  m.Give("a", 30);
  EXPECT_EQ(m.Used(), 70u);
  EXPECT_TRUE(m.Take("c", 30));
  EXPECT_FALSE(m.Take("a", SIZE_MAX)) << "a huge request is refused, not wrapped";
  m.Give("a", 30);
  m.Give("b", 40);
  m.Give("c", 30);
  m.Give("nobody", 5);
  EXPECT_EQ(m.Used(), 0u);
}

}  // namespace
}  // namespace ravlo
