// Fuzz target: the compact codec reading messages from a buffered transport
// over a socket-like stream, as the RPC service reads its connections.
// Byte 0: the largest piece the stream hands out at once (0: everything);
// byte 1: bits 0-1 the buffer size (16, 64, 1024 or 8192 bytes), bit 2 skips
// whole message bodies, bit 3 lowers the size limit to 4096; then the stream.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/support.h"
#include "fuzz/thrift_walk.h"
#include "tavrin/thrift/buffered_transport.h"
#include "tavrin/thrift/compact_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr int kBuffers[] = {16, 64, 1024, 8192};
  const uint8_t flags = data[1];
  auto cfg = std::make_shared<thrift::TConfiguration>();
  if (flags & 8) cfg->MaxMessageSize = 4096;
  auto wire = std::make_shared<fuzz::ChunkedTransport>(
      std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2), data[0]);
  auto buffered = thrift::NewTBufferedTransport(wire, kBuffers[flags & 3]);
  auto codec = thrift::NewTCompactProtocolConf(buffered, cfg);
  fuzz::ThriftWalker(*codec).Messages(flags & 4);
  return 0;
}
