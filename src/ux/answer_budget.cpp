// The memory budget of web answers in flight.
#include "ux/answer_budget.h"

#include <memory>
#include <utility>

#include "sys/conf.h"

namespace ux {

// A moved-from grant has a null budget, so only the grant that holds the bytes last gives them
// back.
AnswerBudget::Grant::~Grant() {
  if (budget_ != nullptr) budget_->Give(n_);
}

std::optional<AnswerBudget::Grant> AnswerBudget::TryTake(int64_t n) {
  int64_t used = used_.load(std::memory_order_relaxed);
  // When compare_exchange_weak fails, it reloads `used` and Fits is checked again with the new
  // value. So two callers taking at once cannot both go past the limit on the same old count.
  do {
    if (!Fits(used, n)) return std::nullopt;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return Grant(this, n);
}

std::optional<pelkit::util::SharedBytes> AnswerBudget::Hold(pelkit::util::SharedBytes bytes) {
  // Views of mapped files and answers under 64 KiB pass uncounted.
  if (bytes.mapped() || static_cast<int64_t>(bytes.size()) < kCountedAnswer) return bytes;
  std::optional<Grant> grant = TryTake(static_cast<int64_t>(bytes.size()));
  if (!grant) return std::nullopt;
  struct Held {
    pelkit::util::SharedBytes bytes;
    Grant grant;
  };
  // The view is taken before the bytes move. The new SharedBytes keeps Held alive, so the grant is
  // given back when the last copy of the answer goes.
  std::string_view view = bytes.view();
  auto held = std::make_shared<const Held>(Held{std::move(bytes), std::move(*grant)});
  return pelkit::util::SharedBytes(std::move(held), view);
}

int64_t AnswerBudget::Counted() const { return used_.load(std::memory_order_relaxed); }

AnswerBudget& answerBudget() {
  static AnswerBudget budget(sys::HttpAnswerMemory);
  return budget;
}

}  // namespace ux
