// Data files: pre-sized files under <data dir>/kivfile named by the Base58 text of
// their 64-bit id, holding records packed from offset 0:
//   fingerprint (F bytes) | stored length L (BE32) | stored bytes (L)
// The registry maps every data file in use for reading; views it hands out keep
// their mapping alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// One data file open for appending: its mapping, name and id, and the bytes
// admitted so far (always below the file's size).
struct fileHandler {
  std::shared_ptr<pelkit::mmap::Mmap> mm;
  std::string Node;
  int64_t id = 0;
  std::atomic<int64_t> length{0};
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

  // A view of [offset, offset + size) of data file `name`, mapping the file on
  // first use; nothing when the file is missing or too short.
  std::optional<pelkit::util::SharedBytes> read(std::string_view name, int64_t offset, int64_t size);

  bool openMMap(std::string_view name);
  void reSetMMap(int64_t id, std::shared_ptr<pelkit::mmap::Mmap> mm);
  void unMmapById(int64_t id);
  // Flushes every mapping; then forgets them (views in use stay valid).
  void closeAll();

 private:
  std::string dir_;
  pelkit::hashmap::Map<uint64_t, std::shared_ptr<pelkit::mmap::Mmap>> maps_;
  pelkit::lock::Numlock mapLocks_{64};  // serialises first mappings of one file
};

}  // namespace stor
