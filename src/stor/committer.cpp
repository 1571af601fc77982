// Group commit: a flusher flushes the records of the queued appends, a leader
// merges the queued writes into one store write.
#include "stor/committer.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "stor/datafile.h"
#include "stor/keys.h"
#include "stub/records.h"

namespace stor {

namespace {
// How a waiter waits: pausing for a few microseconds (a small group is written
// by then), then yielding its processor to whoever needs it while it stays
// runnable, so that its answer needs no wake-up (which costs tens of
// microseconds when the processor has gone idle), and sleeping once the wait
// is long or the yields show other threads waiting for the processor.
constexpr int kPauses = 500;
constexpr std::chrono::microseconds kYieldFor{300};
// A yield that takes this long gave the processor to another thread; after a
// few of them the waiter sleeps rather than take turns with busy threads.
constexpr std::chrono::microseconds kSlowYield{3};
constexpr int kSlowYields = 3;
// Pauses the committer's thread waits for more commits before it gives the lead up.
constexpr int kIdlePauses = 4000;
// With every write synced, a group's answers are due after a device flush: its
// leader wakes up to this many sleepers itself, each with an equal share of any
// others to wake, rather than a chain of wake-ups that each wait to be scheduled.
constexpr int kDirectWakes = 16;

// A commit's word, and the committer thread's: waiting, asleep, then answered
// (a commit) or handed the lead (the thread). A waiter marks the word before it
// sleeps, so that only sleepers cost a wake-up call.
constexpr uint32_t kWaiting = 0, kSleeping = 1, kDone = 2;

uint32_t* word(std::atomic<uint32_t>& w) { return reinterpret_cast<uint32_t*>(&w); }

// Sleeps until the word leaves kWaiting; answers its new value.
uint32_t sleepOn(std::atomic<uint32_t>& w) {
  uint32_t s = kWaiting;
  if (w.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire)) {
    while ((s = w.load(std::memory_order_acquire)) == kSleeping) {
      ::syscall(SYS_futex, word(w), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    }
  }
  return s;
}

// Sets the word to kDone and wakes its sleeper, if any. The word's owner may be
// gone once it is set: only the futex call, which tolerates that, follows.
void signal(std::atomic<uint32_t>& w) {
  uint32_t* addr = word(w);
  if (w.exchange(kDone, std::memory_order_acq_rel) == kSleeping) {
    ::syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}
}  // namespace

Committer::Committer(DBPtr db, int64_t count, int64_t seq, Env* env, bool durable)
    : db_(std::move(db)), env_(env), durable_(durable), count_(count), seq_(seq) {
  // No thread to be had: whoever holds a stage then works it until it stays idle.
  try {
    meta_.thread = std::thread([this] { run(meta_, "committer"); });
    if (durable_) flush_.thread = std::thread([this] { run(flush_, "flusher"); });
  } catch (const std::system_error&) {
  }
}

Committer::~Committer() {
  stop_.store(true, std::memory_order_seq_cst);
  for (Stage* s : {&flush_, &meta_}) {
    if (!s->thread.joinable()) continue;
    signal(s->handed);
    s->thread.join();
  }
}

void Committer::SetLength(int64_t node, int64_t length) {
  std::lock_guard lock(lengthsMu_);
  lengths_[node] = length;
}

void Committer::push(std::atomic<Commit*>& queue, Commit& c) {
  c.state.store(kWaiting, std::memory_order_relaxed);
  c.wakeCount = 0;
  Commit* head = queue.load(std::memory_order_relaxed);
  do {
    c.older = head;
  } while (!queue.compare_exchange_weak(head, &c, std::memory_order_seq_cst, std::memory_order_relaxed));
}

void Committer::await(Commit& c) {
  using Clock = std::chrono::steady_clock;
  auto waiting = [&] { return c.state.load(std::memory_order_acquire) == kWaiting; };
  // A group that syncs takes milliseconds: staying awake for it only burns the
  // processor.
  const int pauses = durable_ ? 0 : kPauses;
  const auto yieldFor = durable_ ? std::chrono::microseconds(0) : kYieldFor;
  for (int i = 0; i < pauses && waiting(); ++i) __builtin_ia32_pause();
  const Clock::time_point start = Clock::now();
  Clock::time_point now = start;
  for (int slow = 0; waiting() && now - start < yieldFor && slow < kSlowYields;) {
    ::sched_yield();
    const Clock::time_point then = std::exchange(now, Clock::now());
    if (now - then > kSlowYield) ++slow;
  }
  sleepOn(c.state);
  // A sleeper may have been handed other sleepers of its group to wake.
  if (c.wakeCount > 0) wakeSleepers(c.wake, c.wakeCount, c.wakeCount / 2);
}

void Committer::wakeSleepers(Commit* list, int n, int handOn, bool evenly) {
  while (n > 0) {
    // The first is woken with `handOn` of the others to wake in turn.
    Commit* first = list;
    Commit* rest = first->wake;
    --n;
    handOn = std::min(handOn, n);
    Commit* last = nullptr;
    Commit* kept = rest;
    for (int i = 0; i < handOn; ++i) {
      last = kept;
      kept = kept->wake;
    }
    if (last) last->wake = nullptr;
    first->wake = handOn > 0 ? rest : nullptr;
    first->wakeCount = handOn;
    signal(first->state);
    list = kept;
    n -= handOn;
    if (!evenly) handOn = n / 2;
  }
}

Status Committer::Write(Commit& c) {
  if (!c.syncFile) {
    push(meta_.queued, c);
    if (!meta_.take()) {
      // Someone leads, and takes this commit before giving the lead up.
      await(c);
      return c.status;
    }
    // No one led: the queue is written here at once. It holds this commit unless
    // the last leader took and answered it just before it gave the lead up.
    leadOnce();
    return c.status;
  }
  push(flush_.queued, c);
  if (flush_.take()) {
    // No one flushed: the flush queue is flushed here at once, and its metadata
    // written here too when no one leads. The flush stage is given up before,
    // so that the next batch's records are flushed while this one's metadata is
    // written.
    if (Commit* newest = flush_.queued.exchange(nullptr, std::memory_order_acq_rel)) flushTaken(newest);
    if (flush_.queued.load(std::memory_order_seq_cst) != nullptr || flush_.release()) handOn(flush_);
    if (meta_.take()) leadOnce();
  }
  // Otherwise the flusher takes this commit before giving the stage up, and
  // whoever leads takes it once flushed.
  await(c);
  return c.status;
}

void Committer::leadOnce() {
  if (Commit* newest = meta_.queued.exchange(nullptr, std::memory_order_acq_rel)) writeTaken(newest);
  // More came meanwhile: the committer's thread goes on with them.
  if (meta_.queued.load(std::memory_order_seq_cst) != nullptr || meta_.release()) handOn(meta_);
}

void Committer::handOn(Stage& s) {
  if (s.thread.joinable()) {
    signal(s.handed);
  } else {
    untilIdle(s);
  }
}

void Committer::untilIdle(Stage& s) {
  if (&s == &flush_) {
    flushUntilIdle();
  } else {
    leadUntilIdle();
  }
}

void Committer::run(Stage& s, const char* name) {
  pthread_setname_np(pthread_self(), name);
  for (;;) {
    sleepOn(s.handed);
    s.handed.store(kWaiting, std::memory_order_relaxed);
    if (stop_.load(std::memory_order_seq_cst)) return;
    untilIdle(s);
  }
}

bool Committer::Stage::release() {
  busy.store(false, std::memory_order_seq_cst);
  // A writer that queued before the store above found the stage taken and waits:
  // its commit is seen here, or it took the stage itself.
  return queued.load(std::memory_order_seq_cst) != nullptr && take();
}

bool Committer::flushTaken(Commit* newest) {
  Commit* oldest = linkNewer(newest);
  // One flush per data file, over the whole range the batch wrote there.
  Status err;
  try {
    flushRanges_.clear();
    for (Commit* c = oldest; c; c = c->newer) {
      auto it = std::find_if(flushRanges_.begin(), flushRanges_.end(),
                             [&](const FlushRange& r) { return r.file == c->syncFile; });
      if (it == flushRanges_.end()) {
        flushRanges_.push_back({c->syncFile, c->syncFence, c->syncFrom, c->syncTo});
      } else {
        it->from = std::min(it->from, c->syncFrom);
        it->to = std::max(it->to, c->syncTo);
      }
    }
    for (FlushRange& r : flushRanges_) {
      if (r.fence) {
        // Every record reserved below `to` is complete once the appends copying
        // now are done; the flush starts where the last one there ended, so
        // that the records of appends still under way in between go too.
        { std::unique_lock waitForCopies(r.fence->copies); }
        r.from = std::min(r.from, r.fence->flushedTo.load(std::memory_order_relaxed));
      }
      if ((err = env_->SyncMapped(*r.file, r.from, r.to - r.from))) break;
      if (r.fence && r.to > r.fence->flushedTo.load(std::memory_order_relaxed))
        r.fence->flushedTo.store(r.to, std::memory_order_relaxed);
    }
  } catch (const std::exception& e) {
    err = Status::IOError(std::string("record flush failed: ") + e.what());
  } catch (...) {
    err = Status::IOError("record flush failed");
  }
  if (err) {
    // No metadata of theirs is written: their records may not be on disk.
    answer(oldest, err);
    return false;
  }
  Commit* head = meta_.queued.load(std::memory_order_relaxed);
  do {
    oldest->older = head;
  } while (!meta_.queued.compare_exchange_weak(head, newest, std::memory_order_seq_cst, std::memory_order_relaxed));
  return true;
}

void Committer::flushUntilIdle() {
  for (;;) {
    if (Commit* newest = flush_.queued.exchange(nullptr, std::memory_order_acq_rel)) {
      // A flushed batch is written by whoever leads, else by the committer's thread.
      if (flushTaken(newest) && meta_.take()) handOn(meta_);
      continue;
    }
    if (!flush_.release()) return;
  }
}

void Committer::leadUntilIdle() {
  for (;;) {
    if (Commit* newest = meta_.queued.exchange(nullptr, std::memory_order_acq_rel)) {
      writeTaken(newest);
      continue;
    }
    const int idle = durable_ ? 0 : kIdlePauses;
    for (int i = 0; i < idle && meta_.queued.load(std::memory_order_acquire) == nullptr; ++i) {
      __builtin_ia32_pause();
    }
    if (meta_.queued.load(std::memory_order_acquire) == nullptr && !meta_.release()) return;
  }
}

Commit* Committer::linkNewer(Commit* newest) {
  Commit* oldest = newest;
  newest->newer = nullptr;
  for (; oldest->older; oldest = oldest->older) oldest->older->newer = oldest;
  return oldest;
}

void Committer::writeTaken(Commit* newest) {
  Commit* oldest = linkNewer(newest);
  // A failure thrown inside the write fails the group like a failed write: every
  // commit of it is still answered, and the lead is still given up or handed on.
  Status err;
  try {
    err = writeGroup(oldest, newest);
  } catch (const std::exception& e) {
    err = Status::IOError(std::string("metadata write failed: ") + e.what());
  } catch (...) {
    err = Status::IOError("metadata write failed");
  }
  answer(oldest, err);
}

void Committer::answer(Commit* oldest, const Status& err) const {
  // Waiters that are awake take their answer at once, oldest first; a commit is
  // not touched once answered. Sleepers are woken by one call here: the woken
  // one wakes the others, handing each of those it wakes half of the rest to
  // wake in turn, so that the wake-up calls of a large group are spread over
  // its waiters and do not hold up the next group.
  Commit* sleepers = nullptr;
  Commit** tail = &sleepers;
  int asleep = 0;
  for (Commit* c = oldest; c;) {
    Commit* next = c->newer;
    c->status = err;
    uint32_t s = kWaiting;
    if (!c->state.compare_exchange_strong(s, kDone, std::memory_order_acq_rel, std::memory_order_acquire)) {
      *tail = c;  // asleep: it stays until its word is set
      tail = &c->wake;
      ++asleep;
    }
    c = next;
  }
  *tail = nullptr;
  if (durable_) {
    wakeSleepers(sleepers, asleep, (asleep + kDirectWakes - 1) / kDirectWakes - 1, true);
  } else {
    wakeSleepers(sleepers, asleep, asleep - 1);
  }
}

Status Committer::writeGroup(Commit* oldest, Commit* newest) {
  int64_t count = count_.load(std::memory_order_relaxed);
  int64_t seq = seq_.load(std::memory_order_relaxed);
  std::lock_guard lengthsLock(lengthsMu_);
  // The leader's lists, kept from group to group so that their memory is reused.
  Scratch& g = scratch_;
  g.clear();
  PutSet& puts = g.puts;
  DelList& dels = g.dels;
  auto& raised = g.raised;
  auto& dead = g.dead;
  auto entry = [](std::vector<std::pair<int64_t, int64_t>>& list, int64_t node, int64_t initial) -> int64_t& {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == node; });
    if (it != list.end()) return it->second;
    return list.emplace_back(node, initial).second;
  };
  size_t n = 0;
  for (Commit* c = oldest;; c = c->newer) {
    n += c->puts.size();
    if (c == newest) break;
  }
  puts.reserve(n + 4);
  for (Commit* c = oldest;; c = c->newer) {
    for (auto& kv : c->puts) puts.push_back(std::move(kv));
    for (auto& k : c->dels) dels.push_back(std::move(k));
    count += c->countDelta;
    if (c->seqId > seq) seq = c->seqId;
    if (c->lengthNode) {
      int64_t& r = entry(raised, *c->lengthNode, 0);
      if (c->lengthEnd > r) r = c->lengthEnd;
    }
    for (auto [node, bytes] : c->rmsize) entry(dead, node, 0) += bytes;
    if (c == newest) break;
  }
  if (count != count_.load(std::memory_order_relaxed)) puts.emplace_back(keyCount, BE64(count));
  if (seq != seq_.load(std::memory_order_relaxed)) puts.emplace_back(keySeq, BE64(seq));
  // Only lengths that go up are written: they never go backwards.
  std::erase_if(raised, [&](const auto& r) {
    auto it = lengths_.find(r.first);
    return it != lengths_.end() && r.second <= it->second;
  });
  for (auto [node, len] : raised) puts.emplace_back(LengthKey(node), BE64(len));
  // The records of the group are on disk already: the flush stage passed them on.
  Status err;
  for (auto [node, bytes] : dead) {
    if (err) break;
    // A file without a node record keeps none (it is not one of ours).
    auto rec = db_->Get(NodeKey(node));
    if (rec.status.IsNotFound()) continue;
    if (rec.status) {
      err = rec.status;
      break;
    }
    stub::KivNodeBean nb;
    if (!nb.ParseFromString(rec.value)) continue;
    nb.set_rmsize(nb.rmsize() + bytes);
    puts.emplace_back(NodeKey(node), nb.SerializeAsString());
  }
  if (!err) err = db_->Batch(puts, dels);
  if (!err) {
    count_.store(count, std::memory_order_release);
    seq_.store(seq, std::memory_order_release);
    for (auto [node, len] : raised) lengths_[node] = len;
  }
  g.clear();
  return err;
}

void Committer::Scratch::clear() {
  // A group far larger than usual (a bulk load) does not keep its memory.
  constexpr size_t kKept = 1024;
  if (puts.capacity() > kKept) PutSet().swap(puts);
  if (dels.capacity() > kKept) DelList().swap(dels);
  puts.clear();
  dels.clear();
  raised.clear();
  dead.clear();
}

}  // namespace stor
