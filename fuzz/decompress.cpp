// Fuzz target: the decompression of a stored content as the storage engine
// reads it, for every compression type, with the decoded sizes the stored
// forms announce (which may lie) and a chosen output limit. A content that
// decodes stays within the limit, has the length that listings report for it
// without decoding, and compresses and decodes back to itself.
// Byte 0: the type (0 to 13: raw, Snappy, Zstandard, zlib levels 1 to 9, raw);
// bytes 1-3: the output limit minus one, big-endian; then the stored form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pelkit/compress/codec.h"
#include "pelkit/compress/length.h"
#include "stor/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int32_t type = data[0] % 14;
  const size_t maxOut = 1 + ((size_t{data[1]} << 16) | (size_t{data[2]} << 8) | data[3]);
  std::string stored(reinterpret_cast<const char*>(data) + 4, size - 4);
  (void)pelkit::compress::DecodedSize(type, stored);
  auto content = stor::praseUncompress(type, pelkit::util::SharedBytes::Own(std::string(stored)), maxOut);
  if (!content.status.ok()) return 0;
  const std::string plain = content.value.ToString();
  if (pelkit::compress::IsCompressed(type) && plain.size() > maxOut) abort();
  auto length = pelkit::compress::DecodedLength(type, stored, maxOut);
  if (length.err || length.value != plain.size()) abort();
  if (!stor::isCompressed(type)) return 0;
  auto again = stor::praseCompress(type, plain);
  if (!again.status.ok()) abort();
  auto back = stor::praseUncompress(type, pelkit::util::SharedBytes::Own(std::move(again.value)), plain.size() + 1);
  if (!back.status.ok() || back.value.view() != plain) abort();
  return 0;
}
