// Type names, the generic skip and the bounded reading of bodies.
#include "tavrin/thrift/protocol.h"

#include <algorithm>

namespace thrift {

// The switch names each enumerator. A code outside the enum, such as one cast from a wire byte,
// reaches the "Unknown" return.
std::string_view String(TType type) noexcept {
  switch (type) {
    case TType::STOP: return "STOP";
    case TType::VOID: return "VOID";
    case TType::BOOL: return "BOOL";
    case TType::BYTE: return "BYTE";
    case TType::DOUBLE: return "DOUBLE";
    case TType::I16: return "I16";
    case TType::I32: return "I32";
    case TType::I64: return "I64";
    case TType::STRING: return "STRING";
    case TType::STRUCT: return "STRUCT";
    case TType::MAP: return "MAP";
    case TType::SET: return "SET";
    case TType::LIST: return "LIST";
    case TType::UUID: return "UUID";
  }
  return "Unknown";
}

// Each byte gives its high then low nibble, so 16 bytes make 32 hex characters plus 4 dashes,
// which is 36. For example, bytes 00..0f give "00010203-0405-0607-0809-0a0b0c0d0e0f".
std::string Tuuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

// Each struct, map, set or list passes max_depth - 1 to its members. At depth 1 a scalar or an
// empty struct is skipped, but a struct holding an I32 field fails: the inner call gets 0 and
// returns DEPTH_LIMIT.
Error Skip(const Context& ctx, TProtocol& p, TType type, int max_depth) {
  if (max_depth <= 0) {
    return NewTProtocolExceptionWithType(DEPTH_LIMIT, Error("Depth limit exceeded"));
  }
  switch (type) {
    case TType::BOOL: {
      bool v;
      return p.ReadBool(ctx, v);
    }
    case TType::BYTE: {
      int8_t v;
      return p.ReadByte(ctx, v);
    }
    case TType::I16: {
      int16_t v;
      return p.ReadI16(ctx, v);
    }
    case TType::I32: {
      int32_t v;
      return p.ReadI32(ctx, v);
    }
    case TType::I64: {
      int64_t v;
      return p.ReadI64(ctx, v);
    }
    case TType::DOUBLE: {
      double v;
      return p.ReadDouble(ctx, v);
    }
    case TType::STRING: {
      std::string v;
      return p.ReadString(ctx, v);
    }
    case TType::UUID: {
      Tuuid v;
      return p.ReadUUID(ctx, v);
    }
    case TType::STRUCT: {
      if (Error err = p.ReadStructBegin(ctx)) return err;
      for (;;) {
        TType field_type;
        int16_t id;
        if (Error err = p.ReadFieldBegin(ctx, field_type, id)) return err;
        if (field_type == TType::STOP) break;
        if (Error err = Skip(ctx, p, field_type, max_depth - 1)) return err;
        (void)p.ReadFieldEnd(ctx);
      }
      return p.ReadStructEnd(ctx);
    }
    case TType::MAP: {
      TType key_type, value_type;
      int32_t size;
      if (Error err = p.ReadMapBegin(ctx, key_type, value_type, size)) return err;
      // The count comes from the wire; zero or a negative size skips no entries and goes straight
      // to ReadMapEnd.
      for (int32_t i = 0; i < size; ++i) {
        if (Error err = Skip(ctx, p, key_type, max_depth - 1)) return err;
        if (Error err = Skip(ctx, p, value_type, max_depth - 1)) return err;
      }
      return p.ReadMapEnd(ctx);
    }
    case TType::SET:
    case TType::LIST: {
      TType elem_type;
      int32_t size;
      // Sets and lists share this body, choosing the matching begin and end calls by type.
      Error err = type == TType::SET ? p.ReadSetBegin(ctx, elem_type, size)
                                     : p.ReadListBegin(ctx, elem_type, size);
      if (err) return err;
      for (int32_t i = 0; i < size; ++i) {
        if (Error e = Skip(ctx, p, elem_type, max_depth - 1)) return e;
      }
      return type == TType::SET ? p.ReadSetEnd(ctx) : p.ReadListEnd(ctx);
    }
    // STOP, VOID and unassigned codes land here, and the error carries the numeric code.
    default:
      return NewTProtocolExceptionWithType(
          INVALID_DATA, Error("Unknown data type " + std::to_string(static_cast<int>(type))));
  }
}

namespace {
// The first piece of a body whose bytes are not known to be there yet.
constexpr size_t kFirstPiece = 64 * 1024;
}  // namespace

// On success out holds exactly size bytes; on any failure it is cleared. Size 0 or less returns
// success with out empty.
Error safeReadBytes(int32_t size, TTransport& reader, std::string& out) {
  out.clear();
  if (size <= 0) return Error();
  const size_t want = static_cast<size_t>(size);
  // Allocate the whole body only when the reader already holds it (a memory
  // buffer); otherwise grow with what arrives, so an announced length alone
  // cannot make us allocate.
  const uint64_t remaining = reader.RemainingBytes();
  // Take 1,000,000 bytes over a socket with an unknown remaining count. The buffer starts at
  // 65,536 bytes, then doubles to 131,072, 262,144 and 524,288, and finally grows to 1,000,000.
  // From a memory buffer already holding them, it is allocated once.
  size_t piece = (remaining != kUnknownRemaining && remaining >= want) ? want
                                                                        : std::min(want, kFirstPiece);
  out.resize(piece);
  size_t have = 0;
  int idle = 0;
  while (have < want) {
    // The buffer grows only when full, so its size stays within twice the bytes received, capped
    // at want.
    if (have == out.size()) out.resize(std::min(want, out.size() * 2));
    size_t got = 0;
    Error err = reader.Read(out.data() + have, out.size() - have, got);
    have += got;
    if (err) {
      out.clear();
      return err;
    }
    // Reads that return no bytes and no error are counted in a row; kMaxEmptyReads of them end the
    // loop with NoProgressError. Any byte resets the count.
    if (got != 0) {
      idle = 0;
    } else if (++idle == kMaxEmptyReads) {
      out.clear();
      return NoProgressError();
    }
  }
  return Error();
}

// 2,147,483,647 passes; 2,147,483,648 fails with SIZE_LIMIT, and the message names the size.
Error checkWriteSize(uint64_t size) {
  if (size <= static_cast<uint64_t>(INT32_MAX)) return Error();
  return NewTProtocolExceptionWithType(SIZE_LIMIT,
                                       Error("size exceeded max allowed: " + std::to_string(size)));
}

}  // namespace thrift
