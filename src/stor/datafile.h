// Data files: pre-sized files under <data dir>/kivfile named by the Base58 text of
// their 64-bit id, holding records packed from offset 0:
//   fingerprint (F bytes) | stored length L (BE32) | stored bytes (L)
// DataFiles keeps the mapping of every data file in use for reading; views it
// hands out keep their mapping alive. Every file operation goes through the Env.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pelkit/hashmap/map.h"
#include "pelkit/lock/numlock.h"
#include "pelkit/lock/rwmutex.h"
#include "pelkit/mmap/mmap.h"
#include "pelkit/util/shared_bytes.h"
#include "stor/env.h"
#include "stor/status.h"

namespace stor {

// The stored length a record header gives (negative for a damaged one).
int64_t storedLength(std::string_view header, size_t fpLen);
// True when a record header is exactly `fp` and the stored length `size`.
bool headerIs(std::string_view header, std::string_view fp, int64_t size);

// The Base58 name of a file id.
std::string intToStr(int64_t id);
// The id of a canonical name (one that encodes back to itself); nothing otherwise.
std::optional<int64_t> strToInt(std::string_view name);

// A compaction's copy of a data file, being written: records below `end` are
// complete.
struct TempCopy {
  explicit TempCopy(std::shared_ptr<File> f, int64_t complete = 0) : file(std::move(f)), end(complete) {}
  std::shared_ptr<File> file;
  std::atomic<int64_t> end;
};

// With sync on, a data file reaches the disk as a prefix. An append holds its
// file's fence shared from its reservation until its record is copied in; the
// committer's flush stage, before it flushes records of the file, takes the
// fence alone for a moment, so that every record reserved below them is
// complete, and flushes from where its last flush there ended. Every byte below
// a used length the store records is thus on disk: after a power cut a walk of
// the file meets the records written there, never older bytes in a hole left by
// an append still under way when a later one was committed.
struct FlushFence {
  pelkit::lock::RWMutex copies;       // shared while a record is reserved and copied
  std::atomic<int64_t> flushedTo{0};  // the end of the flushed prefix (the flush stage's)
};

// One data file open for appending: its mapping, name and id, the bytes
// admitted so far (below the file's size; the size itself once the file is
// sealed against further appends) and the appends under way into it, counted
// from before their admission until their metadata is written.
struct fileHandler {
  std::shared_ptr<pelkit::mmap::Mmap> mm;
  std::string Node;
  int64_t id = 0;
  std::atomic<int64_t> length{0};
  std::atomic<int64_t> appending{0};
  FlushFence fence;
};

// The data files of one directory and their mappings.
class DataFiles {
 public:
  DataFiles(Env* env, std::string dir) : env_(env), dir_(std::move(dir)) {}

  Env& env() const { return *env_; }
  const std::string& dir() const { return dir_; }
  std::string getpathBynode(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Creates a new data file of `size` bytes under a fresh id (a taken id draws
  // another), allocated on disk and mapped with its cursor at 0. With `syncDir`
  // its directory entry is made durable before the file is used.
  Result<std::shared_ptr<fileHandler>> create(int64_t size, bool syncDir);
  // Maps an existing data file for appending with its cursor at `length`.
  Result<std::shared_ptr<fileHandler>> reopen(std::string_view name, int64_t length);

  // The stored bytes of the record at `offset` of data file `id`, when its
  // header there is exactly `fp` and the stored length `size` (a size of -1
  // takes the stored length from the header): kNotFound when the file is not
  // there, kCorruption when the record is not. While the file is being
  // compacted, the complete part of its copy is tried first. Header and bytes
  // come from one copy of the file.
  Result<pelkit::util::SharedBytes> readRecord(int64_t id, int64_t offset, std::string_view fp, int64_t size);
  // The mapping of data file `name`, made on first use; kNotFound when there is
  // no such file.
  Result<std::shared_ptr<pelkit::mmap::Mmap>> mapping(std::string_view name);
  Result<std::shared_ptr<pelkit::mmap::Mmap>> mapping(int64_t id);

  // While data file `id` is compacted, readRecord tries the complete part of
  // its copy first; unroute ends that.
  void route(int64_t id, std::shared_ptr<const TempCopy> copy);
  void unroute(int64_t id);

  // Puts `mm` in place as the mapping of file `id`, retiring the one before.
  void reSetMMap(int64_t id, std::shared_ptr<pelkit::mmap::Mmap> mm);
  void unMmapById(int64_t id);
  // Syncs every mapping; then forgets them (views in use stay valid). Answers
  // the first failed sync.
  Status closeAll();

 private:
  Env* env_;
  std::string dir_;
  pelkit::hashmap::Map<uint64_t, std::shared_ptr<pelkit::mmap::Mmap>> maps_;
  pelkit::lock::Numlock mapLocks_{64};  // serialises first mappings of one file

  std::shared_ptr<const TempCopy> routeOf(int64_t id);
  // The record at `offset` of a compaction's copy, from its complete part.
  static std::optional<pelkit::util::SharedBytes> readCopy(const TempCopy& copy, int64_t offset, std::string_view fp,
                                                           int64_t size);
  std::atomic<int> routed_{0};  // routes in place: reads look them up only then
  std::mutex routeMu_;
  std::unordered_map<int64_t, std::shared_ptr<const TempCopy>> routes_;  // file id -> its copy
};

}  // namespace stor
