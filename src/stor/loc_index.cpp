// The read path's index of path and content records.
#include "stor/loc_index.h"

#include <algorithm>

namespace stor {

// Returns a count of entries, not bytes. The budget is memlimitMB MiB less what is already
// allocated, divided by kCacheEntryBytes and clamped to 1024..1048576. For example, 64 MiB with 16
// MiB allocated gives 50331648 / 128 = 393216 entries.
int64_t CacheCapacity(int64_t memlimitMB, uint64_t allocatedBytes) {
  constexpr int64_t kMin = 1024, kMax = 1048576;
  if (memlimitMB <= 0) return kMin;
  uint64_t budget = static_cast<uint64_t>(memlimitMB) << 20;
  // Checked before the unsigned subtraction below, which would otherwise wrap to a huge budget.
  if (allocatedBytes >= budget) return kMin;
  int64_t n = static_cast<int64_t>((budget - allocatedBytes) / kCacheEntryBytes);
  return std::clamp(n, kMin, kMax);
}

// Each table gets half of `bytes`. files_ has kMaxFiles + 1 cells so that slots 1..kMaxFiles index
// it directly; cell 0 stays 0, meaning no file.
LocIndex::LocIndex(size_t bytes)
    : paths_(bytes / 2), contents_(bytes / 2), files_(new std::atomic<int64_t>[kMaxFiles + 1]) {
  for (int64_t i = 0; i <= kMaxFiles; ++i) files_[i].store(0, std::memory_order_relaxed);
}

// Example: a fingerprint whose first bytes are 01 02 03 04 05 06 07 08 gives 0x0102030405060708.
// Bytes after the eighth are ignored.
uint64_t LocIndex::Key(std::string_view fp) {
  if (fp.size() < 8) return 0;
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = k << 8 | static_cast<unsigned char>(fp[i]);
  return k;
}

int64_t LocIndex::fileOf(uint64_t slot) const {
  return slot == 0 || slot > static_cast<uint64_t>(kMaxFiles) ? 0 : files_[slot].load(std::memory_order_acquire);
}

uint64_t LocIndex::slotOf(int64_t file) {
  // Appends go to one file for a long while: its slot is found without the lock.
  const uint64_t last = lastSlot_.load(std::memory_order_acquire);
  // This check is sound without the lock because a slot, once given, keeps its file forever.
  if (last != 0 && fileOf(last) == file) return last;
  std::lock_guard lock(slotsMu_);
  uint64_t slot;
  if (auto it = slots_.find(file); it != slots_.end()) {
    slot = it->second;
  } else {
    // With every slot given, 0 makes pack() refuse, so the location goes unindexed.
    if (slots_.size() >= static_cast<size_t>(kMaxFiles)) return 0;
    // Slots are handed out as 1, 2, 3... because slots_ grows by exactly one per new file.
    slot = slots_.size() + 1;
    files_[slot].store(file, std::memory_order_release);  // before any entry names it
    slots_.emplace(file, slot);
  }
  lastSlot_.store(slot, std::memory_order_release);
  return slot;
}

// Layout: slot in the bits from 48 up, offset in bits 8..47, compression type as a
// two's-complement byte in bits 0..7. Example: slot 1, offset 4096, type -1 gives
// 0x00010000001000FF. A packable value has slot >= 1, so it is never 0.
uint64_t LocIndex::pack(const Loc& loc) {
  if (loc.offset < 0 || loc.offset >= (int64_t{1} << kOffsetBits) || loc.compressType < -128 ||
      loc.compressType > 127 || loc.file == 0) {
    return 0;
  }
  const uint64_t slot = slotOf(loc.file);
  if (slot == 0) return 0;
  return slot << (kOffsetBits + 8) | static_cast<uint64_t>(loc.offset) << 8 |
         static_cast<uint8_t>(static_cast<int8_t>(loc.compressType));
}

bool LocIndex::GetContent(uint64_t content, Loc* loc, Token* miss) const {
  uint64_t v;
  if (!contents_.Get(content, &v, miss)) return false;
  loc->file = fileOf(v >> (kOffsetBits + 8));
  loc->offset = static_cast<int64_t>((v >> 8) & ((uint64_t{1} << kOffsetBits) - 1));
  // Restores the sign: a low byte of 0xFF reads back as -1.
  loc->compressType = static_cast<int8_t>(static_cast<uint8_t>(v & 0xFF));
  loc->size = -1;
  return true;
}

void LocIndex::PutContent(uint64_t content, const Loc& loc) {
  if (const uint64_t v = pack(loc)) {
    contents_.Put(content, v);
  } else {
    // Erasing keeps an older, different location from answering for this content.
    contents_.Erase(content);
  }
}

bool LocIndex::FillContent(uint64_t content, const Loc& loc, const Token& miss) {
  const uint64_t v = pack(loc);
  return v != 0 && contents_.Fill(content, v, miss);
}

}  // namespace stor
