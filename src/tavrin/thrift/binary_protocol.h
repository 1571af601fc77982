// TBinaryProtocol: the Thrift binary protocol with the same per-message write
// buffering as the compact codec, and the header protocol ids that select a
// codec.
#pragma once

#include <memory>

#include "tavrin/thrift/codec_base.h"

namespace thrift {

// A codec for the Thrift binary protocol; every write goes through CodecBase's _writeByte, _write
// or _writeString into the message buffer, and Flush sends the message.
class TBinaryProtocol final : public detail::CodecBase {
 public:
  // Hands the transport and configuration to CodecBase, which passes the configuration down to the
  // transport and picks either the transport itself (when it is a memory buffer) or its own
  // message buffer as the write target.
  TBinaryProtocol(std::shared_ptr<TTransport> trans, TConfigurationPtr cfg);

  Error ReadBinary(const Context& ctx, std::string& value) override;
  Error ReadBool(const Context& ctx, bool& value) override;
  Error ReadByte(const Context& ctx, int8_t& value) override;
  Error ReadDouble(const Context& ctx, double& value) override;
  Error ReadFieldBegin(const Context& ctx, TType& type, int16_t& id) override;
  // The binary encoding has nothing at the end of a field, list, map, message, set or struct, so
  // these end calls read nothing.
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
  // Sets share the list header, so a set is read as a list.
  Error ReadSetBegin(const Context& ctx, TType& elem_type, int32_t& size) override {
    return ReadListBegin(ctx, elem_type, size);
  }
  Error ReadSetEnd(const Context&) override { return Error(); }
  Error ReadString(const Context& ctx, std::string& value) override;
  Error ReadStructBegin(const Context&) override { return Error(); }
  Error ReadStructEnd(const Context&) override { return Error(); }
  Error ReadUUID(const Context& ctx, Tuuid& value) override;

  // A binary body is encoded exactly like a string, so it takes WriteString's path.
  Error WriteBinary(const Context& ctx, std::string_view value) override { return WriteString(ctx, value); }
  Error WriteBool(const Context&, bool value) override {
    // A bool is one byte, 1 for true and 0 for false; _writeByte cannot fail, so the write always
    // succeeds.
    _writeByte(value ? 1 : 0);
    return Error();
  }
  Error WriteByte(const Context&, int8_t value) override {
    // The cast keeps the bit pattern: -1 goes out as 0xFF.
    _writeByte(static_cast<uint8_t>(value));
    return Error();
  }
  Error WriteDouble(const Context& ctx, double value) override;
  Error WriteFieldBegin(const Context& ctx, std::string_view name, TType type, int16_t id) override;
  Error WriteFieldEnd(const Context&) override { return Error(); }
  Error WriteFieldStop(const Context&) override {
    // The field stop is one zero byte in place of a field header.
    _writeByte(0);
    return Error();
  }
  Error WriteI16(const Context&, int16_t value) override;
  Error WriteI32(const Context&, int32_t value) override;
  Error WriteI64(const Context&, int64_t value) override;
  Error WriteListBegin(const Context& ctx, TType elem_type, int64_t size) override;
  Error WriteListEnd(const Context&) override { return Error(); }
  Error WriteMapBegin(const Context& ctx, TType key_type, TType value_type, int64_t size) override;
  Error WriteMapEnd(const Context&) override { return Error(); }
  Error WriteMessageBegin(const Context& ctx, std::string_view name, TMessageType type,
                          int32_t seq_id) override;
  Error WriteMessageEnd(const Context&) override { return Error(); }
  // A set header is written exactly as a list header.
  Error WriteSetBegin(const Context& ctx, TType elem_type, int64_t size) override {
    return WriteListBegin(ctx, elem_type, size);
  }
  Error WriteSetEnd(const Context&) override { return Error(); }
  Error WriteString(const Context& ctx, std::string_view value) override;
  // Struct boundaries write no bytes, and the struct name is dropped.
  Error WriteStructBegin(const Context&, std::string_view) override { return Error(); }
  Error WriteStructEnd(const Context&) override { return Error(); }
  Error WriteUUID(const Context& ctx, const Tuuid& value) override;

 private:
  Error readStringBody(const Context& ctx, int32_t size, std::string& value);
};

// The caller's transport and configuration handles are moved into the new codec, which the
// returned pointer owns.
inline std::unique_ptr<TBinaryProtocol> NewTBinaryProtocolConf(std::shared_ptr<TTransport> trans,
                                                               TConfigurationPtr cfg) {
  return std::make_unique<TBinaryProtocol>(std::move(trans), std::move(cfg));
}
// A binary codec whose configuration only says not to propagate it.
std::unique_ptr<TBinaryProtocol> NewTBinaryProtocolTransport(std::shared_ptr<TTransport> trans);

// The codec a header protocol id names: TBinary or TCompact; any other id fails
// with an application exception of type INVALID_PROTOCOL.
Result<std::unique_ptr<TProtocol>> GetProtocol(int32_t header_protocol_id, std::shared_ptr<TTransport> trans);
// Whether GetProtocol accepts the id.
Error Validate(int32_t header_protocol_id);

}  // namespace thrift
