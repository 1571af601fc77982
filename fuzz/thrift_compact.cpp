// Fuzz target: the compact codec reading messages from a buffered transport
// over a socket-like stream, as the RPC service reads its connections (input
// layout: fuzz::WalkInput).
#include <cstddef>
#include <cstdint>

#include "fuzz/thrift_walk.h"
#include "tavrin/thrift/compact_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WalkInput(data, size, [](auto trans, auto cfg) { return thrift::NewTCompactProtocolConf(trans, cfg); });
  return 0;
}
