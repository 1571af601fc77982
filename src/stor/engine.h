// The storage engine: files stored by path in data files, deduplicated by
// fingerprint with reference counts, their metadata in the metadata store and
// served through the read cache. One fileEg serves the whole process; its
// operations fill the storage hook slots.
//
// Locking: an operation that changes a path takes the path stripes (tag 0x02 +
// path bytes) of the paths it touches, then the content stripes (tag 0x02 +
// fingerprint) of every content whose record it changes, each set in ascending
// stripe order, and holds them until its write is in the store. Reads take no
// stripe. Metadata writes go through the committer (group commit).
//
// For the engine's other parts (compaction, export and import):
// - Write through committer(): it owns keyCount, keySeq, the used-length records
//   and the node records' rmsize (Commit::countDelta, seqId, lengthNode/lengthEnd,
//   rmsize). A direct store write of those keys can be overtaken by a group in
//   flight. Take the path and content stripes of the keys a write changes.
// - A content record found in the read cache may be stale; reads check the record
//   header against the fingerprint and stored length, so moving a record (and
//   dropping its cache entry) never serves other bytes.
// - Records past a file's used length are leftovers of appends that never
//   committed; a walk of a data file must not trust them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pelkit/lock/numlock.h"
#include "pelkit/util/shared_bytes.h"
#include "stor/committer.h"
#include "stor/datafile.h"
#include "stor/db.h"
#include "stor/read_cache.h"
#include "sys/beans.h"
#include "sys/errors.h"
#include "sys/hooks.h"

namespace stub {
class KivFileBean;
}  // namespace stub

namespace stor {

// The settings the engine runs with, taken once when it is made.
struct EngineConfig {
  std::string fileDir;  // <data dir>/kivfile
  int64_t fileSize = 0;
  int64_t fileHash = 0;
  int64_t mode = 1;
  int64_t restrict = 95;
  int64_t memlimit = 1024;
  bool sync = false;
  // Records a defragmentation moves under one hold of their stripes and one store write.
  int64_t defragBatch = 256;

  // From the process-wide settings (sys::DataDir, sys::FileSize, ...).
  static EngineConfig FromSettings();
};

// A content record is well formed when it names a data file and a place in it
// and is referred to: bytes of any other kind sharing its key do not decode so.
bool parseBean(std::string_view value, stub::KivFileBean& bean);

class fileEg {
 public:
  fileEg(DBPtr db, EngineConfig cfg);
  ~fileEg();
  fileEg(const fileEg&) = delete;
  fileEg& operator=(const fileEg&) = delete;

  // Loads the counters, checks the version, sweeps untouched data files, reopens
  // the current data file and opens for business. Operations before it answer
  // 5104.
  Error start();
  // Refuses new operations, waits for those in flight, syncs the data files and
  // closes the metadata store. Later operations answer 5104.
  Error close();

  sys::Outcome<int64_t> append(std::string_view path, std::string_view data, int32_t compressType);
  pelkit::util::SharedBytes getData(std::string_view path);
  bool has(std::string_view path);
  sys::ERROR delData(std::string_view path);
  sys::ERROR modify(std::string_view path, std::string_view newpath);
  std::vector<sys::PathBean> findLike(std::string_view prefix);
  std::vector<sys::PathBean> findLimit(int64_t start, int64_t limit);
  int64_t count() const;
  int64_t seq() const;

  // Replaces the current data file named `name` by the prepared or a new one;
  // nothing when another task switched already.
  Error next(std::string_view name);

  // Fragmentation figures of data file `name` (defrag.cpp): 5102 for the
  // current file, 5104 once stopped.
  sys::Outcome<sys::FragBean> fragAnalysis(std::string_view name);
  // Compacts data file `name` (defrag.cpp): its live records are copied to a
  // temporary file, their content records pointed at the new offsets and the
  // compacted file put in its place. One at a time in the whole engine.
  sys::ERROR defragAndCover(std::string_view name);

  struct alignas(64) Slot {  // one counter of operations in flight
    std::atomic<int64_t> n{0};
  };
  // Admits one operation while the engine serves and counts it until it ends;
  // close() waits for every admitted operation. The engine's other parts
  // (defragmentation, export, import) take one for each of theirs.
  class OpGuard {
   public:
    explicit OpGuard(fileEg& e) : slot_(e.inflight_[slotIndex()]) {
      slot_.n.fetch_add(1, std::memory_order_seq_cst);
      ok_ = e.state_.load(std::memory_order_seq_cst) == kReady;
      if (!ok_) slot_.n.fetch_sub(1, std::memory_order_seq_cst);
    }
    ~OpGuard() {
      if (ok_) slot_.n.fetch_sub(1, std::memory_order_seq_cst);
    }
    OpGuard(const OpGuard&) = delete;
    OpGuard& operator=(const OpGuard&) = delete;
    explicit operator bool() const { return ok_; }

   private:
    static size_t slotIndex() {
      thread_local const size_t idx = std::hash<std::thread::id>{}(std::this_thread::get_id()) % kSlots;
      return idx;
    }
    Slot& slot_;
    bool ok_;
  };
  // True once close() has begun: long operations give up between their steps.
  bool stopping() const { return state_.load(std::memory_order_acquire) == kStopping; }

  // For the engine's other parts (defragmentation, export and import) and tests.
  const EngineConfig& config() const { return cfg_; }
  DB& store() { return *db_; }
  DataFiles& files() { return files_; }
  Committer& committer() { return *committer_; }
  ReadCache* cache() { return cache_.get(); }
  size_t fingerprintLen() const { return fpLen_; }
  size_t headerLen() const { return fpLen_ + 4; }
  std::string fingerprint(std::string_view bytes) const;
  std::shared_ptr<fileHandler> current() const;
  std::shared_ptr<fileHandler> prepared();
  // Waits until no preparing task runs (tests).
  void waitPreparing();

 private:
  friend class Defrag;     // defrag.cpp
  friend class Snapshots;  // export.cpp
  struct Located;
  struct Written;
  enum class Found { kOk, kAbsent, kFailed };

  sys::Outcome<int64_t> appendLocked(std::string_view path, std::string_view data, int32_t compressType);
  // With `dangling`, deletes only while the path still names that content and
  // the content's record is still absent (a listing's clean-up).
  sys::ERROR delLocked(std::string_view path, const std::string* dangling = nullptr);
  sys::ERROR modifyLocked(std::string_view path, std::string_view newpath);
  // Adds the release of one reference to content `fp` to the commit.
  void release(const std::string& fp, Commit& c, bool& removed);
  // Writes one record to the current data file, switching once when it is full.
  sys::Outcome<Written> writeRecord(std::string_view fp, std::string_view data, int32_t compressType);
  // The path's content and its location. kAbsent for a path record or a
  // content record the store does not hold; for the latter, `absent` receives
  // the content. A path whose content's record is gone is resolved once more,
  // as it may have been overwritten meanwhile.
  Found resolve(std::string_view path, std::string* C, std::shared_ptr<const ContentLoc>* loc,
                std::string* absent = nullptr);
  std::optional<CacheValue> loadPath(const std::string& P, Found* miss);
  std::optional<CacheValue> loadContent(const std::string& C, Found* miss);
  // The path's bytes (resolve, then the record, looked up again when it has moved).
  Found lookup(std::string_view path, pelkit::util::SharedBytes* out, std::string* absent = nullptr);
  // A listing's clean-up of a path whose content record it found absent.
  void dropDangling(const std::string& path, const std::string& content);
  Found readContent(std::string_view fp, const ContentLoc& loc, pelkit::util::SharedBytes* out);
  Error usefileHandler(const fileHandler& h);
  Error initFileHandler(const std::string& name);
  void initDefrag();
  void setCurrent(std::shared_ptr<fileHandler> h);
  void prepareLoop(std::stop_token st);
  // Asks the preparing task to fault in the pages of [from, to) of the current
  // file ahead of the appends, so that they do not stop on page faults.
  void prefault(fileHandler* h, int64_t from);
  int64_t pathStripe(std::string_view path) const;
  int64_t contentStripe(std::string_view fp) const;

  DBPtr db_;
  EngineConfig cfg_;
  size_t fpLen_;
  DataFiles files_;
  std::unique_ptr<Committer> committer_;
  std::unique_ptr<ReadCache> cache_;
  std::atomic<int64_t> seqCounter_{0};

  pelkit::lock::Numlock pathLocks_{512};
  pelkit::lock::Numlock contentLocks_{512};

  // Current and prepared data files, switched under mux_. Handlers live as long
  // as the engine, so that the current one can be read without a reference count.
  std::mutex mux_;
  std::atomic<fileHandler*> current_{nullptr};
  std::vector<std::shared_ptr<fileHandler>> handlers_;
  std::shared_ptr<fileHandler> prepared_;
  bool prepareWanted_ = false;
  bool preparing_ = false;
  fileHandler* prefaultFile_ = nullptr;  // pages to fault in ahead of the appends
  int64_t prefaultFrom_ = 0;
  std::condition_variable_any prepareCv_;  // woken by stop requests too
  std::jthread preparer_;

  // Operations in flight, counted in padded slots so that tasks do not contend.
  static constexpr int kStarting = 0, kReady = 1, kStopping = 2;
  static constexpr size_t kSlots = 32;
  std::atomic<int> state_{kStarting};
  std::array<Slot, kSlots> inflight_;

  // The running defragmentation (at most one): the file it compacts, the end of
  // the compacted records whose content records point at their new place, and
  // the stored bytes of those that died since (release() adds them).
  std::mutex defragMu_;
  std::vector<int64_t> defragUnfinished_;  // files whose undo failed: left for the next start
  std::atomic<int64_t> defragNode_{0};
  std::atomic<int64_t> defragCopiedEnd_{0};
  std::atomic<int64_t> defragDeadAfter_{0};
};

}  // namespace stor
