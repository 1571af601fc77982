// The protocol interface through which records and messages are read and
// written, the type codes, the generic skip of unread values, and the bounded
// reading of string and binary bodies.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tavrin/thrift/context.h"
#include "tavrin/thrift/error.h"
#include "tavrin/thrift/transport.h"

namespace thrift {

// The protocol-neutral type code of a value.
enum class TType : uint8_t {
  STOP = 0,
  VOID = 1,
  BOOL = 2,
  BYTE = 3,
  DOUBLE = 4,
  I16 = 6,
  I32 = 8,
  I64 = 10,
  STRING = 11,  // also binary
  STRUCT = 12,
  MAP = 13,
  SET = 14,
  LIST = 15,
  UUID = 16,
};
// The name of a type code ("STRING"), "Unknown" for an unassigned one.
std::string_view String(TType type) noexcept;

// The kind of a message.
enum class TMessageType : int32_t { INVALID = 0, CALL = 1, REPLY = 2, EXCEPTION = 3, ONEWAY = 4 };

// Sixteen bytes, written and read as they stand.
struct Tuuid {
  std::array<uint8_t, 16> bytes{};
  // 36 characters: lower-case hex pairs with '-' after bytes 4, 6, 8 and 10.
  std::string String() const;
  bool operator==(const Tuuid&) const = default;
};

// Every operation but Transport takes the call context first; only reading a
// message header consults it. Every operation returns success or the failure.
// Struct and field names are not carried by these protocols: reads give none.
class TProtocol {
 public:
  virtual ~TProtocol() = default;

  virtual Error Flush(const Context& ctx) = 0;
  // Reads into `value`, reusing its capacity.
  virtual Error ReadBinary(const Context& ctx, std::string& value) = 0;
  virtual Error ReadBool(const Context& ctx, bool& value) = 0;
  virtual Error ReadByte(const Context& ctx, int8_t& value) = 0;
  virtual Error ReadDouble(const Context& ctx, double& value) = 0;
  virtual Error ReadFieldBegin(const Context& ctx, TType& type, int16_t& id) = 0;
  virtual Error ReadFieldEnd(const Context& ctx) = 0;
  virtual Error ReadI16(const Context& ctx, int16_t& value) = 0;
  virtual Error ReadI32(const Context& ctx, int32_t& value) = 0;
  virtual Error ReadI64(const Context& ctx, int64_t& value) = 0;
  virtual Error ReadListBegin(const Context& ctx, TType& elem_type, int32_t& size) = 0;
  virtual Error ReadListEnd(const Context& ctx) = 0;
  virtual Error ReadMapBegin(const Context& ctx, TType& key_type, TType& value_type, int32_t& size) = 0;
  virtual Error ReadMapEnd(const Context& ctx) = 0;
  virtual Error ReadMessageBegin(const Context& ctx, std::string& name, TMessageType& type,
                                 int32_t& seq_id) = 0;
  virtual Error ReadMessageEnd(const Context& ctx) = 0;
  virtual Error ReadSetBegin(const Context& ctx, TType& elem_type, int32_t& size) = 0;
  virtual Error ReadSetEnd(const Context& ctx) = 0;
  virtual Error ReadString(const Context& ctx, std::string& value) = 0;
  virtual Error ReadStructBegin(const Context& ctx) = 0;
  virtual Error ReadStructEnd(const Context& ctx) = 0;
  virtual Error ReadUUID(const Context& ctx, Tuuid& value) = 0;
  // Reads and drops one value of the type (nesting limit 64).
  virtual Error Skip(const Context& ctx, TType type) = 0;
  // The transport given to the codec.
  virtual const std::shared_ptr<TTransport>& Transport() const noexcept = 0;
  virtual Error WriteBinary(const Context& ctx, std::string_view value) = 0;
  virtual Error WriteBool(const Context& ctx, bool value) = 0;
  virtual Error WriteByte(const Context& ctx, int8_t value) = 0;
  virtual Error WriteDouble(const Context& ctx, double value) = 0;
  virtual Error WriteFieldBegin(const Context& ctx, std::string_view name, TType type, int16_t id) = 0;
  virtual Error WriteFieldEnd(const Context& ctx) = 0;
  virtual Error WriteFieldStop(const Context& ctx) = 0;
  virtual Error WriteI16(const Context& ctx, int16_t value) = 0;
  virtual Error WriteI32(const Context& ctx, int32_t value) = 0;
  virtual Error WriteI64(const Context& ctx, int64_t value) = 0;
  // Sizes outside 0 .. 2^31-1 are refused.
  virtual Error WriteListBegin(const Context& ctx, TType elem_type, int64_t size) = 0;
  virtual Error WriteListEnd(const Context& ctx) = 0;
  virtual Error WriteMapBegin(const Context& ctx, TType key_type, TType value_type, int64_t size) = 0;
  virtual Error WriteMapEnd(const Context& ctx) = 0;
  virtual Error WriteMessageBegin(const Context& ctx, std::string_view name, TMessageType type,
                                  int32_t seq_id) = 0;
  virtual Error WriteMessageEnd(const Context& ctx) = 0;
  virtual Error WriteSetBegin(const Context& ctx, TType elem_type, int64_t size) = 0;
  virtual Error WriteSetEnd(const Context& ctx) = 0;
  virtual Error WriteString(const Context& ctx, std::string_view value) = 0;
  virtual Error WriteStructBegin(const Context& ctx, std::string_view name) = 0;
  virtual Error WriteStructEnd(const Context& ctx) = 0;
  virtual Error WriteUUID(const Context& ctx, const Tuuid& value) = 0;
};

inline constexpr int DEFAULT_RECURSION_DEPTH = 64;

// Reads and drops one value of `type`; nesting deeper than `max_depth` fails
// with DEPTH_LIMIT, a type that cannot be skipped with INVALID_DATA.
Error Skip(const Context& ctx, TProtocol& protocol, TType type, int max_depth);
inline Error SkipDefaultDepth(const Context& ctx, TProtocol& protocol, TType type) {
  return Skip(ctx, protocol, type, DEFAULT_RECURSION_DEPTH);
}

// Reads a body of `size` bytes (already checked against the size limit) into
// `out`. The buffer grows as bytes arrive rather than being allocated at the
// announced size. On failure `out` is empty. A negative size reads nothing.
Error safeReadBytes(int32_t size, TTransport& reader, std::string& out);

// A length of a string or binary that is about to be written: lengths that do
// not fit in 32 signed bits are refused.
Error checkWriteSize(uint64_t size);

}  // namespace thrift
