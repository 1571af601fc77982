// The identifier generator: layout bits, sequence half, uniqueness across threads.
#include "pelkit/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "pelkit/util/uuid64.h"

namespace pelkit::uuid {
namespace {

// The top two bits of byte 8 are the variant, so its low 6 bits plus bytes 9 to 15 make a 62-bit
// sequence.
uint64_t SeqHalf(const UUID& u) {
  uint64_t v = u.bytes[8] & 0x3F;
  for (int i = 9; i < 16; ++i) v = (v << 8) | u.bytes[i];
  return v;
}

TEST(Uuid, VersionAndVariantBits) {
  for (int i = 0; i < 1000; ++i) {
    const UUID u = NewUUID();
    // The version nibble must be 4 and the variant bits 10; UUID64 carries the same 4 in bits 12
    // to 15.
    EXPECT_EQ(u.bytes[6] >> 4, 0x4);
    EXPECT_EQ(u.bytes[8] >> 6, 0b10);
    const uint64_t id = static_cast<uint64_t>(util::UUID64());
    EXPECT_EQ((id >> 12) & 0xF, 0x4u);
  }
}

TEST(Uuid, SuccessiveIdsCarrySuccessiveSequences) {
  const UUID a = NewUUID();
  const UUID b = NewUUID();
  // The sequence goes up by one from one id to the next, wrapping modulo 2^62.
  EXPECT_EQ((SeqHalf(a) + 1) & ((uint64_t{1} << 62) - 1), SeqHalf(b));
  EXPECT_NE(a.Int64(), b.Int64()) << "the hash half covers the sequence too";
}

TEST(Uuid, Int64IsTheBigEndianFirstHalf) {
  UUID u;
  // The bytes are F0 to FF, and Int64 reads the first eight of them big-endian.
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(0xF0 + i);
  EXPECT_EQ(static_cast<uint64_t>(u.Int64()), 0xF0F1F2F3F4F5F6F7ull);
}

TEST(Uuid, UniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<UUID>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(NewUUID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> seqs;
  std::set<int64_t> firsts;
  for (const auto& list : got) {
    for (const UUID& u : list) {
      seqs.insert(SeqHalf(u));
      firsts.insert(u.Int64());
    }
  }
  // 8 × 2000 = 16,000 ids must give as many distinct sequences and distinct first halves.
  EXPECT_EQ(seqs.size(), size_t{kThreads * kEach});
  EXPECT_EQ(firsts.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace pelkit::uuid
