// Group commit of the engine's metadata writes. Every operation hands its whole
// write (puts, deletes and its effect on the counters, a data file's used length
// and a data file's dead bytes) to Write, which merges the writes queued at that
// moment into one store write: one leader at a time takes the queue, writes it
// and answers each caller after its own write is in the store (and synced when
// the store syncs). Each operation's write stays all or nothing.
//
// The queue is a lock-free list. A writer that finds no one leading writes the
// queue itself (an idle store answers at once, without a hand-off); when more
// commits have queued meanwhile it hands the lead to the committer's own thread,
// which writes group after group while commits keep coming, so that a busy
// store is written from one processor with its caches warm, and gives the lead
// up after a short idle spell. Waiters wait on a word of their own commit:
// pausing briefly, then yielding their processor while staying runnable, and
// sleeping once the wait is long or other threads want the processor; only
// sleepers cost a wake-up call. When every write syncs, waiters sleep at once.
//
// A commit whose record must reach the disk first (Commit::syncFile) passes a
// flush stage before that queue, built the same way: one flusher at a time takes
// every commit waiting for a flush, flushes each data file once over the whole
// range the batch wrote, and only then queues the batch for its metadata write.
// The two stages overlap: while one group's metadata is written and synced,
// the records of the next are flushed, and metadata never names bytes that
// are not on disk. An idle store runs both stages in the writer's own thread;
// a busy one hands them to the flusher's and the committer's threads.
//
// The committer owns the counter, used-length and node records: it computes
// them from the writes it has committed, so they never go backwards whatever
// order concurrent operations reach it in. Callers never put those keys
// themselves, and never name one key in two writes that may be in flight at once
// (the engine's stripes see to that).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pelkit/mmap/mmap.h"
#include "stor/db.h"
#include "stor/env.h"

namespace stor {

struct FlushFence;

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
  // A record to flush to disk before the commit's metadata is written: the
  // flush stage flushes the records of a whole batch at once, file by file
  // (with the file's fence, from the end of its flushed prefix).
  pelkit::mmap::Mmap* syncFile = nullptr;
  FlushFence* syncFence = nullptr;
  int64_t syncFrom = 0, syncTo = 0;

  // Filled by the committer.
  Status status;

 private:
  friend class Committer;
  Commit* older = nullptr;  // queued before this one
  Commit* newer = nullptr;  // queued after this one, within a group
  std::atomic<uint32_t> state{0};
  // Sleepers of the same group that this one wakes once woken itself.
  Commit* wake = nullptr;
  int wakeCount = 0;
};

class Committer {
 public:
  // `count` and `seq` are the counters as loaded at start; records are synced
  // through `env`. With `durable` every write syncs, groups take a device
  // sync's time, and waiters sleep at once instead of pausing and yielding.
  Committer(DBPtr db, int64_t count, int64_t seq, Env* env = Env::Default(), bool durable = false);
  // Ends the committer's threads; no Write may be under way. Without a thread
  // (none could be made), a leader or flusher works until its queue stays empty.
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Writes the commit with whatever else is queued; answers its own outcome.
  // A commit is written once.
  Status Write(Commit& c);

  // The used length last committed for a data file, for files reopened at start.
  void SetLength(int64_t node, int64_t length);

  int64_t Count() const { return count_.load(std::memory_order_acquire); }
  int64_t Seq() const { return seq_.load(std::memory_order_acquire); }

 private:
  // One stage of the pipeline: the commits queued for it (the last one queued;
  // null when none is), whether someone works it, the word by which it is handed
  // to its own thread (a word as a commit's), and that thread.
  struct Stage {
    std::atomic<Commit*> queued{nullptr};
    std::atomic<bool> busy{false};
    std::atomic<uint32_t> handed{0};
    std::thread thread;
    // Takes the stage; false when someone works it.
    bool take() { return !busy.exchange(true, std::memory_order_seq_cst); }
    // Gives the stage up; true when a commit queued meanwhile and it was taken back.
    bool release();
  };

  // Queues a commit on `queue`.
  static void push(std::atomic<Commit*>& queue, Commit& c);
  // The commits of a taken queue (newest first, linked by `older`) linked by
  // `newer` from the oldest; answers the oldest.
  static Commit* linkNewer(Commit* newest);
  // Answers every commit from `oldest` on (linked by `newer`) with `err`.
  void answer(Commit* oldest, const Status& err) const;
  // Leads the metadata stage: writes what is queued, then gives the lead up or
  // hands it on when more came meanwhile.
  void leadOnce();
  // Hands a stage held here on: to its thread, or (with none) works it here
  // until it stays idle.
  void handOn(Stage& s);
  // Works a stage held here until it stays idle.
  void untilIdle(Stage& s);
  // A stage's thread: works the stage whenever it is handed it.
  void run(Stage& s, const char* name);
  // Flushes the records of the commits taken from the flush queue (newest first)
  // and queues them for their metadata write; a failed flush answers them.
  // Answers whether they were queued.
  bool flushTaken(Commit* newest);
  // Flushes batch after batch until the flush queue stays empty.
  void flushUntilIdle();
  // Writes the commits taken from the queue (newest first, linked by `older`)
  // as one group and answers them.
  void writeTaken(Commit* newest);
  // Writes the commits from `oldest` to `newest` (linked by `newer`) as one
  // store write and updates the counters and lengths; answers the outcome.
  Status writeGroup(Commit* oldest, Commit* newest);
  // Writes group after group until no commit comes for a short while, then
  // gives the lead up.
  void leadUntilIdle();
  // Waits until the commit is answered.
  void await(Commit& c);
  // Wakes the `n` sleeping commits of `list` (linked by `wake`), answered
  // already: the first woken wakes `handOn` of the others in turn, and each
  // later one half of those left (or `handOn` too, `evenly`).
  static void wakeSleepers(Commit* list, int n, int handOn, bool evenly = false);

  DBPtr db_;
  Env* env_;
  bool durable_;
  Stage meta_;   // the store writes; its thread is the committer's
  Stage flush_;  // the record flushes; its thread (the flusher) is made with `durable`
  std::atomic<bool> stop_{false};
  // What a batch flushes of each file; the flusher's only.
  struct FlushRange {
    pelkit::mmap::Mmap* file;
    FlushFence* fence;
    int64_t from, to;
  };
  std::vector<FlushRange> flushRanges_;

  // The lists a group is gathered in; the leader's only.
  struct Scratch {
    PutSet puts;
    DelList dels;
    // A group names a file or two: small lists, no hashing.
    std::vector<std::pair<int64_t, int64_t>> raised;  // node -> new used length
    std::vector<std::pair<int64_t, int64_t>> dead;    // node -> dead bytes to add
    // Empties the lists; ones grown far beyond a usual group give their memory back.
    void clear();
  };
  Scratch scratch_;

  // Touched by the leader (and by SetLength before any write).
  std::mutex lengthsMu_;
  std::unordered_map<int64_t, int64_t> lengths_;
  std::atomic<int64_t> count_;
  std::atomic<int64_t> seq_;
};

}  // namespace stor
