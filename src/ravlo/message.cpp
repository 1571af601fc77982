// Message buffers and the shared memory of messages in flight.
#include "ravlo/message.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace ravlo {

MessageMemory::MessageMemory(size_t total, size_t perAddress) : total_(total), perAddress_(perAddress) {}

bool MessageMemory::Take(std::string_view addr, size_t n) {
  std::lock_guard l(mu_);
  auto it = byAddress_.find(std::string(addr));
  const size_t mine = it == byAddress_.end() ? 0 : it->second;
  if (n > total_ - used_ || n > perAddress_ - mine) return false;
  used_ += n;
  if (it == byAddress_.end()) {
    byAddress_.emplace(addr, n);
  } else {
    it->second += n;
  }
  return true;
}

void MessageMemory::Give(std::string_view addr, size_t n) {
  std::lock_guard l(mu_);
  auto it = byAddress_.find(std::string(addr));
  if (it == byAddress_.end()) return;
  n = std::min(n, it->second);
  used_ -= n;
  if ((it->second -= n) == 0) byAddress_.erase(it);
}

size_t MessageMemory::Used() const {
  std::lock_guard l(mu_);
  return used_;
}

size_t MessageMemory::UsedBy(std::string_view addr) const {
  std::lock_guard l(mu_);
  auto it = byAddress_.find(std::string(addr));
  return it == byAddress_.end() ? 0 : it->second;
}

MessageBuffer::MessageBuffer(size_t limit, std::shared_ptr<MessageMemory> memory, std::string addr)
    : limit_(limit), memory_(std::move(memory)), addr_(std::move(addr)) {}

MessageBuffer::~MessageBuffer() {
  std::free(data_);
  if (memory_ && counted_ > 0) memory_->Give(addr_, counted_);
}

bool MessageBuffer::reserve(size_t upTo) {
  if (!memory_ || upTo <= counted_) return true;
  // Counted in whole steps, so that a message takes the lock a few times.
  const size_t step = std::min(upTo - counted_ + kAhead - 1, limit_ + kAhead) / kAhead * kAhead;
  if (!memory_->Take(addr_, step)) return false;
  counted_ += step;
  return true;
}

MessageBuffer::mutable_buffers_type MessageBuffer::prepare(size_t n) {
  if (start_ > 0 && end_ == start_) start_ = end_ = 0;
  // One byte past the limit: the reader asks for room before it reads the
  // next frame's header, whose length it checks against the limit itself.
  const size_t room = limit_ + 1 - std::min(limit_ + 1, size());
  n = std::min({n, room, kAhead});
  if (n == 0) throw std::length_error("the message passes its limit");
  const size_t need = end_ + n;
  if (!reserve(size() + n)) {
    refused_ = true;
    throw std::length_error("the memory of messages in flight is used up");
  }
  if (need > cap_) {
    // Doubling, within the limit; the allocator moves large blocks by
    // remapping their pages, and pages never written take no memory.
    const size_t grown = std::max(need, std::min(cap_ * 2, limit_ + 1 + start_));
    void* p = std::realloc(data_, grown);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = grown;
  }
  return {data_ + end_, n};
}

void MessageBuffer::commit(size_t n) { end_ += std::min(n, cap_ - end_); }

void MessageBuffer::consume(size_t n) { start_ += std::min(n, size()); }

bool MessageBuffer::Hold(size_t n) {
  if (!memory_ || n == 0) return true;
  if (!memory_->Take(addr_, n)) return false;
  counted_ += n;
  return true;
}

}  // namespace ravlo
