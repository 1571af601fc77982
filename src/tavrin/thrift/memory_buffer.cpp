// TMemoryBuffer: an in-memory transport and byte buffer.
#include "tavrin/thrift/memory_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "tavrin/thrift/utf8.h"

namespace thrift {

namespace {
// ReadFrom calls Grow with this before every read, so each read is offered at least 512 free
// bytes.
constexpr size_t kMinRead = 512;  // the room ReadFrom asks for before each read
constexpr size_t kMinCap = 64;
}  // namespace

// Makes room by first sliding the unread bytes to the front, and only then reallocating. For
// example, with cap_ 100, pos_ 60, len_ 100 and n 50, the 40 unread bytes move to offset 0,
// leaving 60 free, so nothing is allocated. Otherwise the new capacity is the largest of double,
// unread plus n, and 64.
void TMemoryBuffer::reserve(size_t n) {
  if (Available() >= n) return;
  const size_t unread = Len();
  if (pos_ != 0) {  // drop the consumed bytes first
    std::memmove(data_.get(), data_.get() + pos_, unread);
    pos_ = 0;
    len_ = unread;
    if (Available() >= n) return;
  }
  const size_t cap = std::max({cap_ * 2, unread + n, kMinCap});
  char* bigger = static_cast<char*>(std::realloc(data_.get(), cap));
  if (bigger == nullptr) throw std::bad_alloc();
  (void)data_.release();
  data_.reset(bigger);
  cap_ = cap;
}

Error TMemoryBuffer::Write(std::string_view bytes) {
  // A view starting exactly at the free space means the caller filled AvailableBuffer in place, so
  // only len_ moves.
  if (!bytes.empty() && bytes.data() == data_.get() + len_ && bytes.size() <= Available()) {
    lastRead_ = kOpInvalid;
    len_ += bytes.size();  // written in place through AvailableBuffer
    return Error();
  }
  Append(bytes);
  return Error();
}

void TMemoryBuffer::Reset() noexcept {
  pos_ = len_ = 0;
  lastRead_ = kOpInvalid;
}

void TMemoryBuffer::Grow(size_t n) {
  // Resetting here spares reserve a memmove of zero unread bytes and reclaims the consumed front.
  if (pos_ != 0 && pos_ == len_) Reset();  // everything was read: start again at the front
  reserve(n);
}

Error TMemoryBuffer::Read(char* buf, size_t len, size_t& n) {
  n = 0;
  lastRead_ = kOpInvalid;
  if (Len() == 0) {
    Reset();
    return len == 0 ? Error() : EndOfStream();
  }
  n = std::min(len, Len());
  std::memcpy(buf, data_.get() + pos_, n);
  pos_ += n;
  // A zero-byte read leaves kOpInvalid, so UnreadByte cannot step back over bytes that were never
  // read.
  if (n > 0) lastRead_ = kOpRead;
  return Error();
}

Error TMemoryBuffer::ReadByte(uint8_t& byte) {
  if (Len() == 0) {
    byte = 0;
    Reset();
    return EndOfStream();
  }
  byte = static_cast<uint8_t>(data_[pos_++]);
  lastRead_ = kOpRead;
  return Error();
}

std::string TMemoryBuffer::Release() {
  std::string out(Bytes());
  Reset();
  return out;
}

std::string_view TMemoryBuffer::Next(size_t n) {
  lastRead_ = kOpInvalid;
  n = std::min(n, Len());
  std::string_view out(data_.get() + pos_, n);
  pos_ += n;
  if (n > 0) lastRead_ = kOpRead;
  return out;
}

void TMemoryBuffer::Truncate(size_t n) {
  lastRead_ = kOpInvalid;
  if (n < Len()) len_ = pos_ + n;
}

Error TMemoryBuffer::ReadRune(char32_t& rune, size_t& size) {
  rune = 0;
  size = 0;
  if (Len() == 0) {
    Reset();
    return EndOfStream();
  }
  auto [r, n] = utf8::Decode(Bytes());
  rune = r;
  size = n;
  pos_ += n;
  // The rune's byte count, always above zero, is kept so that UnreadRune knows how far to step
  // back. UnreadByte also accepts it, since it is not kOpInvalid.
  lastRead_ = static_cast<int>(n);
  return Error();
}

size_t TMemoryBuffer::WriteRune(char32_t rune) {
  char bytes[utf8::kMaxBytes];
  const size_t n = utf8::Encode(rune, bytes);
  Append(std::string_view(bytes, n));
  return n;
}

Result<std::string> TMemoryBuffer::ReadBytes(char delim) {
  const std::string_view unread = Bytes();
  const size_t at = unread.find(delim);
  // For "ab\ncd" and '\n', at is 2 and end is 3, so "ab\n" is returned and consumed. Without the
  // delimiter, everything is returned with EndOfStream.
  const size_t end = at == std::string_view::npos ? unread.size() : at + 1;
  Result<std::string> out{std::string(unread.substr(0, end)), at == std::string_view::npos ? EndOfStream() : Error()};
  pos_ += end;
  lastRead_ = kOpRead;
  return out;
}

Error TMemoryBuffer::UnreadByte() {
  if (lastRead_ == kOpInvalid) return Error("UnreadByte: previous operation was not a successful read");
  lastRead_ = kOpInvalid;
  if (pos_ > 0) --pos_;
  return Error();
}

Error TMemoryBuffer::UnreadRune() {
  if (lastRead_ <= kOpInvalid) return Error("UnreadRune: previous operation was not a successful ReadRune");
  // Only a positive lastRead_, set by ReadRune, gets here; kOpRead (-1) and kOpInvalid fail above.
  if (pos_ >= static_cast<size_t>(lastRead_)) pos_ -= static_cast<size_t>(lastRead_);
  lastRead_ = kOpInvalid;
  return Error();
}

Result<int64_t> TMemoryBuffer::ReadFrom(TTransport& r) {
  lastRead_ = kOpInvalid;
  int64_t n = 0;
  // idle counts consecutive reads that returned nothing, and any progress resets it. End of stream
  // counts as success, while kMaxEmptyReads empty reads in a row end with NoProgressError.
  for (int idle = 0; idle < kMaxEmptyReads;) {
    Grow(kMinRead);
    size_t got = 0;
    Error err = r.Read(data_.get() + len_, Available(), got);
    len_ += got;
    n += static_cast<int64_t>(got);
    idle = got > 0 ? 0 : idle + 1;
    if (err) return {n, IsEndOfStream(err) ? Error() : err};
  }
  return {n, NoProgressError()};
}

Result<int64_t> TMemoryBuffer::WriteTo(TTransport& w) {
  lastRead_ = kOpInvalid;
  const size_t n = Len();
  if (n == 0) return {0, Error()};
  // On failure nothing is consumed and the count is 0, so the bytes can be written again.
  if (Error err = w.Write(Bytes())) return {0, err};
  Reset();
  return {static_cast<int64_t>(n), Error()};
}

}  // namespace thrift
