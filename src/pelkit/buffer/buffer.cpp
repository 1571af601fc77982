// Byte buffers and their process-wide pool.
#include "pelkit/buffer/buffer.h"

#include <algorithm>
#include <cstring>

#include "pelkit/pool/pool.h"

namespace pelkit::buffer {
namespace {

// Buffers that grew past this are dropped instead of pooled, so that one huge
// line does not pin its memory for the life of the process.
constexpr size_t kMaxPooledCapacity = 64 * 1024;

// The single text shared by Read and IsEOF; IsEOF compares error text against it.
const std::string& EofText() {
  static const std::string text = "EOF";
  return text;
}

// New storage is an empty string. Returned storage is cleared, which keeps its capacity for reuse.
pool::Pool<std::string>& StoragePool() {
  // Never destroyed: buffers may be freed by threads still running at exit.
  static auto* p = new pool::Pool<std::string>(
      [] { return std::make_unique<std::string>(); }, [](std::string& s) { s.clear(); });
  return *p;
}

thrift::Error Nil(const char* op) { return thrift::Error(std::string(op) + ": buffer is nil"); }

}  // namespace

// The source is left missing with no read offset.
Buffer::Buffer(Buffer&& other) noexcept : data_(std::move(other.data_)), off_(other.off_) {
  other.off_ = 0;
}

// The current storage goes back to the pool first; assigning a buffer to itself changes nothing.
Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    Free();
    data_ = std::move(other.data_);
    off_ = other.off_;
    other.off_ = 0;
  }
  return *this;
}

thrift::Result<size_t> Buffer::Write(std::string_view bytes) {
  if (!data_) return {0, Nil("Write")};
  data_->append(bytes);
  return {bytes.size(), {}};
}

thrift::Result<size_t> Buffer::WriteString(std::string_view text) {
  if (!data_) return {0, Nil("WriteString")};
  data_->append(text);
  return {text.size(), {}};
}

thrift::Error Buffer::WriteByte(char byte) {
  if (!data_) return Nil("WriteByte");
  data_->push_back(byte);
  return {};
}

thrift::Result<size_t> Buffer::WriteInt32(int32_t value) {
  if (!data_) return {0, Nil("WriteInt32")};
  const auto u = static_cast<uint32_t>(value);
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 8), static_cast<char>(u)};
  data_->append(b, 4);
  return {4, {}};
}

std::string_view Buffer::Bytes() const noexcept {
  if (!data_) return {};
  return std::string_view(*data_).substr(off_);
}

void Buffer::Reset() noexcept {
  if (!data_) return;
  data_->clear();
  off_ = 0;
}

// An empty dst returns 0 without an end-of-data error, even on an exhausted buffer. Once
// everything is read, Reset lets the storage be refilled from its start. For example, with 10
// bytes, reading 4 leaves off_ at 4; reading 8 more copies 6 and resets.
thrift::Result<size_t> Buffer::Read(std::span<char> dst) {
  if (dst.empty()) return {0, {}};
  if (!data_ || off_ >= data_->size()) {
    Reset();
    return {0, thrift::Error(EofText())};
  }
  const size_t n = std::min(dst.size(), data_->size() - off_);
  std::memcpy(dst.data(), data_->data() + off_, n);
  off_ += n;
  if (off_ == data_->size()) Reset();
  return {n, {}};
}

// Storage whose capacity passed 64 KiB is released rather than pooled; a failed Put also releases
// it.
void Buffer::Free() noexcept {
  if (!data_) return;
  off_ = 0;
  if (data_->capacity() > kMaxPooledCapacity) {
    data_.reset();
    return;
  }
  try {
    StoragePool().Put(data_);
  } catch (...) {
    data_.reset();  // no room to keep it: drop it
  }
}

Buffer NewBufferByPool() { return Buffer(StoragePool().Get()); }

// Not taken from the pool, but Free still returns it there when small enough.
Buffer NewBufferWithCapacity(size_t n) {
  auto s = std::make_unique<std::string>();
  s->reserve(n);
  return Buffer(std::move(s));
}

bool IsEOF(const thrift::Error& err) noexcept { return err && err.Text() == EofText(); }

}  // namespace pelkit::buffer
