// The budgets of answers in flight: the memory that decoded or converted
// stored files, RPC replies and export records hold until their reader has
// taken them, and the disk that temporary files of large decoded contents
// take. A reader that stops reading keeps its answer for as long as its
// connection's write deadline allows; a budget bounds what all of them hold
// together, and is shared by client address (the IP, whatever the port): an
// address holds at most a quarter of it, or one larger answer while it holds
// nothing else there and the budget has room. An empty budget serves one
// answer of any size, so that no answer is too large to be served alone. A
// view of a mapped file (an uncompressed stored file, a temporary file) costs
// no memory of the process's own and is never counted, nor is an answer below
// kCountedAnswer, which leaves for the socket's buffer at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pelkit/util/shared_bytes.h"

namespace sys {

inline constexpr int64_t kCountedAnswer = 64 << 10;

class AnswerBudget {
 public:
  // `limit` bytes in all; 0: no limit.
  explicit AnswerBudget(int64_t limit) : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Bytes counted for an address until the grant goes.
  class Grant {
   public:
    Grant(Grant&& o) noexcept : budget_(o.budget_), address_(std::move(o.address_)), n_(o.n_) {
      o.budget_ = nullptr;
    }
    Grant& operator=(Grant&&) = delete;
    ~Grant();

   private:
    friend class AnswerBudget;
    Grant(AnswerBudget* budget, std::string address, int64_t n)
        : budget_(budget), address_(std::move(address)), n_(n) {}
    AnswerBudget* budget_;
    std::string address_;
    int64_t n_;
  };

  // `n` bytes for `address` ("ip" or "ip:port"), or none when they do not fit
  // its share (see above).
  std::optional<Grant> TryTake(std::string_view address, int64_t n);
  // The bytes of an answer to `address`, counted for as long as they are used;
  // none when they do not fit. Views of mapped files and small answers pass
  // uncounted.
  std::optional<pelkit::util::SharedBytes> Hold(std::string_view address, pelkit::util::SharedBytes bytes);

  int64_t Counted() const;
  int64_t CountedFor(std::string_view address) const;
  int64_t Limit() const { return limit_; }

 private:
  bool Fits(int64_t mine, int64_t n) const;
  void Give(const std::string& address, int64_t n);

  const int64_t limit_;
  mutable std::mutex mu_;
  int64_t used_ = 0;
  std::unordered_map<std::string, int64_t> byAddress_;  // only addresses holding bytes
};

// Give-backs to any answer budget of the process, counted: a reader that found
// no room takes the count before it tries and waits for it to move, so that it
// tries again only once bytes came back (never a lost wake-up: a give-back
// between its try and its wait ends the wait at once). The giver takes a lock
// only while someone waits.
uint64_t answersGivenBack();
// Waits until the count has passed `seen` or `upTo` has gone by; true when it moved.
bool waitGivenBack(uint64_t seen, std::chrono::milliseconds upTo);

// Waits for a give-back past `seen` while the waiter's reader stays (`gone()`
// is looked at every 20 ms) and `until` has not come; true when bytes came
// back, false when the reader left or the time is up.
template <class Gone>
bool waitGivenBackWhile(uint64_t seen, std::chrono::steady_clock::time_point until, Gone&& gone) {
  do {
    if (gone() || std::chrono::steady_clock::now() >= until) return false;
  } while (!waitGivenBack(seen, std::chrono::milliseconds(20)));
  return true;
}

// The process's budgets, read from the settings at first use (after the
// settings are in place): web answers (sys::HttpAnswerMemory), RPC replies
// (sys::RpcAnswerMemory) and temporary files of decoded contents
// (sys::AnswerDisk).
AnswerBudget& webAnswerMemory();
AnswerBudget& rpcAnswerMemory();
AnswerBudget& answerDisk();

}  // namespace sys
