// TCompactProtocol: the Thrift compact protocol. Unless its transport is a
// TMemoryBuffer, every write collects into a private message buffer and Flush
// hands the whole message to the transport in one write.
#pragma once

#include <memory>
#include <vector>

#include "tavrin/thrift/codec_base.h"

namespace thrift {

// Reading and writing share lastField_ and lastFieldId_, so on one instance the read-side and
// write-side struct Begin/End pairs must not interleave.
class TCompactProtocol final : public detail::CodecBase {
 public:
  // Hands `cfg` down to the transport first (PropagateTConfiguration).
  TCompactProtocol(std::shared_ptr<TTransport> trans, TConfigurationPtr cfg);

  Error ReadBinary(const Context& ctx, std::string& value) override;
  Error ReadBool(const Context& ctx, bool& value) override;
  Error ReadByte(const Context& ctx, int8_t& value) override;
  Error ReadDouble(const Context& ctx, double& value) override;
  Error ReadFieldBegin(const Context& ctx, TType& type, int16_t& id) override;
  Error ReadFieldEnd(const Context&) override { return Error(); }
  Error ReadI16(const Context& ctx, int16_t& value) override;
  Error ReadI32(const Context& ctx, int32_t& value) override;
  Error ReadI64(const Context& ctx, int64_t& value) override;
  Error ReadListBegin(const Context& ctx, TType& elem_type, int32_t& size) override;
  Error ReadListEnd(const Context&) override { return Error(); }
  Error ReadMapBegin(const Context& ctx, TType& key_type, TType& value_type, int32_t& size) override;
  Error ReadMapEnd(const Context&) override { return Error(); }
  Error ReadMessageBegin(const Context& ctx, std::string& name, TMessageType& type,
                         int32_t& seq_id) override;
  Error ReadMessageEnd(const Context&) override { return Error(); }
  // Set headers use exactly the list header format.
  Error ReadSetBegin(const Context& ctx, TType& elem_type, int32_t& size) override {
    return ReadListBegin(ctx, elem_type, size);
  }
  Error ReadSetEnd(const Context&) override { return Error(); }
  Error ReadString(const Context& ctx, std::string& value) override;
  Error ReadStructBegin(const Context& ctx) override;
  Error ReadStructEnd(const Context& ctx) override;
  Error ReadUUID(const Context& ctx, Tuuid& value) override;

  // Binary and string share one wire form: varint length, then the raw bytes.
  Error WriteBinary(const Context& ctx, std::string_view value) override { return WriteString(ctx, value); }
  Error WriteBool(const Context& ctx, bool value) override;
  // A single raw byte, with no varint or zigzag step.
  Error WriteByte(const Context&, int8_t value) override {
    _writeByte(static_cast<uint8_t>(value));
    return Error();
  }
  Error WriteDouble(const Context& ctx, double value) override;
  Error WriteFieldBegin(const Context& ctx, std::string_view name, TType type, int16_t id) override;
  Error WriteFieldEnd(const Context&) override { return Error(); }
  // The byte 0 has the STOP code in its low nibble, which is all ReadFieldBegin checks to end a
  // struct.
  Error WriteFieldStop(const Context&) override {
    _writeByte(0);
    return Error();
  }
  // Widened to int32 before zigzag, so an i16 has the same wire form as an i32 of equal value;
  // ReadI16 relies on that.
  Error WriteI16(const Context&, int16_t value) override {
    writeVarint32(int32ToZigzag(value));
    return Error();
  }
  Error WriteI32(const Context&, int32_t value) override {
    writeVarint32(int32ToZigzag(value));
    return Error();
  }
  Error WriteI64(const Context&, int64_t value) override {
    writeVarint64(int64ToZigzag(value));
    return Error();
  }
  Error WriteListBegin(const Context&, TType elem_type, int64_t size) override {
    return writeCollectionBegin(elem_type, size);
  }
  Error WriteListEnd(const Context&) override { return Error(); }
  Error WriteMapBegin(const Context& ctx, TType key_type, TType value_type, int64_t size) override;
  Error WriteMapEnd(const Context&) override { return Error(); }
  Error WriteMessageBegin(const Context& ctx, std::string_view name, TMessageType type,
                          int32_t seq_id) override;
  Error WriteMessageEnd(const Context&) override { return Error(); }
  Error WriteSetBegin(const Context&, TType elem_type, int64_t size) override {
    return writeCollectionBegin(elem_type, size);
  }
  Error WriteSetEnd(const Context&) override { return Error(); }
  Error WriteString(const Context& ctx, std::string_view value) override;
  Error WriteStructBegin(const Context& ctx, std::string_view name) override;
  Error WriteStructEnd(const Context& ctx) override;
  Error WriteUUID(const Context& ctx, const Tuuid& value) override;

  // Zigzag maps signed to unsigned so small magnitudes stay short: 0→0, -1→1, 1→2, -2→3. The
  // arithmetic shift by 31 (or 63) yields all ones for negatives, which flips the doubled value.
  static uint32_t int32ToZigzag(int32_t n) noexcept {
    return (static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31);
  }
  static uint64_t int64ToZigzag(int64_t n) noexcept {
    return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
  }
  // The inverse: the low bit selects the sign, and 0u - 1 is all ones. Example: 3 gives 1 ^
  // 0xFFFFFFFF, which is -2.
  static int32_t zigzagToInt32(uint32_t u) noexcept {
    return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1)));
  }
  static int64_t zigzagToInt64(uint64_t u) noexcept {
    return static_cast<int64_t>((u >> 1) ^ (uint64_t{0} - (u & 1)));
  }

 private:
  void writeVarint32(uint32_t n);
  void writeVarint64(uint64_t n);
  Error readVarint32(uint32_t& value);
  Error readVarint64(uint64_t& value);
  void writeFieldBeginInternal(TType type, int16_t id, uint8_t type_override);
  Error writeCollectionBegin(TType elem_type, int64_t size);
  Error readLength(int32_t& size);

  // One saved field id per open struct, pushed by the StructBegin calls and popped by the
  // StructEnd calls.
  std::vector<int16_t> lastField_;
  // Id of the last field header in the current struct, the base for the next delta.
  int16_t lastFieldId_ = 0;
  // Set by WriteFieldBegin for a bool field and cleared by the WriteBool that writes that field's
  // header.
  int16_t booleanFieldId_ = 0;
  bool booleanFieldPending_ = false;
  // Filled by ReadFieldBegin from a bool field header and consumed once by the next ReadBool.
  bool boolValue_ = false;
  bool boolValueIsNotNull_ = false;
};

// A compact codec over the transport with `cfg`.
inline std::unique_ptr<TCompactProtocol> NewTCompactProtocolConf(std::shared_ptr<TTransport> trans,
                                                                 TConfigurationPtr cfg) {
  return std::make_unique<TCompactProtocol>(std::move(trans), std::move(cfg));
}
// A compact codec whose configuration only says not to propagate it.
std::unique_ptr<TCompactProtocol> NewTCompactProtocol(std::shared_ptr<TTransport> trans);

class TCompactProtocolFactory {
 public:
  explicit TCompactProtocolFactory(TConfigurationPtr cfg) : cfg_(std::move(cfg)) {}
  // Every protocol from one factory shares the same configuration object.
  std::unique_ptr<TCompactProtocol> GetProtocol(std::shared_ptr<TTransport> trans) const {
    return NewTCompactProtocolConf(std::move(trans), cfg_);
  }

 private:
  TConfigurationPtr cfg_;
};

}  // namespace thrift
