// Reads messages through a Thrift codec the way a reader that knows no schema
// would: every value with the typed read its wire type names, some struct
// fields through the codec's skip of unknown fields, until the first failure.
// Shared by the compact and binary codec targets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "tavrin/thrift/buffered_transport.h"
#include "tavrin/thrift/protocol.h"

namespace fuzz {

class ThriftWalker {
 public:
  explicit ThriftWalker(thrift::TProtocol& p) : p_(p) {}

  // Reads message after message; stops at the first failure.
  void Messages(bool skip_bodies) {
    for (int i = 0; i < 64; ++i) {
      std::string name;
      thrift::TMessageType type;
      int32_t seq = 0;
      if (p_.ReadMessageBegin(ctx_, name, type, seq)) return;
      thrift::Error err = skip_bodies ? p_.Skip(ctx_, thrift::TType::STRUCT) : Value(thrift::TType::STRUCT, 0);
      if (err || p_.ReadMessageEnd(ctx_)) return;
    }
  }

  // One value of `type`; nesting past the codec's limit goes to its skip.
  thrift::Error Value(thrift::TType type, int depth) {
    using thrift::TType;
    if (depth >= thrift::DEFAULT_RECURSION_DEPTH) return p_.Skip(ctx_, type);
    switch (type) {
      case TType::BOOL: { bool v; return p_.ReadBool(ctx_, v); }
      case TType::BYTE: { int8_t v; return p_.ReadByte(ctx_, v); }
      case TType::DOUBLE: { double v; return p_.ReadDouble(ctx_, v); }
      case TType::I16: { int16_t v; return p_.ReadI16(ctx_, v); }
      case TType::I32: { int32_t v; return p_.ReadI32(ctx_, v); }
      case TType::I64: { int64_t v; return p_.ReadI64(ctx_, v); }
      case TType::UUID: { thrift::Tuuid v; return p_.ReadUUID(ctx_, v); }
      case TType::STRING: {
        std::string v;
        return (flip_ = !flip_) ? p_.ReadString(ctx_, v) : p_.ReadBinary(ctx_, v);
      }
      case TType::STRUCT: return Struct(depth);
      case TType::MAP: return Map(depth);
      case TType::LIST: case TType::SET: return List(type, depth);
      default: return p_.Skip(ctx_, type);  // not a value type: the codec refuses it
    }
  }

 private:
  thrift::Error Struct(int depth) {
    if (thrift::Error err = p_.ReadStructBegin(ctx_)) return err;
    for (;;) {
      thrift::TType type;
      int16_t id = 0;
      if (thrift::Error err = p_.ReadFieldBegin(ctx_, type, id)) return err;
      if (type == thrift::TType::STOP) break;
      // Every third field id is "unknown" and skipped as a generated reader does.
      thrift::Error err = id % 3 == 0 ? p_.Skip(ctx_, type) : Value(type, depth + 1);
      if (err || (err = p_.ReadFieldEnd(ctx_))) return err;
    }
    return p_.ReadStructEnd(ctx_);
  }

  thrift::Error Map(int depth) {
    thrift::TType k, v;
    int32_t size = 0;
    if (thrift::Error err = p_.ReadMapBegin(ctx_, k, v, size)) return err;
    for (int32_t i = 0; i < size; ++i) {
      if (thrift::Error err = Value(k, depth + 1)) return err;
      if (thrift::Error err = Value(v, depth + 1)) return err;
    }
    return p_.ReadMapEnd(ctx_);
  }

  thrift::Error List(thrift::TType kind, int depth) {
    thrift::TType elem;
    int32_t size = 0;
    thrift::Error err = kind == thrift::TType::SET ? p_.ReadSetBegin(ctx_, elem, size) : p_.ReadListBegin(ctx_, elem, size);
    if (err) return err;
    for (int32_t i = 0; i < size; ++i) {
      if ((err = Value(elem, depth + 1))) return err;
    }
    return kind == thrift::TType::SET ? p_.ReadSetEnd(ctx_) : p_.ReadListEnd(ctx_);
  }

  thrift::TProtocol& p_;
  thrift::Context ctx_;
  bool flip_ = false;
};

// One input of a codec target. Byte 0: the largest piece the socket-like
// stream hands out at once (0: everything); byte 1: bits 0-1 the buffer size
// of the buffered transport (16, 64, 1024 or 8192 bytes), bit 2 skips whole
// message bodies, bit 3 lowers the size limit to 4096, bit 4 reads binary
// message headers strictly (versioned only); then the stream. `make_codec`
// builds the codec over the buffered transport with the configuration.
template <class MakeCodec>
void WalkInput(const uint8_t* data, size_t size, MakeCodec make_codec) {
  if (size < 2) return;
  static constexpr int kBuffers[] = {16, 64, 1024, 8192};
  const uint8_t flags = data[1];
  auto cfg = std::make_shared<thrift::TConfiguration>();
  if (flags & 8) cfg->MaxMessageSize = 4096;
  if (flags & 16) cfg->TBinaryStrictRead = true;
  auto wire = std::make_shared<ChunkedTransport>(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2),
                                                 data[0]);
  auto codec = make_codec(thrift::NewTBufferedTransport(wire, kBuffers[flags & 3]), cfg);
  ThriftWalker(*codec).Messages(flags & 4);
}

}  // namespace fuzz
