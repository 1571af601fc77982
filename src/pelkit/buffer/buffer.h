// A growable byte buffer whose storage comes from, and goes back to, one
// process-wide pool; every log line is built in one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/thrift/error.h"

namespace pelkit::buffer {

// A byte buffer, or a missing buffer (default-constructed or moved from), on
// which writes append nothing and report "<Operation>: buffer is nil".
// Destroying a buffer returns its storage to the pool, like Free.
class Buffer {
 public:
  Buffer() noexcept = default;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Free(); }

  // True for a buffer that exists.
  explicit operator bool() const noexcept { return data_ != nullptr; }

  thrift::Result<size_t> Write(std::string_view bytes);
  thrift::Result<size_t> WriteString(std::string_view text);
  thrift::Error WriteByte(char byte);
  // The 4 bytes of `value`, most significant first.
  thrift::Result<size_t> WriteInt32(int32_t value);

  // The unread contents (empty for a missing buffer); valid until the next change.
  std::string_view Bytes() const noexcept;
  std::string String() const { return std::string(Bytes()); }
  size_t Len() const noexcept { return Bytes().size(); }
  // Length 0; the capacity stays.
  void Reset() noexcept;

  // Moves up to dst.size() bytes from the front into dst. An empty buffer (or a
  // missing one) reports end of data for a non-empty dst.
  thrift::Result<size_t> Read(std::span<char> dst);

  // Returns the storage to the process-wide pool; the buffer is missing after.
  void Free() noexcept;

  // The storage itself, for formatting straight into it; null for a missing
  // buffer. Bytes already read stay in front of Bytes().
  std::string* Storage() noexcept { return data_.get(); }

 private:
  friend Buffer NewBufferByPool();
  friend Buffer NewBufferWithCapacity(size_t n);
  explicit Buffer(std::unique_ptr<std::string> data) noexcept : data_(std::move(data)) {}

  std::unique_ptr<std::string> data_;
  size_t off_ = 0;  // bytes already read from the front
};

// A buffer from the process-wide pool, empty.
Buffer NewBufferByPool();
// A new empty buffer with room for n bytes.
Buffer NewBufferWithCapacity(size_t n);
// A new empty buffer.
inline Buffer NewBuffer() { return NewBufferWithCapacity(0); }

// The error reported by Read when there is nothing left.
bool IsEOF(const thrift::Error& err) noexcept;

}  // namespace pelkit::buffer
