// TCompactProtocol: the compact wire encoding over the codec's message buffer.
#include "tavrin/thrift/compact_protocol.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace thrift {

namespace {

// First byte of every message; ReadMessageBegin rejects any other value with BAD_VERSION before
// reading further.
constexpr uint8_t kProtocolId = 0x82;
// The second header byte packs the version into its low five bits (kVersionMask) and the message
// type into its top three (kTypeMask after a kTypeShift shift); version 1 with type 1 gives 0x21.
constexpr uint8_t kVersion = 1;
constexpr uint8_t kVersionMask = 0x1F;
constexpr uint8_t kTypeMask = 0xE0;
constexpr int kTypeShift = 5;

// Compact type codes on the wire.
enum : uint8_t {
  kCompactStop = 0,
  kCompactBooleanTrue = 1,
  kCompactBooleanFalse = 2,
  kCompactByte = 3,
  kCompactI16 = 4,
  kCompactI32 = 5,
  kCompactI64 = 6,
  kCompactDouble = 7,
  kCompactBinary = 8,
  kCompactList = 9,
  kCompactSet = 10,
  kCompactMap = 11,
  kCompactStruct = 12,
  kCompactUUID = 13,
};

// Built at compile time as a 256-entry table indexed by the TType value, so getCompactType is one
// lookup with no range check for any uint8_t. BOOL maps to the true code, which is what list, set
// and map headers carry for boolean elements; field headers replace it with the real value through
// writeFieldBeginInternal's override.
constexpr std::array<uint8_t, 256> MakeWriteTable() {
  std::array<uint8_t, 256> t{};  // any type not listed is written as STOP
  t[static_cast<uint8_t>(TType::BOOL)] = kCompactBooleanTrue;
  t[static_cast<uint8_t>(TType::BYTE)] = kCompactByte;
  t[static_cast<uint8_t>(TType::I16)] = kCompactI16;
  t[static_cast<uint8_t>(TType::I32)] = kCompactI32;
  t[static_cast<uint8_t>(TType::I64)] = kCompactI64;
  t[static_cast<uint8_t>(TType::DOUBLE)] = kCompactDouble;
  t[static_cast<uint8_t>(TType::STRING)] = kCompactBinary;
  t[static_cast<uint8_t>(TType::LIST)] = kCompactList;
  t[static_cast<uint8_t>(TType::SET)] = kCompactSet;
  t[static_cast<uint8_t>(TType::MAP)] = kCompactMap;
  t[static_cast<uint8_t>(TType::STRUCT)] = kCompactStruct;
  t[static_cast<uint8_t>(TType::UUID)] = kCompactUUID;
  return t;
}
constexpr std::array<uint8_t, 256> kWriteTable = MakeWriteTable();

// Indexed by compact code, the reverse of the write table: both boolean codes (1 and 2) read back
// as BOOL. Codes 14 and 15 lie past its end and make getTType fail.
constexpr std::array<TType, 14> kReadTable = {
    TType::STOP, TType::BOOL,   TType::BOOL,   TType::BYTE, TType::I16, TType::I32,    TType::I64,
    TType::DOUBLE, TType::STRING, TType::LIST, TType::SET,  TType::MAP, TType::STRUCT, TType::UUID,
};

uint8_t getCompactType(TType t) noexcept { return kWriteTable[static_cast<uint8_t>(t)]; }

// Only the low nibble is a type code, so callers may pass a whole field or collection header byte
// and the delta or size nibble is masked off here. On an unknown code the output is still set, to
// STOP, alongside the error.
Error getTType(uint8_t code, TType& type) {
  code &= 0x0F;
  if (code < kReadTable.size()) {
    type = kReadTable[code];
    return Error();
  }
  type = TType::STOP;
  return NewTProtocolException(Error("don't know what type: " + std::to_string(code)));
}

// Applied to a field header byte to tell whether the field's value travels inside the header
// itself.
bool isBoolType(uint8_t b) noexcept {
  uint8_t code = b & 0x0F;
  return code == kCompactBooleanTrue || code == kCompactBooleanFalse;
}

// snprintf cuts the text to 63 characters; both values print as at least two hex digits, e.g.
// "Expected version 01 but got 02".
Error badVersion(const char* what, unsigned expected, unsigned got) {
  char text[64];
  std::snprintf(text, sizeof text, "Expected %s %02x but got %02x", what, expected, got);
  return NewTProtocolExceptionWithType(BAD_VERSION, Error(text));
}

// op is "Write" or "Read", giving e.g. "WriteStructEnd called without matching WriteStructBegin
// call before".
Error structEndWithoutBegin(const char* op) {
  return NewTProtocolExceptionWithType(
      INVALID_DATA, Error(std::string(op) + "StructEnd called without matching " + op +
                          "StructBegin call before"));
}

}  // namespace

TCompactProtocol::TCompactProtocol(std::shared_ptr<TTransport> trans, TConfigurationPtr cfg)
    : CodecBase(std::move(trans), std::move(cfg)) {
  // Room for eight nested struct levels before the stack has to reallocate.
  lastField_.reserve(8);
}

std::unique_ptr<TCompactProtocol> NewTCompactProtocol(std::shared_ptr<TTransport> trans) {
  auto cfg = std::make_shared<TConfiguration>();
  // PropagateTConfiguration returns early on noPropagation, so a propagation call with this
  // configuration does nothing and the transport keeps its own.
  cfg->noPropagation = true;
  return NewTCompactProtocolConf(std::move(trans), std::move(cfg));
}

// ---- write path ----

void TCompactProtocol::writeVarint32(uint32_t n) {
  // Base-128 varint, low seven bits first, every byte but the last with its top bit set; five
  // bytes cover any uint32_t. Example: 300 is written as 0xAC then 0x02.
  uint8_t buf[5];
  size_t i = 0;
  while (n >= 0x80) {
    buf[i++] = static_cast<uint8_t>(n | 0x80);
    n >>= 7;
  }
  buf[i++] = static_cast<uint8_t>(n);
  _write(buf, i);
}

// Same encoding with up to ten bytes, enough for 64 bits in groups of seven.
void TCompactProtocol::writeVarint64(uint64_t n) {
  uint8_t buf[10];
  size_t i = 0;
  while (n >= 0x80) {
    buf[i++] = static_cast<uint8_t>(n | 0x80);
    n >>= 7;
  }
  buf[i++] = static_cast<uint8_t>(n);
  _write(buf, i);
}

Error TCompactProtocol::WriteMessageBegin(const Context& ctx, std::string_view name,
                                          TMessageType type, int32_t seq_id) {
  // The type is shifted and masked into the top three bits, so a type above 7 loses its high bits
  // instead of touching the version bits.
  uint8_t head[2] = {kProtocolId, static_cast<uint8_t>(
                                      (kVersion & kVersionMask) |
                                      ((static_cast<uint32_t>(type) << kTypeShift) & kTypeMask))};
  _write(head, 2);
  // The sequence id goes out as its raw unsigned bits, not zigzagged, so -1 takes five bytes;
  // ReadMessageBegin casts it back the same way.
  writeVarint32(static_cast<uint32_t>(seq_id));
  return WriteString(ctx, name);
}

Error TCompactProtocol::WriteStructBegin(const Context&, std::string_view) {
  // Saves the enclosing struct's last field id so the nested struct's deltas start from 0;
  // WriteStructEnd restores it. Example: after outer field 5, nested field 1 is written with delta
  // 1, and outer field 6 afterwards again with delta 1.
  lastField_.push_back(lastFieldId_);
  lastFieldId_ = 0;
  return Error();
}

Error TCompactProtocol::WriteStructEnd(const Context&) {
  // An end with nothing saved would pop an empty stack, so it is reported as INVALID_DATA instead.
  if (lastField_.empty()) return structEndWithoutBegin("Write");
  lastFieldId_ = lastField_.back();
  lastField_.pop_back();
  return Error();
}

Error TCompactProtocol::WriteFieldBegin(const Context&, std::string_view, TType type, int16_t id) {
  // Boolean field headers are deferred to WriteBool, which knows the value and folds it into the
  // type nibble, so a short-form bool field costs one byte in all.
  if (type == TType::BOOL) {
    booleanFieldId_ = id;
    booleanFieldPending_ = true;
    return Error();
  }
  // 0xFF means no override: the type code then comes from the write table.
  writeFieldBeginInternal(type, id, 0xFF);
  return Error();
}

void TCompactProtocol::writeFieldBeginInternal(TType type, int16_t id, uint8_t type_override) {
  const uint8_t code = type_override == 0xFF ? getCompactType(type) : type_override;
  // Computed in int so a lower id gives a negative delta instead of wrapping.
  const int delta = int{id} - int{lastFieldId_};
  // Short form when the id grows by 1 to 15: delta in the high nibble, type in the low, e.g. last
  // id 1 and I32 field 3 give 0x25. A repeat, a decrease or a jump over 15 writes the type byte
  // then the zigzag varint id, e.g. field 20 after 3 gives 0x05 0x28.
  if (id > lastFieldId_ && delta <= 15) {
    _writeByte(static_cast<uint8_t>((delta << 4) | code));
  } else {
    _writeByte(code);
    writeVarint32(int32ToZigzag(id));
  }
  // Set on both paths so the next field's delta is measured from this one.
  lastFieldId_ = id;
}

Error TCompactProtocol::WriteBool(const Context&, bool value) {
  const uint8_t code = value ? kCompactBooleanTrue : kCompactBooleanFalse;
  // A pending flag means WriteFieldBegin just announced a bool field; otherwise the bool is a
  // list, set or map element and goes out as a bare code byte.
  if (booleanFieldPending_) {
    writeFieldBeginInternal(TType::BOOL, booleanFieldId_, code);
    booleanFieldPending_ = false;
  } else {
    _writeByte(code);
  }
  return Error();
}

Error TCompactProtocol::WriteDouble(const Context&, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  uint8_t buf[8];
  // Eight bytes, least significant first, whatever the host byte order; ReadDouble reassembles
  // them in that order.
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(bits >> (8 * i));
  _write(buf, 8);
  return Error();
}

Error TCompactProtocol::WriteString(const Context&, std::string_view value) {
  if (Error err = checkWriteSize(value.size())) return err;
  writeVarint32(static_cast<uint32_t>(value.size()));
  // An empty string is just the one 0x00 length byte, with no body.
  if (value.empty()) return Error();
  return _writeString(value);
}

Error TCompactProtocol::WriteUUID(const Context&, const Tuuid& value) {
  // Raw bytes with no length prefix; the reader relies on Tuuid's fixed size.
  _write(value.bytes.data(), value.bytes.size());
  return Error();
}

Error TCompactProtocol::writeCollectionBegin(TType elem_type, int64_t size) {
  // A negative size reaches the size check as -1, which fails with NEGATIVE_SIZE.
  if (size < 0) return checkSizeForProtocol(-1, max_message_size_);
  if (Error err = checkWriteSize(static_cast<uint64_t>(size))) return err;
  const uint8_t code = getCompactType(elem_type);
  // Up to 14 elements fit in the high nibble; 15 there means the size follows as a varint.
  // Example: three I32s give 0x35; twenty strings give 0xF8 then 0x14.
  if (size <= 14) {
    _writeByte(static_cast<uint8_t>((size << 4) | code));
  } else {
    _writeByte(static_cast<uint8_t>(0xF0 | code));
    writeVarint32(static_cast<uint32_t>(size));
  }
  return Error();
}

Error TCompactProtocol::WriteMapBegin(const Context&, TType key_type, TType value_type, int64_t size) {
  if (size < 0) return checkSizeForProtocol(-1, max_message_size_);
  if (Error err = checkWriteSize(static_cast<uint64_t>(size))) return err;
  // An empty map is the single byte 0 with no key/value type byte; ReadMapBegin skips that byte
  // when it reads a zero size.
  if (size == 0) {
    _writeByte(0);
    return Error();
  }
  // Unlike lists, the size comes first as a full varint, then one byte with the key type high and
  // the value type low.
  writeVarint32(static_cast<uint32_t>(size));
  _writeByte(static_cast<uint8_t>((getCompactType(key_type) << 4) | getCompactType(value_type)));
  return Error();
}

// ---- read path ----

Error TCompactProtocol::readVarint64(uint64_t& value) {
  value = 0;
  for (int shift = 0;; shift += 7) {
    // Shifts 0 to 63 allow ten bytes; an eleventh byte with the continuation bit fails with
    // INVALID_DATA and resets the value.
    if (shift > 63) {
      value = 0;
      return NewTProtocolExceptionWithType(
          INVALID_DATA, Error("variable-length integer longer than 10 bytes"));
    }
    uint8_t b;
    if (Error err = readByteDirect(b)) return err;
    value |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return Error();
  }
}

Error TCompactProtocol::readVarint32(uint32_t& value) {
  uint64_t v;
  Error err = readVarint64(v);
  // Keeps only the low 32 bits of what readVarint64 decoded, and sets the output even when reading
  // failed.
  value = static_cast<uint32_t>(v);
  return err;
}

Error TCompactProtocol::ReadMessageBegin(const Context& ctx, std::string& name, TMessageType& type,
                                         int32_t& seq_id) {
  name.clear();
  // Outputs start empty so a failure leaves nothing from an earlier message.
  type = TMessageType::INVALID;
  seq_id = 0;
  uint8_t protocol_id;
  // With a deadline, timeouts while waiting for the first byte are retried until the context is
  // cancelled or the deadline passes (ctx.Err() then fails); without one a timeout is returned at
  // once. Only this first byte is retried.
  const bool deadline = ctx.Deadline().has_value();
  for (;;) {
    Error err = readByteDirect(protocol_id);
    if (!err) break;
    if (deadline && isTimeoutError(err) && !ctx.Err()) continue;
    return err;
  }
  // Both header bytes are checked before any output is set.
  if (protocol_id != kProtocolId) return badVersion("protocol id", kProtocolId, protocol_id);
  uint8_t version_and_type;
  if (Error err = readByteDirect(version_and_type)) return err;
  const uint8_t version = version_and_type & kVersionMask;
  if (version != kVersion) return badVersion("version", kVersion, version);
  // Three bits with no range check, so any value from 0 to 7 comes back as a TMessageType.
  const auto kind = static_cast<TMessageType>((version_and_type >> kTypeShift) & 0x07);
  uint32_t seq;
  // Only this read wraps its error as a protocol exception; errors on the header bytes are
  // returned as they came.
  if (Error err = readVarint32(seq)) return NewTProtocolException(std::move(err));
  type = kind;
  seq_id = static_cast<int32_t>(seq);
  return ReadString(ctx, name);
}

Error TCompactProtocol::ReadStructBegin(const Context&) {
  // Mirrors WriteStructBegin: nested reads decode deltas from 0, and ReadStructEnd restores the
  // outer id.
  lastField_.push_back(lastFieldId_);
  lastFieldId_ = 0;
  return Error();
}

Error TCompactProtocol::ReadStructEnd(const Context&) {
  if (lastField_.empty()) return structEndWithoutBegin("Read");
  lastFieldId_ = lastField_.back();
  lastField_.pop_back();
  return Error();
}

Error TCompactProtocol::ReadFieldBegin(const Context& ctx, TType& type, int16_t& id) {
  type = TType::STOP;
  id = 0;
  uint8_t b;
  if (Error err = readByteDirect(b)) return err;
  // A stop byte returns success with type STOP and id 0, leaving lastFieldId_ unchanged.
  if ((b & 0x0F) == kCompactStop) return Error();
  const uint8_t delta = b >> 4;
  // A zero high nibble is the long form: a zigzag varint id follows, read through ReadI16.
  // Otherwise the id is the previous one plus the delta, e.g. last id 3 and header 0x25 give field
  // 5 of type I32.
  if (delta == 0) {
    if (Error err = ReadI16(ctx, id)) return err;
  } else {
    id = static_cast<int16_t>(static_cast<uint16_t>(lastFieldId_) + delta);
  }
  // The type is resolved after the id, so an unknown type code still consumes a long-form id
  // first.
  if (Error err = getTType(b, type)) return err;
  // For bool fields the value lives in this header byte; it is kept for the next ReadBool, which
  // then reads nothing from the wire.
  if (isBoolType(b)) {
    boolValue_ = (b & 0x0F) == kCompactBooleanTrue;
    boolValueIsNotNull_ = true;
  }
  lastFieldId_ = id;
  return Error();
}

Error TCompactProtocol::ReadBool(const Context&, bool& value) {
  if (boolValueIsNotNull_) {
    boolValueIsNotNull_ = false;
    value = boolValue_;
    return Error();
  }
  // Outside a field header (list, set or map elements) a bool is a full byte, and only code 1
  // counts as true.
  uint8_t b = 0;
  Error err = readByteDirect(b);
  value = b == kCompactBooleanTrue;
  return err;
}

Error TCompactProtocol::ReadByte(const Context&, int8_t& value) {
  uint8_t b = 0;
  Error err = readByteDirect(b);
  // One raw byte reinterpreted as signed, e.g. 0xFF reads as -1.
  value = static_cast<int8_t>(b);
  return NewTProtocolException(std::move(err));
}

Error TCompactProtocol::ReadI16(const Context& ctx, int16_t& value) {
  int32_t v;
  // Shorts travel as zigzag i32 varints and are narrowed here to their low 16 bits.
  Error err = ReadI32(ctx, v);
  value = static_cast<int16_t>(v);
  return err;
}

Error TCompactProtocol::ReadI32(const Context&, int32_t& value) {
  uint32_t u;
  // Read failures set value to 0 and come back as protocol exceptions.
  if (Error err = readVarint32(u)) {
    value = 0;
    return NewTProtocolException(std::move(err));
  }
  value = zigzagToInt32(u);
  return Error();
}

Error TCompactProtocol::ReadI64(const Context&, int64_t& value) {
  uint64_t u;
  if (Error err = readVarint64(u)) {
    value = 0;
    return NewTProtocolException(std::move(err));
  }
  value = zigzagToInt64(u);
  return Error();
}

Error TCompactProtocol::ReadDouble(const Context&, double& value) {
  uint8_t buf[8] = {};
  Error err = readExact(reinterpret_cast<char*>(buf), 8);
  uint64_t bits = 0;
  // Bytes are reassembled least significant first, mirroring WriteDouble.
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(buf[i]) << (8 * i);
  std::memcpy(&value, &bits, sizeof value);
  return err;
}

Error TCompactProtocol::ReadUUID(const Context&, Tuuid& value) {
  Error err = readExact(reinterpret_cast<char*>(value.bytes.data()), value.bytes.size());
  // A partial read is not handed back: the UUID is reset to a default Tuuid.
  if (err) value = Tuuid{};
  return err;
}

// Shared by ReadString and ReadBinary. A varint of 2^31 or more turns negative in the cast and
// fails with NEGATIVE_SIZE; a length above max_message_size_ fails with SIZE_LIMIT.
Error TCompactProtocol::readLength(int32_t& size) {
  uint32_t u;
  if (Error err = readVarint32(u)) {
    size = 0;
    return NewTProtocolException(std::move(err));
  }
  size = static_cast<int32_t>(u);
  return checkSizeForProtocol(size, max_message_size_);
}

Error TCompactProtocol::ReadString(const Context&, std::string& value) {
  value.clear();
  int32_t length;
  if (Error err = readLength(length)) return err;
  // An empty string needs no body read.
  if (length == 0) return Error();
  if (length < 64) {
    // Short texts are read in place; on failure the bytes that came are kept.
    value.resize(static_cast<size_t>(length));
    size_t n = 0;
    Error err = readStream(*trans_, value.data(), value.size(), n);
    value.resize(n);
    return NewTProtocolException(std::move(err));
  }
  return readBody(length, value);
}

Error TCompactProtocol::ReadBinary(const Context&, std::string& value) {
  value.clear();
  int32_t length;
  if (Error err = readLength(length)) return err;
  // Unlike ReadString, every non-empty length goes through readBody.
  if (length == 0) return Error();
  return readBody(length, value);
}

Error TCompactProtocol::ReadListBegin(const Context&, TType& elem_type, int32_t& size) {
  elem_type = TType::STOP;
  size = 0;
  uint8_t size_and_type;
  if (Error err = readByteDirect(size_and_type)) return err;
  // Size from the high nibble, element type from the low; 15 means the real size follows as a
  // varint, matching writeCollectionBegin.
  int32_t n = (size_and_type >> 4) & 0x0F;
  if (n == 15) {
    uint32_t u;
    if (Error err = readVarint32(u)) return NewTProtocolException(std::move(err));
    n = static_cast<int32_t>(u);
  }
  // The size is checked before the type, so an oversize header fails with a size error even when
  // its type code is bad too.
  if (Error err = checkSizeForProtocol(n, max_message_size_)) return err;
  if (Error err = getTType(size_and_type, elem_type)) return err;
  size = n;
  return Error();
}

Error TCompactProtocol::ReadMapBegin(const Context&, TType& key_type, TType& value_type,
                                     int32_t& size) {
  key_type = value_type = TType::STOP;
  size = 0;
  uint32_t u;
  if (Error err = readVarint32(u)) return NewTProtocolException(std::move(err));
  const int32_t n = static_cast<int32_t>(u);
  if (Error err = checkSizeForProtocol(n, max_message_size_)) return err;
  uint8_t key_and_value = kCompactStop;
  // A zero-size map has no type byte; key_and_value stays 0 and both types read as STOP.
  if (n != 0) {
    if (Error err = readByteDirect(key_and_value)) return err;
  }
  (void)getTType(static_cast<uint8_t>(key_and_value >> 4), key_type);  // a bad code reads as STOP
  (void)getTType(key_and_value & 0x0F, value_type);
  // The size is published only after every check passed; on failure it stays 0.
  size = n;
  return Error();
}

}  // namespace thrift
