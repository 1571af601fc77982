// Data files: pre-sized files under <data dir>/kivfile named by the Base58 text of
// their 64-bit id, holding records packed from offset 0:
//   fingerprint (F bytes) | stored length L (BE32) | stored bytes (L)
// The registry maps every data file in use for reading; views it hands out keep
// their mapping alive.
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
#include "pelkit/mmap/mmap.h"
#include "pelkit/util/shared_bytes.h"
#include "tavrin/thrift/error.h"

namespace stor {

// The Base58 name of a file id.
std::string intToStr(int64_t id);
// The id of a canonical name (one that encodes back to itself); nothing otherwise.
std::optional<int64_t> strToInt(std::string_view name);
// True when the first 10 x F bytes of the file are all zero (a shorter file
// counts as zero-padded); false when it cannot be opened.
bool isEmptyBigFile(std::string_view path, size_t fingerprintLen);

// An open file descriptor, closed with the last owner (readers hold one while
// they read, so the number is never reused under them).
struct OpenFile {
  int fd = -1;
  explicit OpenFile(int d) : fd(d) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

// A compaction's copy of a data file, being written: records below `end` are
// complete.
struct TempCopy {
  explicit TempCopy(int fd) : file(fd) {}
  OpenFile file;
  std::atomic<int64_t> end{0};
};

// Reads exactly n bytes at offset; false on a short read or an error.
bool preadFull(int fd, char* out, size_t n, int64_t offset);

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
};

// The data files of one directory and their mappings.
class DataFiles {
 public:
  explicit DataFiles(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  std::string getpathBynode(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Creates a new data file of `size` bytes under a fresh id (a taken id draws
  // another), allocated on disk and mapped with its cursor at 0.
  thrift::Result<std::shared_ptr<fileHandler>> create(int64_t size, bool syncDir);
  // Maps an existing data file for appending with its cursor at `length`.
  thrift::Result<std::shared_ptr<fileHandler>> reopen(std::string_view name, int64_t length);

  // The stored bytes of the record at `offset` of data file `name` when its
  // header there is exactly `fp` and the stored length `size`; nothing
  // otherwise. While the file is being compacted, its temporary file is tried
  // first. Header and bytes come from one copy of the file.
  std::optional<pelkit::util::SharedBytes> readRecord(std::string_view name, int64_t offset, std::string_view fp,
                                                      int64_t size);
  // The mapping of data file `name`, made on first use; null when there is none.
  std::shared_ptr<pelkit::mmap::Mmap> mapping(std::string_view name);

  // While data file `id` is compacted, readRecord tries the complete part of
  // its copy first; unroute ends that.
  void route(int64_t id, std::shared_ptr<const TempCopy> copy);
  void unroute(int64_t id);

  bool openMMap(std::string_view name);
  void reSetMMap(int64_t id, std::shared_ptr<pelkit::mmap::Mmap> mm);
  void unMmapById(int64_t id);
  // Flushes every mapping; then forgets them (views in use stay valid).
  void closeAll();

 private:
  std::string dir_;
  pelkit::hashmap::Map<uint64_t, std::shared_ptr<pelkit::mmap::Mmap>> maps_;
  pelkit::lock::Numlock mapLocks_{64};  // serialises first mappings of one file

  std::shared_ptr<const TempCopy> routeOf(int64_t id);
  std::atomic<int> routed_{0};  // routes in place: reads look them up only then
  std::mutex routeMu_;
  std::unordered_map<int64_t, std::shared_ptr<const TempCopy>> routes_;  // file id -> its copy
};

}  // namespace stor
