// The source of a request's body, as the connection or a test provides it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tavrin/thrift/error.h"

namespace ravlo {

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `n` bytes of the body; 0 without error once the body has ended.
  virtual thrift::Result<size_t> ReadBody(char* buf, size_t n) = 0;
};

// A body held in memory (tests, requests built by hand).
class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  thrift::Result<size_t> ReadBody(char* buf, size_t n) override {
    size_t k = std::min(n, body_.size() - pos_);
    body_.copy(buf, k, pos_);
    pos_ += k;
    return {k, {}};
  }

 private:
  std::string body_;
  size_t pos_ = 0;
};

}  // namespace ravlo
