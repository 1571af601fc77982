// Test support for the RPC records: compact encodings as hex, and decoding from
// scripted protocol programs.
#pragma once

#include <memory>
#include <string>

#include "common/hex.h"
#include "tavrin/thrift/compact_protocol.h"
#include "tavrin/thrift/memory_buffer.h"
#include "tavrin/thrift/ops.h"

namespace stub::testing {

inline const thrift::Context kCtx;

// The compact encoding of a record, in Hex form.
template <class R>
std::string HexOf(const R& record) {
  auto buf = std::make_shared<thrift::TMemoryBuffer>();
  thrift::TCompactProtocol p(buf, nullptr);
  thrift::Error err = record.Write(kCtx, p);
  if (err) return "write failed: " + err.Text();
  return kivtest::SpacedHex(buf->Bytes());
}

// The compact bytes of a protocol program.
inline std::string BytesOf(const thrift::testing::Ops& ops) {
  auto buf = std::make_shared<thrift::TMemoryBuffer>();
  thrift::TCompactProtocol p(buf, nullptr);
  (void)thrift::testing::WriteOps(kCtx, p, ops);
  return buf->String();
}

// Reads `record` from the compact bytes of `ops`.
template <class R>
thrift::Error ReadFrom(const thrift::testing::Ops& ops, R& record) {
  auto buf = std::make_shared<thrift::TMemoryBuffer>(BytesOf(ops));
  thrift::TCompactProtocol p(buf, nullptr);
  return record.Read(kCtx, p);
}

// Reads a record back from its own encoding.
template <class R>
thrift::Error RoundTrip(const R& in, R& out) {
  auto buf = std::make_shared<thrift::TMemoryBuffer>();
  thrift::TCompactProtocol p(buf, nullptr);
  if (thrift::Error err = in.Write(kCtx, p)) return err;
  return out.Read(kCtx, p);
}

}  // namespace stub::testing
