// Fuzz target: the decoders of the export and import units, as the console's
// import endpoints and the command-line exports call them on each message. A
// unit that decodes must encode, and its encoding must decode to the same
// encoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stub/records.h"

namespace {

template <class R>
void Check(thrift::Result<R> (*decode)(std::string_view), std::string_view bytes) {
  auto first = decode(bytes);
  if (first.err) return;
  auto encoded = stub::ToBytes(first.value);
  if (encoded.err) abort();
  auto second = decode(encoded.value);
  if (second.err) abort();
  auto again = stub::ToBytes(second.value);
  if (again.err || again.value != encoded.value) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Check(&stub::BytesToSnapshotBean, bytes);
  Check(&stub::BytesToSnapshotBeans, bytes);
  Check(&stub::BytesToSnapshotFile, bytes);
  return 0;
}
