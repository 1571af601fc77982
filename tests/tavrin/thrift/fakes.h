// Test support: transports that count, script or fail their calls.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tavrin/thrift/configuration.h"
#include "tavrin/thrift/transport.h"

namespace thrift::testing {

// Records every write and flush; reads are served from `input` in pieces of at
// most `piece` bytes, then the end of the stream (or `read_error`).
class ScriptedTransport : public TTransport, public TConfigurationSetter {
 public:
  std::vector<std::string> writes;  // one entry per Write call
  int flushes = 0;
  std::string input;
  size_t piece = SIZE_MAX;
  size_t max_read_request = 0;  // the largest `len` a Read was asked for
  Error write_error;            // when set, every Write fails with it
  Error read_error;             // returned once `input` is used up
  TConfigurationPtr cfg;        // what SetTConfiguration received
  int cfg_calls = 0;

  Error Close() override { return Error(); }
  Error Flush(const Context&) override {
    ++flushes;
    return Error();
  }
  bool IsOpen() override { return true; }
  Error Open() override { return Error(); }
  Error Read(char* buf, size_t len, size_t& n) override {
    max_read_request = std::max(max_read_request, len);
    n = std::min({len, piece, input.size() - pos_});
    std::memcpy(buf, input.data() + pos_, n);
    pos_ += n;
    if (n == 0 && len != 0) return read_error ? read_error : EndOfStream();
    return Error();
  }
  uint64_t RemainingBytes() override { return kUnknownRemaining; }
  Error Write(std::string_view bytes) override {
    if (write_error) return write_error;
    writes.emplace_back(bytes);
    return Error();
  }
  void SetTConfiguration(TConfigurationPtr c) override {
    cfg = std::move(c);
    ++cfg_calls;
  }
  std::string Written() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }

 private:
  size_t pos_ = 0;
};

}  // namespace thrift::testing
