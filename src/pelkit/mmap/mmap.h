// A pre-sized file mapped whole for reading and writing and filled from an
// append cursor: the storage engine's data files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pelkit/util/shared_bytes.h"
#include "tavrin/thrift/error.h"

namespace pelkit::mmap {

// The file is never grown or remapped: its size is fixed when it is mapped and
// the cursor only moves forward. Invariant: 0 <= Offset() <= FileSize().
//
// Concurrency contract (every operation may be called from any thread):
// - Appends and writes take no lock: Reserve, Append and AppendSync claim
//   their range by an atomic step on the cursor, then copy in parallel with
//   everyone else. Two claims never overlap, and ranges are handed out in the
//   order of those atomic steps. A claim that does not fit fails and changes
//   nothing.
// - A range is handed out before its bytes are written. The thread that
//   claimed it owns it until it publishes the position through something that
//   orders memory (a mutex, an atomic, the metadata store); a reader reads only
//   ranges published that way. Nothing here tracks which ranges are complete.
// - WriteAt may target any range, claimed or not: it is the caller's job not
//   to write where another thread writes or reads.
// - Read and Bytes hand out views that share ownership of the mapping: a view
//   stays valid after Unmap, Close or the destruction of this object, and the
//   mapping and the file descriptor are released when the last view and this
//   object are gone. Unmapping therefore never invalidates a view in use, and
//   may run while appends, writes and reads are under way: those that begin
//   after it fail with "the file is unmapped", those already under way finish
//   on memory that stays valid.
// - Reading costs no system call and no copy; appending costs one atomic
//   step and one copy, plus a flush of the written range when asked for.
class Mmap {
 public:
  struct Region;  // the mapping and its file descriptor, shared with views

  // Made by NewMMAP, CreateMMAP and OpenMMAP.
  Mmap(std::shared_ptr<Region> region, int64_t size, int64_t offset);
  Mmap(const Mmap&) = delete;
  Mmap& operator=(const Mmap&) = delete;

  // A claimed range: its first byte in the file and its writable bytes.
  struct Reservation {
    int64_t start = 0;
    std::span<char> bytes;
  };

  // Claims the next n bytes for the caller to write into. Fails with
  // "exceeding file size limit" when they do not fit (a range ending exactly
  // at the end of the file fits).
  thrift::Result<Reservation> Reserve(int64_t n);

  // Claims a range and copies the bytes into it; answers its start.
  thrift::Result<int64_t> Append(std::string_view bytes);
  // Append, then flushes the written range to the device. A failed flush is
  // answered with the start; the bytes are written and the range is taken.
  thrift::Result<int64_t> AppendSync(std::string_view bytes);

  // Writes at a position inside the file and raises the cursor to the end of
  // the written range when that lies beyond it (never lowers it).
  thrift::Error WriteAt(std::string_view bytes, int64_t position);
  thrift::Error WriteAtSync(std::string_view bytes, int64_t position);

  // A view of [offset, offset + length) of the file, without copying.
  thrift::Result<util::SharedBytes> Read(int64_t offset, int64_t length) const;
  // A view of the whole file; empty once unmapped.
  util::SharedBytes Bytes() const;

  int64_t FileSize() const { return maxsize_; }
  // The append cursor: the position of the next free byte.
  int64_t Offset() const { return offset_.load(std::memory_order_relaxed); }
  bool Mapped() const { return mapped_.load(std::memory_order_relaxed); }

  // Flushes [position, position + length) of the mapping to the file and the
  // file's data to the device (one synchronous msync). The start is rounded
  // down to a page boundary; an empty range flushes nothing.
  thrift::Error SyncToDisk(int64_t position, int64_t length);
  // Flushes the whole mapping, then the file's data to the device.
  thrift::Error Flush();

  // Replaces the whole pages of the mapping from `from` (rounded up to a page)
  // to its end with private zero pages, before the file is cut at `from`: a
  // view that reaches past the cut then reads zeros instead of faulting
  // (SIGBUS). Bytes written there no longer reach the file, so nothing may
  // append or write there. Safe beside readers and views in use.
  thrift::Error DetachTail(int64_t from);

  // Ends the use of the mapping through this object, without flushing: later
  // operations fail with "the file is unmapped" and Bytes is empty. Views
  // already handed out stay valid. Unmapping twice is harmless.
  thrift::Error Unmap();
  // Unmap; the file descriptor is closed when the last view is gone.
  thrift::Error UnmapAndCloseFile();
  // Flush, then Unmap; when the flush fails the file stays mapped.
  thrift::Error Close();

 private:
  thrift::Error CheckMapped() const;
  thrift::Error Claim(int64_t position, int64_t n);

  const std::shared_ptr<Region> region_;
  char* const base_;
  const int64_t maxsize_;
  std::atomic<int64_t> offset_;
  std::atomic<bool> mapped_{true};
};

// Maps the whole open file `fd` read-write with the cursor at `offset`, which
// must lie inside the file (0 <= offset < size). Takes ownership of fd, also on
// failure. Fails with "the file capacity is zero" for an empty file, "offset
// Exceeds the file limit" when offset >= size, "negative offset" for offset < 0.
thrift::Result<std::shared_ptr<Mmap>> NewMMAP(int fd, int64_t offset);

// Creates a new file of exactly `size` bytes, all zero and allocated on disk
// (a full disk fails here instead of during a later write into the mapping),
// and maps it with the cursor at 0. The file's permissions are 0666 less the
// umask. Fails when the file exists; leaves no file behind on failure.
thrift::Result<std::shared_ptr<Mmap>> CreateMMAP(const std::string& path, int64_t size);

// Opens an existing file read-write and maps it with the cursor at `offset`.
thrift::Result<std::shared_ptr<Mmap>> OpenMMAP(const std::string& path, int64_t offset);

}  // namespace pelkit::mmap
