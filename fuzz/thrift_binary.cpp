// Fuzz target: the binary codec reading messages from a buffered transport
// over a socket-like stream, the transport chain of the RPC service (input
// layout: fuzz::WalkInput).
#include <cstddef>
#include <cstdint>

#include "fuzz/thrift_walk.h"
#include "tavrin/thrift/binary_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::WalkInput(data, size, [](auto trans, auto cfg) { return thrift::NewTBinaryProtocolConf(trans, cfg); });
  return 0;
}
