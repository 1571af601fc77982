// The memory that web answers in flight may hold of the process's own: stored
// files decoded (decompressed) or converted for an answer, and export records
// with their encoding, each held until its reader has taken it. A reader that
// stops reading keeps its answer for as long as the connection's write
// deadline allows; the budget bounds what all of them hold together. A view of
// a mapped data file (an uncompressed stored file) costs no such memory and is
// never counted, nor is an answer below kCountedAnswer, which leaves for the
// socket's buffer at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "pelkit/util/shared_bytes.h"

namespace ux {

inline constexpr int64_t kCountedAnswer = 64 << 10;

class AnswerBudget {
 public:
  // `limit` bytes in all; 0: no limit.
  explicit AnswerBudget(int64_t limit) : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Bytes counted until the grant goes.
  class Grant {
   public:
    Grant(Grant&& o) noexcept : budget_(o.budget_), n_(o.n_) { o.budget_ = nullptr; }
    Grant& operator=(Grant&&) = delete;
    ~Grant();

   private:
    friend class AnswerBudget;
    Grant(AnswerBudget* budget, int64_t n) : budget_(budget), n_(n) {}
    AnswerBudget* budget_;
    int64_t n_;
  };

  // `n` bytes now, or none when they do not fit beside what is counted. While
  // nothing is counted any size fits, so that an answer larger than the whole
  // budget is still served, alone.
  std::optional<Grant> TryTake(int64_t n);
  // The bytes of an answer, counted for as long as they are used; none when
  // they do not fit. Views of mapped files and small answers pass uncounted.
  std::optional<pelkit::util::SharedBytes> Hold(pelkit::util::SharedBytes bytes);

  int64_t Counted() const;

 private:
  bool Fits(int64_t used, int64_t n) const { return limit_ <= 0 || used == 0 || used + n <= limit_; }
  void Give(int64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  const int64_t limit_;
  std::atomic<int64_t> used_{0};
};

// The process's budget, of sys::HttpAnswerMemory bytes (read at first use,
// after the settings are in place).
AnswerBudget& answerBudget();

}  // namespace ux
