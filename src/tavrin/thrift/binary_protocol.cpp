// TBinaryProtocol: the big-endian binary wire encoding.
#include "tavrin/thrift/binary_protocol.h"

#include <cstring>

#include "tavrin/thrift/compact_protocol.h"

namespace thrift {

namespace {

// ReadMessageBegin compares the top 16 bits of the first header word against kVersion1. Because
// kVersion1 has the top bit set, a versioned header reads as a negative int32, which is how it is
// told apart from an old header that starts with a name length.
constexpr uint32_t kVersionMask = 0xFFFF0000;
constexpr uint32_t kVersion1 = 0x80010000;

template <class U>
void PutBigEndian(U v, uint8_t* out) {
  // Most significant byte first: a uint16 of 0x0102 becomes out[0]=0x01 and out[1]=0x02, through
  // shifts of 8 and then 0.
  for (size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
}

template <class U>
U GetBigEndian(const uint8_t* in) {
  // The inverse of PutBigEndian: it folds exactly sizeof(U) bytes in, most significant first, so
  // the caller must supply that many bytes.
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | in[i]);
  return v;
}

}  // namespace

TBinaryProtocol::TBinaryProtocol(std::shared_ptr<TTransport> trans, TConfigurationPtr cfg)
    : CodecBase(std::move(trans), std::move(cfg)) {}

std::unique_ptr<TBinaryProtocol> NewTBinaryProtocolTransport(std::shared_ptr<TTransport> trans) {
  // It builds its own configuration with noPropagation set instead of taking one from the caller,
  // then defers to NewTBinaryProtocolConf.
  auto cfg = std::make_shared<TConfiguration>();
  cfg->noPropagation = true;
  return NewTBinaryProtocolConf(std::move(trans), std::move(cfg));
}

Result<std::unique_ptr<TProtocol>> GetProtocol(int32_t id, std::shared_ptr<TTransport> trans) {
  switch (id) {
    case static_cast<int32_t>(THeaderProtocolID::TBinary):
      return {NewTBinaryProtocolTransport(std::move(trans)), Error()};
    case static_cast<int32_t>(THeaderProtocolID::TCompact):
      return {NewTCompactProtocol(std::move(trans)), Error()};
    // For an unknown id it returns a null protocol with an INVALID_PROTOCOL application exception
    // that names the id.
    default:
      return {nullptr, NewTApplicationException(
                           INVALID_PROTOCOL, "THeader protocol id " + std::to_string(id) + " not supported")};
  }
}

// The protocol is built over a throwaway empty buffer only to reuse GetProtocol's id check; only
// the error is kept.
Error Validate(int32_t id) { return GetProtocol(id, std::make_shared<TMemoryBuffer>()).err; }

// ---- write path ----

Error TBinaryProtocol::WriteMessageBegin(const Context& ctx, std::string_view name, TMessageType type,
                                         int32_t seq_id) {
  // A strict header is the version word ORed with the type, then the name, then seq_id. For type 1
  // the first word is kVersion1|1. A non-strict header is the name, one type byte, then seq_id.
  if (ConfOrDefault(cfg_).GetTBinaryStrictWrite()) {
    WriteI32(ctx, static_cast<int32_t>(kVersion1 | static_cast<uint32_t>(type)));
    if (Error err = WriteString(ctx, name)) return err;
  } else {
    if (Error err = WriteString(ctx, name)) return err;
    WriteByte(ctx, static_cast<int8_t>(type));
  }
  return WriteI32(ctx, seq_id);
}

Error TBinaryProtocol::WriteFieldBegin(const Context& ctx, std::string_view, TType type, int16_t id) {
  // The field name is not written; only the type byte and the 16-bit id go on the wire.
  _writeByte(static_cast<uint8_t>(type));
  return WriteI16(ctx, id);
}

Error TBinaryProtocol::WriteMapBegin(const Context& ctx, TType key_type, TType value_type, int64_t size) {
  // A negative size is passed to checkSizeForProtocol as -1, so the caller gets that function's
  // size error.
  if (size < 0) return checkSizeForProtocol(-1, max_message_size_);
  // The size is checked before any byte is written, so a refused map leaves nothing partly
  // written.
  if (Error err = checkWriteSize(static_cast<uint64_t>(size))) return err;
  uint8_t types[2] = {static_cast<uint8_t>(key_type), static_cast<uint8_t>(value_type)};
  _write(types, 2);
  return WriteI32(ctx, static_cast<int32_t>(size));
}

Error TBinaryProtocol::WriteListBegin(const Context& ctx, TType elem_type, int64_t size) {
  if (size < 0) return checkSizeForProtocol(-1, max_message_size_);
  if (Error err = checkWriteSize(static_cast<uint64_t>(size))) return err;
  _writeByte(static_cast<uint8_t>(elem_type));
  return WriteI32(ctx, static_cast<int32_t>(size));
}

Error TBinaryProtocol::WriteI16(const Context&, int16_t value) {
  uint8_t b[2];
  // The unsigned cast keeps the two's-complement bits, so -1 is written as FF FF.
  PutBigEndian(static_cast<uint16_t>(value), b);
  _write(b, 2);
  return Error();
}

Error TBinaryProtocol::WriteI32(const Context&, int32_t value) {
  uint8_t b[4];
  PutBigEndian(static_cast<uint32_t>(value), b);
  _write(b, 4);
  return Error();
}

Error TBinaryProtocol::WriteI64(const Context&, int64_t value) {
  uint8_t b[8];
  PutBigEndian(static_cast<uint64_t>(value), b);
  _write(b, 8);
  return Error();
}

Error TBinaryProtocol::WriteDouble(const Context& ctx, double value) {
  uint64_t bits;
  // The double travels as its raw bit pattern inside a big-endian i64; ReadDouble reverses this
  // with the same memcpy.
  std::memcpy(&bits, &value, sizeof bits);
  return WriteI64(ctx, static_cast<int64_t>(bits));
}

Error TBinaryProtocol::WriteString(const Context& ctx, std::string_view value) {
  if (Error err = checkWriteSize(value.size())) return err;
  // A length prefix followed by the bytes; an empty string is just four zero bytes.
  WriteI32(ctx, static_cast<int32_t>(value.size()));
  if (value.empty()) return Error();
  return _writeString(value);
}

Error TBinaryProtocol::WriteUUID(const Context&, const Tuuid& value) {
  // The UUID is written as raw bytes with no length prefix, and ReadUUID reads back exactly that
  // many.
  _write(value.bytes.data(), value.bytes.size());
  return Error();
}

// ---- read path ----

Error TBinaryProtocol::ReadMessageBegin(const Context& ctx, std::string& name, TMessageType& type,
                                        int32_t& seq_id) {
  // The outputs are reset first, so every early error return leaves them empty, INVALID and 0.
  name.clear();
  type = TMessageType::INVALID;
  seq_id = 0;
  int32_t head;
  if (Error err = ReadI32(ctx, head)) return NewTProtocolException(std::move(err));
  if (head < 0) {
    if ((static_cast<uint32_t>(head) & kVersionMask) != kVersion1) {
      return NewTProtocolExceptionWithType(BAD_VERSION, Error("Bad version in ReadMessageBegin"));
    }
    // In a versioned header the message type is in the low byte of the first word.
    type = static_cast<TMessageType>(head & 0xFF);
    if (Error err = ReadString(ctx, name)) return err;
    return ReadI32(ctx, seq_id);
  }
  // Strict reading refuses the old unversioned header outright.
  if (ConfOrDefault(cfg_).GetTBinaryStrictRead()) {
    return NewTProtocolExceptionWithType(BAD_VERSION, Error("Missing version in ReadMessageBegin"));
  }
  // An old header without version: the first word is the name's length, which
  // passes the same size check as every other length.
  if (Error err = checkSizeForProtocol(head, max_message_size_)) return err;
  if (Error err = readStringBody(ctx, head, name)) return err;
  int8_t t;
  if (Error err = ReadByte(ctx, t)) return err;
  type = static_cast<TMessageType>(t);
  return ReadI32(ctx, seq_id);
}

Error TBinaryProtocol::ReadFieldBegin(const Context& ctx, TType& type, int16_t& id) {
  // A STOP byte carries no id, so the read ends there with id left at 0.
  id = 0;
  uint8_t t = 0;
  Error err = readByteDirect(t);
  type = static_cast<TType>(t);
  if (err || type == TType::STOP) return err;
  return ReadI16(ctx, id);
}

Error TBinaryProtocol::ReadMapBegin(const Context& ctx, TType& key_type, TType& value_type, int32_t& size) {
  size = 0;
  uint8_t types[2] = {0, 0};
  Error err = readAll(ctx, reinterpret_cast<char*>(types), 2);
  key_type = static_cast<TType>(types[0]);
  value_type = static_cast<TType>(types[1]);
  // On a failed read both types come from the zeroed buffer, and size stays 0 because it is only
  // assigned after the count has passed the size check.
  if (err) return err;
  int32_t n;
  if (Error e = ReadI32(ctx, n)) return e;
  if (Error e = checkSizeForProtocol(n, max_message_size_)) return e;
  size = n;
  return Error();
}

Error TBinaryProtocol::ReadListBegin(const Context& ctx, TType& elem_type, int32_t& size) {
  size = 0;
  uint8_t t = 0;
  Error err = readByteDirect(t);
  elem_type = static_cast<TType>(t);
  if (err) return err;
  int32_t n;
  if (Error e = ReadI32(ctx, n)) return e;
  if (Error e = checkSizeForProtocol(n, max_message_size_)) return e;
  size = n;
  return Error();
}

Error TBinaryProtocol::ReadBool(const Context&, bool& value) {
  uint8_t b = 0;
  Error err = readByteDirect(b);
  // Only a byte of exactly 1 reads as true; 2 or any other value reads as false.
  value = b == 1;
  return err;
}

Error TBinaryProtocol::ReadByte(const Context&, int8_t& value) {
  uint8_t b = 0;
  Error err = readByteDirect(b);
  value = static_cast<int8_t>(b);
  return err;
}

Error TBinaryProtocol::ReadI16(const Context& ctx, int16_t& value) {
  uint8_t b[2] = {};
  // The buffer is zero-filled, so after a failed readAll the value is built from whatever bytes
  // arrived and zeros, and the error is still returned.
  Error err = readAll(ctx, reinterpret_cast<char*>(b), 2);
  value = static_cast<int16_t>(GetBigEndian<uint16_t>(b));
  return err;
}

Error TBinaryProtocol::ReadI32(const Context& ctx, int32_t& value) {
  uint8_t b[4] = {};
  Error err = readAll(ctx, reinterpret_cast<char*>(b), 4);
  value = static_cast<int32_t>(GetBigEndian<uint32_t>(b));
  return err;
}

Error TBinaryProtocol::ReadI64(const Context& ctx, int64_t& value) {
  uint8_t b[8] = {};
  Error err = readAll(ctx, reinterpret_cast<char*>(b), 8);
  value = static_cast<int64_t>(GetBigEndian<uint64_t>(b));
  return err;
}

Error TBinaryProtocol::ReadDouble(const Context& ctx, double& value) {
  int64_t bits;
  Error err = ReadI64(ctx, bits);
  std::memcpy(&value, &bits, sizeof value);
  return err;
}

Error TBinaryProtocol::readStringBody(const Context& ctx, int32_t size, std::string& value) {
  value.clear();
  // A zero or negative size yields an empty string and no read. A size under 64, say 10, is read
  // straight into the string. Larger sizes go through readBody.
  if (size <= 0) return Error();
  if (size < 64) {
    value.resize(static_cast<size_t>(size));
    Error err = readAll(ctx, value.data(), value.size());
    // A short read clears the string, so a partial name is never returned.
    if (err) value.clear();
    return err;
  }
  return readBody(size, value);
}

Error TBinaryProtocol::ReadString(const Context& ctx, std::string& value) {
  value.clear();
  int32_t size;
  if (Error err = ReadI32(ctx, size)) return err;
  // The length is checked before any body byte is read.
  if (Error err = checkSizeForProtocol(size, max_message_size_)) return err;
  return readStringBody(ctx, size, value);
}

Error TBinaryProtocol::ReadBinary(const Context& ctx, std::string& value) {
  value.clear();
  int32_t size;
  if (Error err = ReadI32(ctx, size)) return err;
  if (Error err = checkSizeForProtocol(size, max_message_size_)) return err;
  // Binary values always go through readBody, with no small-size shortcut.
  return readBody(size, value);
}

Error TBinaryProtocol::ReadUUID(const Context& ctx, Tuuid& value) {
  Error err = readAll(ctx, reinterpret_cast<char*>(value.bytes.data()), value.bytes.size());
  // On failure the value is reset to a default-constructed Tuuid, so no partial bytes are left.
  if (err) value = Tuuid{};
  return err;
}

}  // namespace thrift
