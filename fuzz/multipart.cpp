// Fuzz target: multipart bodies, read in pieces whose size the first byte
// chooses, with a small memory budget so that files also go to disk.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ravlo/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = 1 + data[0] % 64;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pos = 0;
  std::function<thrift::Result<size_t>(char*, size_t)> read = [&](char* buf, size_t n) {
    size_t k = std::min({n, step, body.size() - pos});
    body.copy(buf, k, pos);
    pos += k;
    return thrift::Result<size_t>{k, {}};
  };
  ravlo::MultipartLimits limits;
  limits.max_memory = 256;
  limits.max_parts = 64;
  auto [form, err] = ravlo::ParseMultipart(read, "b", limits);
  if (!err) {
    for (auto& [name, files] : form->File) {
      for (auto& f : files) {
        f->Bytes();
        f->Open()->ReadAll();
      }
    }
  }
  return 0;
}
