// The answer budgets: what they count, what fits, how an address's share is
// kept, and that a grant is given back when the answer's bytes go.
#include "sys/answer_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using pelkit::util::SharedBytes;

SharedBytes InMemory(size_t n) { return SharedBytes::Own(std::string(n, 'm')); }

TEST(AnswerBudget, CountsDecodedAnswersWhileTheyAreHeldAndNeverMappedOrSmallOnes) {
  constexpr int64_t kLarge = 1 << 20;
  sys::AnswerBudget budget(8 * kLarge);
  auto mapping = std::make_shared<std::string>(4 * kLarge, 'f');
  std::optional<SharedBytes> mapped = budget.Hold("10.0.0.1:1", SharedBytes::Mapped(mapping, *mapping));
  std::optional<SharedBytes> small = budget.Hold("10.0.0.1:1", InMemory(sys::kCountedAnswer - 1));
  ASSERT_TRUE(mapped && small);
  EXPECT_EQ(mapped->size(), 4u * kLarge);
  EXPECT_EQ(budget.Counted(), 0);

  std::optional<SharedBytes> a = budget.Hold("10.0.0.1:1", InMemory(kLarge));
  std::optional<SharedBytes> b = budget.Hold("10.0.0.1:2", InMemory(kLarge));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->view(), std::string(kLarge, 'm'));
  EXPECT_EQ(budget.Counted(), 2 * kLarge);
  EXPECT_EQ(budget.CountedFor("10.0.0.1"), 2 * kLarge) << "ports of one address count together";
  EXPECT_FALSE(budget.Hold("10.0.0.1:3", InMemory(kLarge))) << "past the address's quarter";
  EXPECT_TRUE(budget.Hold("10.0.0.1:3", InMemory(sys::kCountedAnswer - 1))) << "small answers still pass";
  SharedBytes copy = *a;  // a second user of the same answer
  a.reset();
  EXPECT_EQ(budget.Counted(), 2 * kLarge) << "still held by the copy";
  copy = {};
  EXPECT_EQ(budget.Counted(), kLarge);
  EXPECT_TRUE(budget.Hold("10.0.0.1:4", InMemory(kLarge)));  // held only for the statement
  EXPECT_EQ(budget.Counted(), kLarge);
}

// Each case takes grants in order from an address ("a" or "b") and says
// whether each fits a budget of 100 bytes.
TEST(AnswerBudget, AnAddressHoldsAQuarterOrOneLargerAnswerAloneAndAnEmptyBudgetServesAnySize) {
  struct Take {
    const char* address;
    int64_t n;
    bool fits;
  };
  struct Case {
    const char* name;
    std::vector<Take> takes;
  };
  const Case cases[] = {
      {"an empty budget serves one answer of any size, alone",
       {{"a", 1000, true}, {"b", 1, false}, {"a", 1, false}}},
      {"a quarter each, then nothing more for the address",
       {{"a", 25, true}, {"a", 1, false}, {"b", 25, true}, {"b", 1, false}, {"c", 25, true}}},
      {"one larger answer while the address holds nothing else and the budget has room",
       {{"b", 10, true}, {"a", 60, true}, {"a", 1, false}, {"c", 31, false}, {"c", 30, true}}},
      {"a larger answer finds no room beside others",
       {{"b", 20, true}, {"c", 20, true}, {"a", 61, false}, {"a", 60, true}}},
  };
  for (const Case& tc : cases) {
    sys::AnswerBudget budget(100);
    std::vector<sys::AnswerBudget::Grant> held;
    for (size_t i = 0; i < tc.takes.size(); ++i) {
      const Take& t = tc.takes[i];
      std::optional<sys::AnswerBudget::Grant> g = budget.TryTake(std::string(t.address) + ":" + std::to_string(i), t.n);
      EXPECT_EQ(g.has_value(), t.fits) << tc.name << ", take " << i;
      if (g) held.push_back(std::move(*g));
    }
  }
}

TEST(AnswerBudget, AGrantGivenBackFreesItsAddressAndTheBudget) {
  sys::AnswerBudget budget(100);
  std::optional<sys::AnswerBudget::Grant> first = budget.TryTake("a:1", 60);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget.TryTake("a:2", 10));
  first.reset();
  EXPECT_EQ(budget.Counted(), 0);
  EXPECT_EQ(budget.CountedFor("a"), 0);
  std::optional<sys::AnswerBudget::Grant> again = budget.TryTake("a:2", 10);
  EXPECT_TRUE(again);
  EXPECT_EQ(budget.CountedFor("a:9"), 10);

  sys::AnswerBudget unlimited(0);
  auto g1 = unlimited.TryTake("a", int64_t(1) << 40), g2 = unlimited.TryTake("a", int64_t(1) << 40);
  EXPECT_TRUE(g1 && g2);
}

// A reader without room waits for bytes to come back rather than trying
// again blindly: the wait ends when a grant goes, also one that went between
// the reader's try and its wait.
TEST(AnswerBudget, AReaderWithoutRoomWakesWhenBytesAreGivenBack) {
  sys::AnswerBudget budget(1 << 20);
  auto held = budget.TryTake("10.0.0.1:1", 1 << 20);
  ASSERT_TRUE(held);
  const uint64_t seen = sys::answersGivenBack();
  EXPECT_FALSE(budget.TryTake("10.0.0.2:1", 1 << 19));
  EXPECT_FALSE(sys::waitGivenBack(seen, std::chrono::milliseconds(1))) << "nothing was given back";
  std::thread giver([&] { held.reset(); });
  EXPECT_TRUE(sys::waitGivenBack(seen, std::chrono::minutes(5)));
  giver.join();
  EXPECT_TRUE(budget.TryTake("10.0.0.2:1", 1 << 19));
  EXPECT_TRUE(sys::waitGivenBack(seen, std::chrono::minutes(5))) << "a give-back before the wait ends it at once";
}

}  // namespace
