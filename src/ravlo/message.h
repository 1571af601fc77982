// The memory of WebSocket messages being received: one buffer per message,
// bounded by its route's limit, and a memory shared by the large messages of
// all connections with a share for each client address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/buffer.hpp>

namespace ravlo {

// Bytes of messages in flight: at most `total` in all, at most `perAddress`
// for the connections of one client address.
class MessageMemory {
 public:
  MessageMemory(size_t total, size_t perAddress);

  // Counts `n` more bytes for `addr`; false (nothing counted) when either
  // bound would be passed.
  bool Take(std::string_view addr, size_t n);
  // Gives back `n` bytes that `addr` took.
  void Give(std::string_view addr, size_t n);

  size_t Used() const;
  size_t UsedBy(std::string_view addr) const;

 private:
  const size_t total_, perAddress_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  std::unordered_map<std::string, size_t> byAddress_;
};

// One message being received, as the WebSocket reader's dynamic buffer. It
// holds at most `limit` bytes; with a memory, the bytes are counted against it
// before they are read off the socket, at most kAhead beyond what has arrived
// (never what a frame header announces), and given back when the buffer goes.
// A buffer that cannot count its next bytes refuses them: prepare throws
// std::length_error and Refused() tells why. Large messages grow without copies
// (the allocator remaps them) and only the pages written are resident.
class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  static constexpr size_t kAhead = 1 << 20;

  MessageBuffer(size_t limit, std::shared_ptr<MessageMemory> memory = nullptr, std::string addr = {});
  ~MessageBuffer();
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  size_t size() const { return end_ - start_; }
  size_t max_size() const { return limit_; }
  size_t capacity() const { return cap_; }
  const_buffers_type data() const { return {data_ + start_, size()}; }
  // Room for at most `n` more bytes: the whole of it while that stays below
  // kAhead and one byte past the limit (the reader checks each frame's length
  // against the limit before it reads the frame), else less.
  mutable_buffers_type prepare(size_t n);
  void commit(size_t n);
  void consume(size_t n);

  std::string_view view() const { return {data_ + start_, size()}; }
  // Counts `n` bytes more for as long as the buffer lives (a copy its reader
  // makes of the message); false, nothing counted, when they find no room.
  bool Hold(size_t n);
  // True when the memory had no room for the bytes the reader asked for.
  bool Refused() const { return refused_; }

 private:
  bool reserve(size_t upTo);

  const size_t limit_;
  const std::shared_ptr<MessageMemory> memory_;
  const std::string addr_;
  char* data_ = nullptr;
  size_t cap_ = 0;
  size_t start_ = 0, end_ = 0;
  size_t counted_ = 0;  // bytes taken from memory_
  bool refused_ = false;
};

}  // namespace ravlo
