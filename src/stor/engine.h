// The storage engine: files stored by path in data files, deduplicated by
// fingerprint with reference counts, their metadata in the metadata store and
// served through the read path's index. One fileEg serves the whole process; the hook
// slots call its operations (service.cpp). Every operation answers a Status;
// reads answer kNotFound for a path that is not stored and never serve bytes
// that fail their fingerprint.
//
// Locking: an operation that changes a path takes the path stripes of the
// paths it touches, then the content stripes of every content whose record it
// changes (StripeLocks), and holds them until its write is in the store. Reads
// take no stripe. Metadata writes go through the committer (group commit).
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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pelkit/util/shared_bytes.h"
#include "stor/committer.h"
#include "stor/compaction.h"
#include "stor/datafile.h"
#include "stor/db.h"
#include "stor/env.h"
#include "stor/fileset.h"
#include "stor/loc_index.h"
#include "stor/status.h"
#include "stor/stripes.h"
#include "sys/beans.h"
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
  // The file system of the data files (tests put one that injects failures).
  Env* env = Env::Default();

  // From the process-wide settings (sys::DataDir, sys::FileSize, ...).
  static EngineConfig FromSettings();
};

// A content record is well formed when it names a data file and a place in it
// and is referred to: bytes of any other kind sharing its key do not decode so.
// Answers the id of the data file it names; nothing when it is not well formed.
std::optional<int64_t> parseBean(std::string_view value, stub::KivFileBean& bean);

class fileEg {
 public:
  fileEg(DBPtr db, EngineConfig cfg);
  ~fileEg();
  fileEg(const fileEg&) = delete;
  fileEg& operator=(const fileEg&) = delete;

  // Loads the counters and checks the store version; from then on reads are
  // served. Any store failure fails it.
  Status open();
  // Opens when that is not done yet, finishes interrupted compactions, sweeps
  // untouched data files, reopens the current data file and admits writes.
  // Writes before it answer kStopped; so does everything before open().
  Status start();
  // Refuses new operations, waits for those in flight, syncs the data files and
  // closes the metadata store. Later operations answer kStopped.
  Status close();
  // True once start() has finished and until close() begins.
  bool ready() const { return state_.load(std::memory_order_acquire) == kReady; }

  Result<int64_t> append(std::string_view path, std::string_view data, int32_t compressType);
  // The content stored under `path`, decompressed and checked against its
  // fingerprint; kNotFound when the path is not stored.
  Result<pelkit::util::SharedBytes> getData(std::string_view path);
  // getData with the decoded bytes placed where `to` says (answer_files.h);
  // kRefused when it has no room for them.
  Result<pelkit::util::SharedBytes> getDataTo(std::string_view path, sys::DecodeTarget& to);
  // True when the path is stored; false with kNotFound when it is not.
  Result<bool> has(std::string_view path);
  Status delData(std::string_view path);
  Status modify(std::string_view path, std::string_view newpath);
  Result<std::vector<sys::PathBean>> findLike(std::string_view prefix);
  Result<std::vector<sys::PathBean>> findLimit(int64_t start, int64_t limit);
  int64_t count() const;
  int64_t seq() const;

  // Fragmentation figures of data file `name` (defrag.cpp): kBusy for the
  // current file.
  Result<sys::FragBean> fragAnalysis(std::string_view name);
  // Compacts data file `name` (defrag.cpp): its live records are copied to a
  // temporary file, their content records pointed at the new offsets and the
  // compacted file put in its place. One at a time in the whole engine.
  Status defragAndCover(std::string_view name);

  enum class Access { kRead, kWrite };
  struct alignas(64) Slot {  // one counter of operations in flight
    std::atomic<int64_t> n{0};
  };
  // Admits one operation while the engine serves it (reads from open(), writes
  // from start()) and counts it until it ends; close() waits for every admitted
  // operation. The engine's other parts take one for each of theirs.
  class OpGuard {
   public:
    explicit OpGuard(fileEg& e, Access a = Access::kWrite) : slot_(e.inflight_[slotIndex()]) {
      slot_.n.fetch_add(1, std::memory_order_seq_cst);
      const int st = e.state_.load(std::memory_order_seq_cst);
      ok_ = st == kReady || (a == Access::kRead && st == kReading);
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

  // The engine's parts, for compaction, export and import.
  const EngineConfig& config() const { return cfg_; }
  Env& env() const { return *cfg_.env; }
  DB& store() { return *db_; }
  DataFiles& files() { return files_; }
  FileSet& fileSet() { return fileSet_; }
  CompactionState& compaction() { return compaction_; }
  StripeLocks& locks() { return locks_; }
  Committer& committer() { return *committer_; }
  // The read path's index: a store write that changes a path or content record
  // outside the engine's own operations drops the key from it.
  LocIndex* index() { return index_.get(); }
  size_t fingerprintLen() const { return fpLen_; }
  size_t headerLen() const { return fpLen_ + 4; }
  std::string fingerprint(std::string_view bytes) const;
  // Gives the next path id (imports give their listings fresh ids).
  int64_t takePathId() { return seqCounter_.fetch_add(1, std::memory_order_acq_rel) + 1; }

  // Test-only views of the file set.
  std::shared_ptr<fileHandler> current() const;
  std::shared_ptr<fileHandler> prepared() { return fileSet_.prepared(); }
  void waitPreparing() { fileSet_.waitPreparing(); }
  Status next(std::string_view name) { return fileSet_.next(name); }

 private:
  struct Written;

  Result<int64_t> appendLocked(std::string_view path, std::string_view data, int32_t compressType);
  // With `dangling`, deletes only while the path still names that content and
  // the content's record is still absent (a listing's clean-up).
  Status delLocked(std::string_view path, const std::string* dangling = nullptr);
  Status modifyLocked(std::string_view path, std::string_view newpath);
  // Adds the release of one reference to content `fp` to the commit.
  Status release(const std::string& fp, Commit& c, bool& removed);
  // Writes one record to the current data file, switching once when it is full.
  Result<Written> writeRecord(std::string_view fp, std::string_view data, int32_t compressType);
  // The path's content and its location; kNotFound for a path record or a
  // content record the store does not hold (for the latter, `absent` receives
  // the content). A path whose content's record is gone is resolved once more,
  // as it may have been overwritten meanwhile.
  Status resolve(std::string_view path, std::string* C, ContentLoc* loc, std::string* absent = nullptr);
  // The content path record P names, from the index or else the store (and
  // then into the index).
  Status pathContent(const std::string& P, std::string* C);
  // Where content C's record lies, from the index or else the store.
  Status contentLoc(const std::string& C, ContentLoc* loc);
  // Resolves the path and reads its content's record with `read(C, loc)`,
  // looking it up again when the record has moved.
  template <class Read>
  Status lookupWith(std::string_view path, std::string* absent, Read&& read);
  // The path's bytes (decoded where `to` says, when given).
  Status lookup(std::string_view path, pelkit::util::SharedBytes* out, std::string* absent = nullptr,
                sys::DecodeTarget* to = nullptr);
  // The record of content `fp` at `loc`, decompressed (where `to` says, when
  // given) and checked against `fp`.
  Status readContent(std::string_view fp, const ContentLoc& loc, pelkit::util::SharedBytes* out,
                     sys::DecodeTarget* to = nullptr);
  // The decoded length of the record of content `fp` at `loc`, its header
  // checked against `fp` and the content record, its bytes not decoded where
  // the stored form states the length.
  Status contentLength(std::string_view fp, const ContentLoc& loc, int64_t* out);
  // A listing's entry for the path of listing record `id` (`value` its bytes),
  // appended to `out`; a path whose content is gone is dropped.
  Status listOne(int64_t id, std::string_view value, std::vector<sys::PathBean>& out, bool* listed);
  Status usefileHandler(const fileHandler& h);
  // Finishes interrupted compactions and removes untouched data files.
  Status sweep();

  DBPtr db_;
  EngineConfig cfg_;
  size_t fpLen_;
  DataFiles files_;
  FileSet fileSet_;
  CompactionState compaction_;
  StripeLocks locks_;
  std::unique_ptr<Committer> committer_;
  std::unique_ptr<LocIndex> index_;
  bool pathsIndexed_ = false;  // a path entry holds its whole content fingerprint
  std::atomic<int64_t> seqCounter_{0};
  std::string currentName_;  // the current file's name as stored at open()

  // Operations in flight, counted in padded slots so that tasks do not contend.
  static constexpr int kStarting = 0, kReading = 1, kReady = 2, kStopping = 3;
  static constexpr size_t kSlots = 32;
  std::atomic<int> state_{kStarting};
  std::array<Slot, kSlots> inflight_;
};

}  // namespace stor
