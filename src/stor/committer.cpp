// Group commit: a leader merges the queued writes into one store write.
#include "stor/committer.h"

#include <algorithm>
#include <thread>
#include <tuple>

#include "stor/keys.h"
#include "stub/records.h"

namespace stor {

namespace {
// Rounds a leader runs after its own write is done before handing over, so
// that it keeps the store busy without making its own caller wait long.
constexpr int kExtraRounds = 4;
// Pauses a waiter spins before it sleeps (some tens of microseconds).
constexpr int kSpins = 4000;
}  // namespace

Committer::Committer(DBPtr db, int64_t count, int64_t seq)
    : db_(std::move(db)),
      maxSpinning_(std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2 - 1)),
      count_(count),
      seq_(seq) {}

void Committer::SetLength(int64_t node, int64_t length) {
  std::lock_guard lock(mu_);
  lengths_[node] = length;
}

bool Committer::done(const Commit& c) const { return written_.load(std::memory_order_acquire) >= c.ticket; }
bool Committer::handed(const Commit& c) const { return lead_.load(std::memory_order_acquire) == c.ticket; }

void Committer::announce() {
  event_.fetch_add(1, std::memory_order_release);
  event_.notify_all();
}

void Committer::await(const Commit& c) {
  // A group write takes microseconds: spinning a little first spares the waiter
  // (and the leader's wake-up) a trip through the scheduler.
  if (spinning_.fetch_add(1, std::memory_order_relaxed) < maxSpinning_) {
    for (int spin = 0; spin < kSpins && !done(c) && !handed(c); ++spin) __builtin_ia32_pause();
  }
  spinning_.fetch_sub(1, std::memory_order_relaxed);
  for (;;) {
    uint64_t e = event_.load(std::memory_order_acquire);
    if (done(c) || handed(c)) return;
    event_.wait(e, std::memory_order_acquire);
  }
}

Error Committer::Write(Commit& c) {
  std::unique_lock lock(mu_);
  c.ticket = ++tickets_;
  queue_.push_back(&c);
  if (leading_) {
    lock.unlock();
    await(c);
    if (done(c)) return c.err;
    lock.lock();  // handed the lead; our commit is still queued
  } else {
    leading_ = true;
  }
  lead(c, lock);
  return c.err;
}

void Committer::lead(Commit& own, std::unique_lock<std::mutex>& lock) {
  int extra = 0;
  std::vector<Commit*> group;
  while (!queue_.empty()) {
    group.clear();
    group.swap(queue_);
    lock.unlock();
    writeGroup(group);
    lock.lock();
    if (done(own) && ++extra > kExtraRounds) break;
  }
  if (queue_.empty()) {
    leading_ = false;
    return;
  }
  // Hand the lead to the oldest waiter, whose commit is still queued.
  lead_.store(queue_.front()->ticket, std::memory_order_release);
  announce();
}

void Committer::writeGroup(std::vector<Commit*>& group) {
  PutSet puts;
  DelList dels;
  int64_t count = count_.load(std::memory_order_relaxed);
  int64_t seq = seq_.load(std::memory_order_relaxed);
  std::unordered_map<int64_t, int64_t> raised;  // node -> new used length
  std::unordered_map<int64_t, int64_t> dead;    // node -> dead bytes to add
  std::vector<std::tuple<pelkit::mmap::Mmap*, int64_t, int64_t>> syncs;  // file, from, to
  for (Commit* c : group) {
    for (auto& kv : c->puts) puts.push_back(std::move(kv));
    for (auto& k : c->dels) dels.push_back(std::move(k));
    count += c->countDelta;
    if (c->seqId > seq) seq = c->seqId;
    if (c->lengthNode) {
      auto it = lengths_.find(*c->lengthNode);
      int64_t cur = it == lengths_.end() ? 0 : it->second;
      int64_t& r = raised.try_emplace(*c->lengthNode, cur).first->second;
      if (c->lengthEnd > r) r = c->lengthEnd;
    }
    for (auto [node, bytes] : c->rmsize) dead[node] += bytes;
    if (c->syncFile) {
      auto it = std::find_if(syncs.begin(), syncs.end(), [&](const auto& s) { return std::get<0>(s) == c->syncFile; });
      if (it == syncs.end()) {
        syncs.emplace_back(c->syncFile, c->syncFrom, c->syncTo);
      } else {
        std::get<1>(*it) = std::min(std::get<1>(*it), c->syncFrom);
        std::get<2>(*it) = std::max(std::get<2>(*it), c->syncTo);
      }
    }
  }
  if (count != count_.load(std::memory_order_relaxed)) puts.emplace_back(keyCount, BE64(count));
  if (seq != seq_.load(std::memory_order_relaxed)) puts.emplace_back(keySeq, BE64(seq));
  for (auto [node, len] : raised) {
    auto it = lengths_.find(node);
    if (it == lengths_.end() || len > it->second) puts.emplace_back(LengthKey(node), BE64(len));
  }
  Error err;
  // The records first: metadata never names bytes that are not on disk.
  for (auto [mm, from, to] : syncs) {
    if ((err = mm->SyncToDisk(from, to - from))) break;
  }
  for (auto [node, bytes] : dead) {
    if (err) break;
    // A file without a node record keeps none (it is not one of ours).
    auto rec = db_->Get(NodeKey(node));
    if (IsNotFound(rec.err)) continue;
    if (rec.err) {
      err = rec.err;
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
  // Every commit's answer first; then one release of the group's last ticket
  // and one wake-up for all its waiters. The commits are not touched again.
  for (Commit* c : group) c->err = err;
  written_.store(group.back()->ticket, std::memory_order_release);
  announce();
}

}  // namespace stor
