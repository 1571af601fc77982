// Helpers shared by the fuzz targets: a transport that hands the input out in
// pieces, as a socket does, and a scratch file for decoders that read files.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tavrin/thrift/transport.h"

namespace fuzz {

// Reads give at most `chunk` bytes at a time (0: all that is left), then the
// end of the stream; writes are taken and dropped. Once closed, reads and
// writes fail as on a closed socket.
class ChunkedTransport final : public thrift::TTransport {
 public:
  ChunkedTransport(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  thrift::Error Close() override {
    closed_ = true;
    return {};
  }
  thrift::Error Flush(const thrift::Context&) override { return closed_ ? NotOpen() : thrift::Error(); }
  bool IsOpen() override { return !closed_; }
  thrift::Error Open() override { return {}; }
  thrift::Error Read(char* buf, size_t len, size_t& n) override {
    n = 0;
    if (closed_) return NotOpen();
    if (len == 0) return {};
    if (data_.empty()) return thrift::EndOfStream();
    n = std::min({len, data_.size(), chunk_ == 0 ? data_.size() : chunk_});
    std::copy_n(data_.data(), n, buf);
    data_.remove_prefix(n);
    return {};
  }
  uint64_t RemainingBytes() override { return thrift::kUnknownRemaining; }
  thrift::Error Write(std::string_view) override { return closed_ ? NotOpen() : thrift::Error(); }

 private:
  static thrift::Error NotOpen() { return thrift::NewTTransportException(1, "connection closed"); }
  std::string_view data_;
  size_t chunk_;
  bool closed_ = false;
};

// A directory of this process for scratch files, on a memory file system when
// there is one; removed when the process exits normally.
inline const std::string& ScratchDir() {
  struct Dir {
    std::string path;
    Dir() {
      const char* tmp = getenv("TMPDIR");
      const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp ? tmp : "/tmp");
      path = std::string(base) + "/kiv-fuzz-XXXXXX";
      if (mkdtemp(path.data()) == nullptr) abort();
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir;
  return dir.path;
}

// Replaces the content of `path` with `bytes`.
inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) abort();
}

}  // namespace fuzz
