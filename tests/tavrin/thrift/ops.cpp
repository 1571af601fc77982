// Test support: protocol programs, written, read back and parsed from text.
#include "ops.h"

#include <cstring>
#include <sstream>

namespace thrift::testing {

// Each operation becomes one protocol write, in order, and the first failing write ends the run
// and is returned. Struct and field names are fixed as "S" and "f", since operations carry none.
// Integers are narrowed from the 64-bit `num` with static_cast, so a byte op holding 300 is
// written as 44.
Error WriteOps(const Context& ctx, TProtocol& p, const Ops& ops) {
  for (const Op& o : ops) {
    Error err;
    switch (o.kind) {
      case Op::kMsgBegin: err = p.WriteMessageBegin(ctx, o.bytes, o.msg_type, static_cast<int32_t>(o.num)); break;
      case Op::kMsgEnd: err = p.WriteMessageEnd(ctx); break;
      case Op::kStructBegin: err = p.WriteStructBegin(ctx, "S"); break;
      case Op::kStructEnd: err = p.WriteStructEnd(ctx); break;
      case Op::kFieldBegin: err = p.WriteFieldBegin(ctx, "f", o.type, static_cast<int16_t>(o.num)); break;
      case Op::kFieldEnd: err = p.WriteFieldEnd(ctx); break;
      case Op::kFieldStop: err = p.WriteFieldStop(ctx); break;
      case Op::kListBegin: err = p.WriteListBegin(ctx, o.type, o.num); break;
      case Op::kListEnd: err = p.WriteListEnd(ctx); break;
      case Op::kSetBegin: err = p.WriteSetBegin(ctx, o.type, o.num); break;
      case Op::kSetEnd: err = p.WriteSetEnd(ctx); break;
      case Op::kMapBegin: err = p.WriteMapBegin(ctx, o.type, o.type2, o.num); break;
      case Op::kMapEnd: err = p.WriteMapEnd(ctx); break;
      case Op::kBool: err = p.WriteBool(ctx, o.num != 0); break;
      case Op::kByte: err = p.WriteByte(ctx, static_cast<int8_t>(o.num)); break;
      case Op::kI16: err = p.WriteI16(ctx, static_cast<int16_t>(o.num)); break;
      case Op::kI32: err = p.WriteI32(ctx, static_cast<int32_t>(o.num)); break;
      case Op::kI64: err = p.WriteI64(ctx, o.num); break;
      case Op::kDouble: err = p.WriteDouble(ctx, o.dbl); break;
      case Op::kString: err = p.WriteString(ctx, o.bytes); break;
      case Op::kBinary: err = p.WriteBinary(ctx, o.bytes); break;
      case Op::kUUID: {
        Tuuid u;
        // At most 16 bytes are copied, so a shorter `bytes` fills only the front of the UUID.
        std::memcpy(u.bytes.data(), o.bytes.data(), std::min<size_t>(16, o.bytes.size()));
        err = p.WriteUUID(ctx, u);
        break;
      }
    }
    if (err) return err;
  }
  return Error();
}

namespace {
// Formats a mismatch as, for example, "op 3 i32: want 5 got 6"; both values go through operator<<.
template <class A, class B>
std::string Differ(size_t i, const char* what, const A& want, const B& got) {
  std::ostringstream s;
  s << "op " << i << " " << what << ": want " << want << " got " << got;
  return s.str();
}
}  // namespace

// Mirrors WriteOps: each operation issues the matching read and compares what came back with the
// operation's values. It returns "op N failed: ..." on the first read error, the first mismatch
// otherwise, and "" when all matched. End markers are only read, never compared.
std::string ReadOps(const Context& ctx, TProtocol& p, const Ops& ops) {
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& o = ops[i];
    Error err;
    std::string diff;
    switch (o.kind) {
      case Op::kMsgBegin: {
        std::string name;
        TMessageType t;
        int32_t seq;
        err = p.ReadMessageBegin(ctx, name, t, seq);
        if (!err && (name != o.bytes || t != o.msg_type || seq != o.num)) {
          // The message type is compared but does not appear in the difference text.
          diff = Differ(i, "message", o.bytes + "/" + std::to_string(o.num), name + "/" + std::to_string(seq));
        }
        break;
      }
      case Op::kMsgEnd: err = p.ReadMessageEnd(ctx); break;
      case Op::kStructBegin: err = p.ReadStructBegin(ctx); break;
      case Op::kStructEnd: err = p.ReadStructEnd(ctx); break;
      case Op::kFieldBegin:
      case Op::kFieldStop: {
        TType t;
        int16_t id;
        err = p.ReadFieldBegin(ctx, t, id);
        // A field stop is read through ReadFieldBegin and must report STOP; its id is not
        // compared.
        TType want_t = o.kind == Op::kFieldStop ? TType::STOP : o.type;
        if (!err && t != want_t) diff = Differ(i, "field type", int(want_t), int(t));
        if (!err && o.kind == Op::kFieldBegin && id != o.num) diff = Differ(i, "field id", o.num, id);
        break;
      }
      case Op::kFieldEnd: err = p.ReadFieldEnd(ctx); break;
      case Op::kListBegin:
      case Op::kSetBegin: {
        TType t;
        int32_t n;
        err = o.kind == Op::kListBegin ? p.ReadListBegin(ctx, t, n) : p.ReadSetBegin(ctx, t, n);
        // Lists and sets share this check; the text says "list" for both and shows only the
        // counts, even when just the element type differs.
        if (!err && (t != o.type || n != o.num)) diff = Differ(i, "list", o.num, n);
        break;
      }
      case Op::kListEnd: err = p.ReadListEnd(ctx); break;
      case Op::kSetEnd: err = p.ReadSetEnd(ctx); break;
      case Op::kMapBegin: {
        TType k, v;
        int32_t n;
        err = p.ReadMapBegin(ctx, k, v, n);
        if (!err && n != o.num) diff = Differ(i, "map size", o.num, n);
        // Key and value types are compared only for a non-empty map, so a protocol that reports
        // other types for an empty map still matches.
        if (!err && n != 0 && (k != o.type || v != o.type2)) diff = Differ(i, "map types", int(o.type), int(k));
        break;
      }
      case Op::kMapEnd: err = p.ReadMapEnd(ctx); break;
      case Op::kBool: {
        bool b;
        err = p.ReadBool(ctx, b);
        if (!err && b != (o.num != 0)) diff = Differ(i, "bool", o.num, b);
        break;
      }
      case Op::kByte: {
        int8_t v;
        err = p.ReadByte(ctx, v);
        // Widened to int so the byte prints as a number rather than a character.
        if (!err && v != o.num) diff = Differ(i, "byte", o.num, int(v));
        break;
      }
      case Op::kI16: {
        int16_t v;
        err = p.ReadI16(ctx, v);
        if (!err && v != o.num) diff = Differ(i, "i16", o.num, v);
        break;
      }
      case Op::kI32: {
        int32_t v;
        err = p.ReadI32(ctx, v);
        if (!err && v != o.num) diff = Differ(i, "i32", o.num, v);
        break;
      }
      case Op::kI64: {
        int64_t v;
        err = p.ReadI64(ctx, v);
        if (!err && v != o.num) diff = Differ(i, "i64", o.num, v);
        break;
      }
      case Op::kDouble: {
        double v;
        err = p.ReadDouble(ctx, v);
        // Compared by bit pattern, so a NaN matches itself and 0.0 does not match -0.0.
        if (!err && std::memcmp(&v, &o.dbl, sizeof v) != 0) diff = Differ(i, "double", o.dbl, v);
        break;
      }
      case Op::kString:
      case Op::kBinary: {
        std::string v;
        err = o.kind == Op::kString ? p.ReadString(ctx, v) : p.ReadBinary(ctx, v);
        // Shown in hex because the bytes may not be printable.
        if (!err && v != o.bytes) diff = Differ(i, "bytes", kivtest::Hex(o.bytes), kivtest::Hex(v));
        break;
      }
      case Op::kUUID: {
        Tuuid u;
        err = p.ReadUUID(ctx, u);
        // The 16 raw UUID bytes are compared with `bytes`, so an expected value that is not
        // exactly 16 bytes long can never match.
        if (!err && std::string(reinterpret_cast<const char*>(u.bytes.data()), 16) != o.bytes) {
          diff = Differ(i, "uuid", kivtest::Hex(o.bytes), u.String());
        }
        break;
      }
    }
    if (err) return "op " + std::to_string(i) + " failed: " + err.Text();
    if (!diff.empty()) return diff;
  }
  return "";
}

// Decodes pairs of hex digits in either case, "4A6b" giving the bytes 0x4a 0x6b; an odd last digit
// is dropped, and non-hex characters are not rejected.
std::string FromHex(std::string_view hex) {
  // OR-ing 0x20 lowercases a letter, so 'A' and 'a' both give 10.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  return out;
}

// Lines: "sb" "se" "fb T ID" "fe" "fs" "lb T N" "le" "tb T N" "te" "mb K V N" "me"
// "bool B" "byte V" "i16 V" "i32 V" "i64 V" "dbl HEXBITS" "str HEX" "bin HEX"
// "uuid HEX" "msg HEXNAME TYPE SEQ" "msge"; T, K, V are TType numbers.
std::string ParseOp(const std::string& line, Op& o) {
  // The first word picks the operation and the rest are read by stream extraction; a failed
  // extraction sets the stream's fail state, so the single fail() check after the dispatch catches
  // a missing or malformed argument on any line.
  std::istringstream in(line);
  std::string w;
  in >> w;
  auto type = [&in]() {
    int t = 0;
    in >> t;
    return static_cast<TType>(t);
  };
  auto hex = [&in]() {
    std::string h;
    in >> h;
    // "-" stands for an empty byte string, since an empty token cannot be written on a
    // whitespace-separated line.
    return FromHex(h == "-" ? "" : h);
  };
  // Resetting the operation first keeps values from an earlier parse, such as `bytes` from a
  // previous "str" line, out of this one.
  o = Op{Op::kStructBegin};
  if (w == "sb") o.kind = Op::kStructBegin;
  else if (w == "se") o.kind = Op::kStructEnd;
  else if (w == "fb") { o.kind = Op::kFieldBegin; o.type = type(); in >> o.num; }
  else if (w == "fe") o.kind = Op::kFieldEnd;
  else if (w == "fs") o.kind = Op::kFieldStop;
  else if (w == "lb") { o.kind = Op::kListBegin; o.type = type(); in >> o.num; }
  else if (w == "le") o.kind = Op::kListEnd;
  else if (w == "tb") { o.kind = Op::kSetBegin; o.type = type(); in >> o.num; }
  else if (w == "te") o.kind = Op::kSetEnd;
  else if (w == "mb") { o.kind = Op::kMapBegin; o.type = type(); o.type2 = type(); in >> o.num; }
  else if (w == "me") o.kind = Op::kMapEnd;
  else if (w == "bool") { o.kind = Op::kBool; in >> o.num; }
  else if (w == "byte") { o.kind = Op::kByte; in >> o.num; }
  else if (w == "i16") { o.kind = Op::kI16; in >> o.num; }
  else if (w == "i32") { o.kind = Op::kI32; in >> o.num; }
  else if (w == "i64") { o.kind = Op::kI64; in >> o.num; }
  else if (w == "dbl") {
    o.kind = Op::kDouble;
    std::string b = hex();  // little-endian bits
    uint64_t bits = 0;
    // Byte i becomes bits 8*i to 8*i+7, so "0100000000000000" gives bits == 1; missing bytes leave
    // the high bits zero.
    for (size_t i = 0; i < 8 && i < b.size(); ++i) bits |= uint64_t(uint8_t(b[i])) << (8 * i);
    std::memcpy(&o.dbl, &bits, 8);
  }
  else if (w == "str") { o.kind = Op::kString; o.bytes = hex(); }
  else if (w == "bin") { o.kind = Op::kBinary; o.bytes = hex(); }
  else if (w == "uuid") { o.kind = Op::kUUID; o.bytes = hex(); }
  else if (w == "msg") {
    o.kind = Op::kMsgBegin;
    o.bytes = hex();
    int t = 0;
    in >> t >> o.num;
    o.msg_type = static_cast<TMessageType>(t);
  }
  else if (w == "msge") o.kind = Op::kMsgEnd;
  else return "unknown op: " + line;
  // An unknown word has already returned above, so this reports only argument errors.
  if (in.fail()) return "bad op: " + line;
  return "";
}

}  // namespace thrift::testing
