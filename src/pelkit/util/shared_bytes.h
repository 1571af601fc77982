// A read-only byte range that keeps whatever holds the bytes (a mapping of a
// data file, a decompressed buffer) alive for as long as the range is used.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pelkit::util {

class SharedBytes {
 public:
  SharedBytes() = default;
  // A view into memory that `owner` keeps alive.
  SharedBytes(std::shared_ptr<const void> owner, std::string_view bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  // A view into a file mapping that `owner` keeps alive: its bytes are page
  // cache, not memory of the process's own.
  static SharedBytes Mapped(std::shared_ptr<const void> owner, std::string_view bytes) {
    SharedBytes b(std::move(owner), bytes);
    b.mapped_ = true;
    return b;
  }

  // Takes ownership of a buffer without copying it.
  static SharedBytes Own(std::string&& buffer) {
    auto holder = std::make_shared<const std::string>(std::move(buffer));
    std::string_view view(*holder);
    return SharedBytes(std::move(holder), view);
  }

  std::string_view view() const noexcept { return bytes_; }
  const char* data() const noexcept { return bytes_.data(); }
  size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  // True for a view of a file mapping (see Mapped); false for bytes in memory.
  bool mapped() const noexcept { return mapped_; }
  std::string ToString() const { return std::string(bytes_); }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
  bool mapped_ = false;
};

}  // namespace pelkit::util
