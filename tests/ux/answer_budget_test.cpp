// The answer budget: what it counts, what fits, and that a grant is given
// back when the answer's bytes go.
#include "ux/answer_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using pelkit::util::SharedBytes;

// In-memory bytes of n 'm', as opposed to Mapped bytes.
SharedBytes InMemory(size_t n) { return SharedBytes::Own(std::string(n, 'm')); }

TEST(AnswerBudget, CountsDecodedAnswersWhileTheyAreHeldAndNeverMappedOrSmallOnes) {
  constexpr int64_t kLarge = 1 << 20;
  ux::AnswerBudget budget(2 * kLarge + 10);
  auto mapping = std::make_shared<std::string>(4 * kLarge, 'f');
  // Mapped answers and answers below kCountedAnswer are never counted, so the count stays 0 even
  // with 4 MiB mapped.
  std::optional<SharedBytes> mapped = budget.Hold(SharedBytes::Mapped(mapping, *mapping));
  std::optional<SharedBytes> small = budget.Hold(InMemory(ux::kCountedAnswer - 1));
  ASSERT_TRUE(mapped && small);
  EXPECT_EQ(mapped->size(), 4u * kLarge);
  EXPECT_EQ(budget.Counted(), 0);

  std::optional<SharedBytes> a = budget.Hold(InMemory(kLarge));
  std::optional<SharedBytes> b = budget.Hold(InMemory(kLarge));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->view(), std::string(kLarge, 'm'));
  EXPECT_EQ(budget.Counted(), 2 * kLarge);
  // Two counted 1 MiB answers leave only 10 bytes of the budget, so a third is refused.
  EXPECT_FALSE(budget.Hold(InMemory(kLarge))) << "past the budget";
  EXPECT_TRUE(budget.Hold(InMemory(ux::kCountedAnswer - 1))) << "small answers still pass";
  SharedBytes copy = *a;  // a second user of the same answer
  a.reset();
  // The count drops only when the last copy of a held answer is released.
  EXPECT_EQ(budget.Counted(), 2 * kLarge) << "still held by the copy";
  copy = {};
  EXPECT_EQ(budget.Counted(), kLarge);
  // The returned optional is a temporary, destroyed at the end of the statement, so the count
  // returns to kLarge.
  EXPECT_TRUE(budget.Hold(InMemory(kLarge)));  // held only for the statement
  EXPECT_EQ(budget.Counted(), kLarge);
}

TEST(AnswerBudget, AnAnswerLargerThanTheBudgetIsServedAlone) {
  ux::AnswerBudget budget(100);
  // An answer larger than the whole budget is granted while nothing else is taken. Until it is
  // released, even 1 byte is refused; afterwards 60 fits.
  std::optional<ux::AnswerBudget::Grant> alone = budget.TryTake(1000);
  ASSERT_TRUE(alone);
  EXPECT_FALSE(budget.TryTake(1));
  alone.reset();
  EXPECT_TRUE(budget.TryTake(60));
  // A budget of 0 sets no limit, so two grants of 1 TiB both succeed.
  ux::AnswerBudget unlimited(0);
  auto g1 = unlimited.TryTake(int64_t(1) << 40), g2 = unlimited.TryTake(int64_t(1) << 40);
  EXPECT_TRUE(g1 && g2);
}

}  // namespace
