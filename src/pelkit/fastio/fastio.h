// An append-mode file whose writes go through a write combiner: a writer that
// is alone writes straight to the file; writers that arrive together queue
// their bytes and one of them drains the queue in large writes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "tavrin/thrift/error.h"

namespace pelkit::fastio {

// What a caller may rely on:
// - Write returns once its bytes are in the file or queued. Queued bytes are
//   written, in queue order and each call's bytes contiguous, by the drain
//   that is running or by this very call; Close (and the destructor) write
//   whatever is still queued before closing. So every byte of every Write that
//   returned success reaches the file, unless the file itself fails: a failed
//   drain is reported to the writer that ran it and again by Close.
// - WriteSync returns once its bytes are in the file (or failed), with the
//   position at which they start.
// - The cursor is the file's size when opened plus every byte written through
//   Write and WriteSync; WriteAt writes in place and leaves it alone.
class File {
 public:
  virtual ~File() = default;

  // Writes what is queued, then closes the file. A second Close reports
  // "file already closed"; writes after Close fail the same way.
  virtual thrift::Error Close() = 0;
  // Reads from the file's current position.
  virtual thrift::Result<size_t> Read(std::span<char> dst) = 0;
  virtual thrift::Result<size_t> ReadAt(std::span<char> dst, int64_t pos) = 0;
  // Appends through the combiner; the count is p.size() on success.
  virtual thrift::Result<size_t> Write(std::string_view p) = 0;
  // Writes at `pos` straight to the file; the cursor does not move.
  virtual thrift::Result<size_t> WriteAt(std::string_view p, int64_t pos) = 0;
  // Appends through the combiner and waits until the bytes are in the file;
  // the result is the position where they start.
  virtual thrift::Result<int64_t> WriteSync(std::string_view p) = 0;

  // The append cursor.
  virtual int64_t Offset() const noexcept = 0;
};

// Takes ownership of the open descriptor `fd` (opened for appending) and puts
// the cursor at the end of the file. On failure the descriptor stays the
// caller's; a negative descriptor is refused with "invalid argument".
thrift::Result<std::unique_ptr<File>> New(int fd);

}  // namespace pelkit::fastio
