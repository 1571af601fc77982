// The budgets of answers in flight, shared by client address.
#include "sys/answer_budget.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <utility>

#include "sys/conf.h"
#include "tavrin/thrift/net.h"

namespace sys {

namespace {

// The count of give-backs, and where readers without room wait for it.
struct GivenBack {
  // count rises once per give-back and never falls, so a reader compares it with the value it saw
  // earlier; waiters counts the threads inside waitGivenBack, so a give-back with nobody waiting
  // skips the mutex and the notify.
  std::atomic<uint64_t> count{0};
  std::atomic<int> waiters{0};
  std::mutex mu;
  std::condition_variable moved;
};

GivenBack& givenBack() {
  static GivenBack* g = new GivenBack;  // never destroyed: grants may outlive main
  return *g;
}

void signalGivenBack() {
  GivenBack& g = givenBack();
  g.count.fetch_add(1);
  // The waiter raises waiters before it takes mu and tests the count, and the giver raises count
  // before it reads waiters, so either the giver sees the waiter or the waiter's predicate sees
  // the new count.
  if (g.waiters.load() == 0) return;
  { std::lock_guard lk(g.mu); }  // a waiter between its check and its sleep is asleep now
  g.moved.notify_all();
}

}  // namespace

uint64_t answersGivenBack() { return givenBack().count.load(); }

bool waitGivenBack(uint64_t seen, std::chrono::milliseconds upTo) {
  GivenBack& g = givenBack();
  g.waiters.fetch_add(1);
  std::unique_lock lk(g.mu);
  // The predicate is tested under mu before the first sleep, so a give-back that came after `seen`
  // was read ends the wait at once; false only when upTo passed with the count still at `seen`.
  const bool moved = g.moved.wait_for(lk, upTo, [&] { return g.count.load() != seen; });
  lk.unlock();
  g.waiters.fetch_sub(1);
  return moved;
}

AnswerBudget::Grant::~Grant() {
  if (budget_ != nullptr) budget_->Give(address_, n_);
}

bool AnswerBudget::Fits(int64_t mine, int64_t n) const {
  // With no limit, or nothing held by anyone, every request fits, which is how an empty budget
  // serves one answer of any size. Example with limit 256 MiB (share 64 MiB): an address holding
  // 10 MiB asking for 60 MiB is refused (70 > 64); an address holding nothing asking for 200 MiB
  // while 50 MiB are used fits (250 <= 256).
  if (limit_ <= 0 || used_ == 0) return true;
  if (used_ + n > limit_) return false;
  return mine == 0 || mine + n <= limit_ / 4;
}

std::optional<AnswerBudget::Grant> AnswerBudget::TryTake(std::string_view address, int64_t n) {
  // Only the host is kept, so every port of one IP shares a single entry and a single share.
  std::string key(thrift::HostOf(address));
  std::lock_guard lk(mu_);
  auto it = byAddress_.find(key);
  if (!Fits(it == byAddress_.end() ? 0 : it->second, n)) return std::nullopt;
  // The check and both counts change under the same lock, so two takers cannot both fit into the
  // same room.
  used_ += n;
  if (it == byAddress_.end()) {
    byAddress_.emplace(key, n);
  } else {
    it->second += n;
  }
  // The grant keeps the host key and its size; its destructor hands them to Give, and a moved-from
  // grant has a null budget and gives nothing back.
  return Grant(this, std::move(key), n);
}

void AnswerBudget::Give(const std::string& address, int64_t n) {
  {
    std::lock_guard lk(mu_);
    used_ -= n;
    auto it = byAddress_.find(address);
    // An entry that drops to zero or below is erased, keeping byAddress_ to addresses that hold
    // bytes, which the `mine == 0` case of Fits relies on.
    if (it != byAddress_.end() && (it->second -= n) <= 0) byAddress_.erase(it);
  }
  // Waiters are woken after mu_ is released, so a woken reader can take the lock in TryTake at
  // once.
  signalGivenBack();
}

std::optional<pelkit::util::SharedBytes> AnswerBudget::Hold(std::string_view address,
                                                             pelkit::util::SharedBytes bytes) {
  // Mapped views and answers below kCountedAnswer come back as they are, with no grant.
  if (bytes.mapped() || static_cast<int64_t>(bytes.size()) < kCountedAnswer) return bytes;
  std::optional<Grant> grant = TryTake(address, static_cast<int64_t>(bytes.size()));
  if (!grant) return std::nullopt;
  struct Held {
    pelkit::util::SharedBytes bytes;
    Grant grant;
  };
  // The view is taken before the bytes move into Held; the grant lives in the same shared object
  // as the bytes, so it is given back only when that object is destroyed.
  std::string_view view = bytes.view();
  auto held = std::make_shared<const Held>(Held{std::move(bytes), std::move(*grant)});
  return pelkit::util::SharedBytes(std::move(held), view);
}

int64_t AnswerBudget::Counted() const {
  std::lock_guard lk(mu_);
  return used_;
}

int64_t AnswerBudget::CountedFor(std::string_view address) const {
  std::lock_guard lk(mu_);
  auto it = byAddress_.find(std::string(thrift::HostOf(address)));
  return it == byAddress_.end() ? 0 : it->second;
}

AnswerBudget& webAnswerMemory() {
  // The local static reads the setting on the first call only; a later change to HttpAnswerMemory
  // does not reach this budget.
  static AnswerBudget budget(HttpAnswerMemory);
  return budget;
}

AnswerBudget& rpcAnswerMemory() {
  static AnswerBudget budget(RpcAnswerMemory);
  return budget;
}

AnswerBudget& answerDisk() {
  static AnswerBudget budget(AnswerDisk);
  return budget;
}

}  // namespace sys
