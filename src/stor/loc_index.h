// The read path's index of the metadata store's path and content records:
// path fingerprint -> content fingerprint, and content fingerprint -> where its
// record lies (data file, offset, compression type), in two flat tables within
// a fixed memory budget. Appends put what they commit, reads put what they load
// after a miss; a miss is answered by the store, which stays the truth.
//
// Entries are keyed by the first 8 bytes of a fingerprint (all of a CRC-64; a
// prefix of a longer digest, whose paths the engine therefore does not keep
// here). A content's stored length is not kept: it is in its record's header,
// and a read checks the record against the fingerprint anyway.
// Locations that do not fit an entry (offsets from 2^40, compression types
// outside -128..127, more than 32767 data files) are not indexed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "stor/flat_table.h"

namespace stor {

// The memory the index may take, from the memory budget: (memlimit MiB -
// allocated bytes) / 128 entries' worth of 128 bytes each, the entries limited
// to 1024 to 1048576; 1024 entries' worth when the budget is already spent. An
// entry takes about 18 bytes here, so the index holds some 7 times as many.
int64_t CacheCapacity(int64_t memlimitMB, uint64_t allocatedBytes);
constexpr size_t kCacheEntryBytes = 128;

// Where a content's record lies.
struct ContentLoc {
  int64_t file = 0;  // data file id
  int64_t offset = 0;
  int64_t size = -1;  // stored length; -1 when known only from the record's header
  int32_t compressType = 0;
};

class LocIndex {
 public:
  using Token = FlatTable::Token;
  using Loc = ContentLoc;

  // Two tables sharing `bytes`.
  explicit LocIndex(size_t bytes);

  // The key of a fingerprint: its first 8 bytes, big-endian (0 for a shorter one).
  static uint64_t Key(std::string_view fingerprint);

  bool GetPath(uint64_t path, uint64_t* content, Token* miss = nullptr) const {
    return paths_.Get(path, content, miss);
  }
  void PutPath(uint64_t path, uint64_t content) { paths_.Put(path, content); }
  void ErasePath(uint64_t path) { paths_.Erase(path); }
  bool FillPath(uint64_t path, uint64_t content, const Token& miss) { return paths_.Fill(path, content, miss); }

  // The size of a location found here is -1.
  bool GetContent(uint64_t content, Loc* loc, Token* miss = nullptr) const;
  // A location that cannot be indexed erases the content's entry instead.
  void PutContent(uint64_t content, const Loc& loc);
  void EraseContent(uint64_t content) { contents_.Erase(content); }
  bool FillContent(uint64_t content, const Loc& loc, const Token& miss);

  // Forgets a fingerprint in both tables (a store write outside the engine's
  // own operations changed its record).
  void Erase(uint64_t key) {
    paths_.Erase(key);
    contents_.Erase(key);
  }

  size_t Bytes() const { return paths_.Bytes() + contents_.Bytes(); }
  size_t Capacity() const { return paths_.Capacity() + contents_.Capacity(); }
  size_t Size() const { return paths_.Size() + contents_.Size(); }

 private:
  static constexpr int kFileBits = 15, kOffsetBits = 40;
  static constexpr int64_t kMaxFiles = (1 << kFileBits) - 1;  // slot 0 means none

  // The entry value of a location; 0 when it cannot be indexed.
  uint64_t pack(const Loc& loc);
  // The data file of a slot (slots are given once and never change).
  int64_t fileOf(uint64_t slot) const;
  // The slot of a data file, given on first use; 0 when none is left.
  uint64_t slotOf(int64_t file);

  FlatTable paths_, contents_;
  std::unique_ptr<std::atomic<int64_t>[]> files_;  // slot -> file id
  std::mutex slotsMu_;
  std::unordered_map<int64_t, uint64_t> slots_;  // file id -> slot, under slotsMu_
  std::atomic<uint64_t> lastSlot_{0};          // the last slot given or found
};

}  // namespace stor
