// Bare compact encoding of records over a memory buffer.
#include "pelkit/util/tcodec.h"

#include <memory>

#include "tavrin/thrift/compact_protocol.h"
#include "tavrin/thrift/memory_buffer.h"

namespace pelkit::util {

namespace {
// One default context, built once and shared by every encode and decode in this file.
const thrift::Context kBackground;
}  // namespace

// Each call gets a fresh memory buffer and compact protocol. Write and Flush results are dropped,
// and Release hands back whatever the buffer holds.
std::string TEncode(const thrift::TStruct& record) {
  auto buf = std::make_shared<thrift::TMemoryBuffer>();
  thrift::TCompactProtocol p(buf, std::make_shared<thrift::TConfiguration>());
  (void)record.Write(kBackground, p);
  (void)p.Flush(kBackground);
  return buf->Release();
}

// The buffer is built over `bytes`, and the record's own Read result is returned as is.
thrift::Error TDecode(std::string_view bytes, thrift::TStruct& record) {
  auto buf = std::make_shared<thrift::TMemoryBuffer>(bytes);
  thrift::TCompactProtocol p(buf, std::make_shared<thrift::TConfiguration>());
  return record.Read(kBackground, p);
}

}  // namespace pelkit::util
