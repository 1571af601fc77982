// Group commit of the engine's metadata writes. Every operation hands its whole
// write (puts, deletes and its effect on the counters, a data file's used length
// and a data file's dead bytes) to Write, which merges the writes queued at that
// moment into one store write: one leader at a time takes the queue, writes it
// and answers each caller after its own write is in the store (and synced when
// the store syncs). Each operation's write stays all or nothing.
//
// The committer owns the counter, used-length and node records: it computes
// them from the writes it has committed, so they never go backwards whatever
// order concurrent operations reach it in. Callers never put those keys
// themselves, and never name one key in two writes that may be in flight at once
// (the engine's stripes see to that). With Commit::syncFile the record a commit
// refers to reaches the disk before the commit's metadata is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pelkit/mmap/mmap.h"
#include "stor/db.h"

namespace stor {

struct Commit {
  PutSet puts;
  DelList dels;
  int64_t countDelta = 0;  // change of the number of paths
  int64_t seqId = 0;       // a path id given by this operation (0: none)
  // Raises the used length of data file `lengthNode` to cover `lengthEnd`.
  std::optional<int64_t> lengthNode;
  int64_t lengthEnd = 0;
  // Adds dead bytes to data files' node records.
  std::vector<std::pair<int64_t, int64_t>> rmsize;
  // A record to flush to disk before any metadata is written: the leader
  // flushes the records of a whole group at once, file by file.
  pelkit::mmap::Mmap* syncFile = nullptr;
  int64_t syncFrom = 0, syncTo = 0;

  // Filled by the committer.
  Error err;
  uint64_t ticket = 0;  // its place in the order of commits
};

class Committer {
 public:
  // `count` and `seq` are the counters as loaded at start.
  Committer(DBPtr db, int64_t count, int64_t seq);

  // Writes the commit with whatever else is queued; answers its own outcome.
  Error Write(Commit& c);

  // The used length last committed for a data file, for files reopened at start.
  void SetLength(int64_t node, int64_t length);

  int64_t Count() const { return count_.load(std::memory_order_acquire); }
  int64_t Seq() const { return seq_.load(std::memory_order_acquire); }

 private:
  // Runs as leader until the queue is empty or its turn is over.
  void lead(Commit& own, std::unique_lock<std::mutex>& lock);
  void writeGroup(std::vector<Commit*>& group);
  // Waiters sleep on one shared word, so that a leader wakes a whole group with
  // one call and never touches a commit after its answer is released.
  void await(const Commit& c);
  void announce();
  bool done(const Commit& c) const;
  bool handed(const Commit& c) const;

  DBPtr db_;
  std::mutex mu_;
  std::vector<Commit*> queue_;
  bool leading_ = false;
  uint64_t tickets_ = 0;                 // under mu_
  std::atomic<uint64_t> written_{0};     // every commit up to this ticket is answered
  std::atomic<uint64_t> lead_{0};        // the ticket handed the lead
  std::atomic<uint64_t> event_{0};       // changes with each of the two above
  // Waiters spinning now: only as many spin as there are spare processors, so
  // that spinning never takes the leader's processor.
  std::atomic<int> spinning_{0};
  const int maxSpinning_;

  // Touched only by the leader.
  std::unordered_map<int64_t, int64_t> lengths_;
  std::atomic<int64_t> count_;
  std::atomic<int64_t> seq_;
};

}  // namespace stor
