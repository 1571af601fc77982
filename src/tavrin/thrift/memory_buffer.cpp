// TMemoryBuffer: an in-memory transport.
#include "tavrin/thrift/memory_buffer.h"

#include <algorithm>
#include <cstring>

namespace thrift {

Error TMemoryBuffer::Read(char* buf, size_t len, size_t& n) {
  n = 0;
  if (len == 0) return Error();
  if (Len() == 0) {
    Reset();
    return EndOfStream();
  }
  n = std::min(len, Len());
  std::memcpy(buf, buf_.data() + pos_, n);
  pos_ += n;
  return Error();
}

Error TMemoryBuffer::ReadByte(uint8_t& byte) {
  if (Len() == 0) {
    byte = 0;
    Reset();
    return EndOfStream();
  }
  byte = static_cast<uint8_t>(buf_[pos_++]);
  return Error();
}

std::string TMemoryBuffer::Release() {
  std::string out = pos_ == 0 ? std::move(buf_) : buf_.substr(pos_);
  Reset();
  return out;
}

std::string_view TMemoryBuffer::Next(size_t n) {
  n = std::min(n, Len());
  std::string_view out(buf_.data() + pos_, n);
  pos_ += n;
  return out;
}

void TMemoryBuffer::Truncate(size_t n) {
  if (n < Len()) buf_.resize(pos_ + n);
}

}  // namespace thrift
