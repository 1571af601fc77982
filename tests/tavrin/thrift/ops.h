// Test support: a protocol "program" (a list of write operations with their
// values) that can be written through any TProtocol and read back through one,
// checking every value; also a line-based text form used by the differential
// test against another implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/hex.h"
#include "tavrin/thrift/protocol.h"

namespace thrift::testing {

struct Op {
  enum Kind {
    kMsgBegin, kMsgEnd, kStructBegin, kStructEnd, kFieldBegin, kFieldEnd, kFieldStop,
    kListBegin, kListEnd, kSetBegin, kSetEnd, kMapBegin, kMapEnd,
    kBool, kByte, kI16, kI32, kI64, kDouble, kString, kBinary, kUUID,
  };
  Op(Kind k, TType t = TType::STOP, TType t2 = TType::STOP, int64_t n = 0)
      : kind(k), type(t), type2(t2), num(n) {}

  Kind kind;
  TType type = TType::STOP;   // field, element or key type
  TType type2 = TType::STOP;  // map value type
  int64_t num = 0;            // field id, size, sequence id, integer or bool value
  double dbl = 0;
  std::string bytes;          // string, binary, message name, uuid
  TMessageType msg_type = TMessageType::CALL;
};

using Ops = std::vector<Op>;

// Small constructors for readable tables.
inline Op SB() { return {Op::kStructBegin}; }
inline Op SE() { return {Op::kStructEnd}; }
inline Op FB(TType t, int16_t id) { return {Op::kFieldBegin, t, TType::STOP, id}; }
inline Op FE() { return {Op::kFieldEnd}; }
inline Op FS() { return {Op::kFieldStop}; }
inline Op LB(TType t, int64_t n) { return {Op::kListBegin, t, TType::STOP, n}; }
inline Op LE() { return {Op::kListEnd}; }
inline Op MB(TType k, TType v, int64_t n) { return {Op::kMapBegin, k, v, n}; }
inline Op ME() { return {Op::kMapEnd}; }
inline Op Bool(bool b) { return {Op::kBool, TType::BOOL, TType::STOP, b ? 1 : 0}; }
inline Op Byte(int8_t v) { return {Op::kByte, TType::BYTE, TType::STOP, v}; }
inline Op I16(int16_t v) { return {Op::kI16, TType::I16, TType::STOP, v}; }
inline Op I32(int32_t v) { return {Op::kI32, TType::I32, TType::STOP, v}; }
inline Op I64(int64_t v) { return {Op::kI64, TType::I64, TType::STOP, v}; }
inline Op Dbl(double d) {
  Op o{Op::kDouble, TType::DOUBLE};
  o.dbl = d;
  return o;
}
inline Op Str(std::string s) {
  Op o{Op::kString, TType::STRING};
  o.bytes = std::move(s);
  return o;
}
inline Op Bin(std::string s) {
  Op o{Op::kBinary, TType::STRING};
  o.bytes = std::move(s);
  return o;
}
inline Op Msg(std::string name, TMessageType type, int32_t seq) {
  Op o{Op::kMsgBegin};
  o.bytes = std::move(name);
  o.msg_type = type;
  o.num = seq;
  return o;
}
inline Op MsgEnd() { return {Op::kMsgEnd}; }

// Writes every operation; returns the first failure.
Error WriteOps(const Context& ctx, TProtocol& p, const Ops& ops);
// Reads following the operations and compares every value; returns "" when all
// matched, else a description of the first difference or failure.
std::string ReadOps(const Context& ctx, TProtocol& p, const Ops& ops);

// Text form: one operation per line (see ops.cpp); "" on success.
std::string ParseOp(const std::string& line, Op& op);
std::string FromHex(std::string_view hex);

}  // namespace thrift::testing
