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
  std::string ToString() const { return std::string(bytes_); }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
};

}  // namespace pelkit::util
