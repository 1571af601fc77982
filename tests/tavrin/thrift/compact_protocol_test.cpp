// The compact codec: golden bytes, malformed input, message buffering, size
// limits, skipping and the bounded reading of bodies.
#include "tavrin/thrift/compact_protocol.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <limits>

#include "fakes.h"
#include "ops.h"
#include "tavrin/thrift/buffered_transport.h"
#include "tavrin/thrift/memory_buffer.h"
#include "tavrin/thrift/processor.h"

namespace thrift {
namespace {

using namespace thrift::testing;
using T = TType;

const Context kCtx;

// A name, the operations, and the hex they encode to.
struct Golden {
  const char* name;
  Ops ops;
  const char* hex;
};

// The flush is part of encoding, so a codec that still holds pending bytes is covered too.
std::string Encode(const Ops& ops) {
  auto buf = std::make_shared<TMemoryBuffer>();
  TCompactProtocol p(buf, nullptr);
  EXPECT_FALSE(WriteOps(kCtx, p, ops));
  EXPECT_FALSE(p.Flush(kCtx));
  return buf->String();
}

// The rows probe field-id deltas at 15 and 16, the long form for decreasing and negative ids,
// booleans folded into field headers, integer extremes, list sizes 14 and 15, and message
// envelopes.
TEST(CompactProtocol, GoldenBytes) {
  const Golden cases[] = {
      {"field 1 i32 first", {SB(), FB(T::I32, 1), I32(0), FE(), FS(), SE()}, "150000"},
      {"field 3 string after 1", {SB(), FB(T::I32, 1), I32(1), FB(T::STRING, 3), Str(""), FS(), SE()}, "1502280000"},
      {"field 17 after 1 long form", {SB(), FB(T::I32, 1), I32(1), FB(T::I32, 17), I32(1), FS(), SE()}, "1502052202" "00"},
      {"decreasing id long form", {SB(), FB(T::BYTE, 9), Byte(7), FB(T::BYTE, 5), Byte(1), FS(), SE()}, "9307030a0100"},
      {"delta of exactly 15", {SB(), FB(T::BYTE, 15), Byte(1), FS(), SE()}, "f30100"},
      {"delta of 16", {SB(), FB(T::BYTE, 16), Byte(1), FS(), SE()}, "03200100"},
      {"negative field id", {SB(), FB(T::BYTE, -1), Byte(1), FS(), SE()}, "03010100"},
      {"bool true in header", {SB(), FB(T::I32, 1), I32(0), FB(T::BOOL, 2), Bool(true), FS(), SE()}, "15001100"},
      {"bool false in header", {SB(), FB(T::I32, 1), I32(0), FB(T::BOOL, 2), Bool(false), FS(), SE()}, "15001200"},
      {"bool long header", {SB(), FB(T::BOOL, 20), Bool(true), FS(), SE()}, "012800"},
      {"bool list elements", {LB(T::BOOL, 2), Bool(true), Bool(false), LE()}, "210102"},
      {"i32 -1", {I32(-1)}, "01"},
      {"i32 1", {I32(1)}, "02"},
      {"i32 min", {I32(std::numeric_limits<int32_t>::min())}, "ffffffff0f"},
      {"i32 max", {I32(std::numeric_limits<int32_t>::max())}, "feffffff0f"},
      {"i16 min", {I16(std::numeric_limits<int16_t>::min())}, "ffff03"},
      {"i64 min takes 10 bytes", {I64(std::numeric_limits<int64_t>::min())}, "ffffffffffffffffff01"},
      {"i64 max", {I64(std::numeric_limits<int64_t>::max())}, "feffffffffffffffff01"},
      {"byte -1", {Byte(-1)}, "ff"},
      {"double 1.0", {Dbl(1.0)}, "000000000000f03f"},
      {"list of 14", {LB(T::I32, 14)}, "e5"},
      {"list of 15", {LB(T::I32, 15)}, "f50f"},
      {"set of 300 strings", {{Op::kSetBegin, T::STRING, T::STOP, 300}}, "f8ac02"},
      {"empty map", {MB(T::STRING, T::I32, 0), ME()}, "00"},
      {"map of 1", {MB(T::STRING, T::I32, 1), Str("a"), I32(1), ME()}, "0185016102"},
      {"empty string", {Str("")}, "00"},
      {"envelope Ping call", {Msg("Ping", TMessageType::CALL, 1)}, "822101" "0450696e67"},
      {"envelope reply", {Msg("Get", TMessageType::REPLY, 300)}, "8241ac02" "03476574"},
      {"envelope negative seq id", {Msg("", TMessageType::EXCEPTION, -1)}, "8261ffffffff0f00"},
      {"ack ok", {SB(), FB(T::BOOL, 1), Bool(true), FS(), SE()}, "1100"},
      {"ack with nested error",
       {SB(), FB(T::BOOL, 1), Bool(false), FB(T::STRUCT, 2), SB(), FB(T::I32, 1), I32(4101), FS(), SE(), FS(), SE()},
       "121c158a400000"},
      {"deltas continue after inner struct",
       {SB(), FB(T::STRUCT, 2), SB(), FB(T::I32, 9), I32(0), FS(), SE(), FB(T::I32, 3), I32(0), FS(), SE()},
       "2c9500001500" "00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kivtest::Hex(Encode(c.ops)), c.hex) << c.name;
    // And back.
    auto buf = std::make_shared<TMemoryBuffer>(FromHex(c.hex));
    TCompactProtocol p(buf, nullptr);
    EXPECT_EQ(ReadOps(kCtx, p, c.ops), "") << c.name;
    // Decoding must consume the whole encoding, with no bytes left over.
    EXPECT_EQ(buf->Len(), 0u) << c.name;
  }
}

// With an empty message, UNKNOWN_METHOD gets a default text, while the unlisted type 99 writes no
// message field at all.
TEST(CompactProtocol, ApplicationExceptionStruct) {
  struct Case {
    int32_t type;
    const char* message;
    const char* hex;
  } cases[] = {
      {UNKNOWN_METHOD, "", "180e" "756e6b6e6f776e206d6574686f64" "150200"},  // default text
      {99, "", "25c60100"},                                                   // no text at all
      {INTERNAL_ERROR, "x", "180178" "150c00"},
  };
  for (const auto& c : cases) {
    auto buf = std::make_shared<TMemoryBuffer>();
    TCompactProtocol p(buf, nullptr);
    ASSERT_FALSE(TApplicationException(c.type, c.message).Write(kCtx, p));
    EXPECT_EQ(kivtest::Hex(buf->Bytes()), c.hex) << c.type;
  }
}

TEST(CompactProtocol, EmptyMapReadsStopTypes) {
  auto buf = std::make_shared<TMemoryBuffer>(FromHex("00"));
  TCompactProtocol p(buf, nullptr);
  TType k = T::I32, v = T::I32;
  int32_t n = -1;
  ASSERT_FALSE(p.ReadMapBegin(kCtx, k, v, n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(k, T::STOP);
  EXPECT_EQ(v, T::STOP);
}

TEST(CompactProtocol, TypeNamesAndUuidText) {
  // A TType with no name prints "Unknown".
  EXPECT_EQ(String(static_cast<TType>(5)), "Unknown");
  EXPECT_EQ(String(T::STRING), "STRING");
  EXPECT_EQ(String(T::UUID), "UUID");
  Tuuid u;
  // i × 17 gives the bytes 00, 11, … ff, so each hex pair of the output can be checked at a
  // glance.
  for (uint8_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(u.String(), "00112233-4455-6677-8899-aabbccddeeff");
}

// Each row feeds bytes to one read or write and expects that error's kind, type id and exact text.
struct Malformed {
  const char* name;
  const char* hex;
  std::function<Error(TCompactProtocol&)> read;
  TExceptionType kind;
  int32_t type_id;
  const char* text;
};

TEST(CompactProtocol, MalformedInput) {
  std::string s;
  TType t;
  int16_t id;
  int32_t n, i32;
  TMessageType mt;
  // Running out of input is not reported the same way everywhere. ReadI32 and ReadDouble give a
  // protocol error, while ReadFieldBegin at the end gives a plain error with type id 0.
  const Malformed cases[] = {
      {"binary client", "80010001", [&](auto& p) { return p.ReadMessageBegin(kCtx, s, mt, n); },
       TExceptionType::kProtocol, BAD_VERSION, "Expected protocol id 82 but got 80"},
      {"version 2", "8222", [&](auto& p) { return p.ReadMessageBegin(kCtx, s, mt, n); },
       TExceptionType::kProtocol, BAD_VERSION, "Expected version 01 but got 02"},
      {"negative string length", "ffffffff0f", [&](auto& p) { return p.ReadString(kCtx, s); },
       TExceptionType::kProtocol, NEGATIVE_SIZE, "negative size: -1"},
      {"binary over the limit", "81808032", [&](auto& p) { return p.ReadBinary(kCtx, s); },
       TExceptionType::kProtocol, SIZE_LIMIT, "size exceeded max allowed: 104857601"},
      {"list over the limit", "f581808032", [&](auto& p) { return p.ReadListBegin(kCtx, t, n); },
       TExceptionType::kProtocol, SIZE_LIMIT, "size exceeded max allowed: 104857601"},
      {"map negative", "ffffffff0f", [&](auto& p) { return p.ReadMapBegin(kCtx, t, t, n); },
       TExceptionType::kProtocol, NEGATIVE_SIZE, "negative size: -1"},
      {"field type 14", "1e", [&](auto& p) { return p.ReadFieldBegin(kCtx, t, id); },
       TExceptionType::kProtocol, UNKNOWN_PROTOCOL_EXCEPTION, "don't know what type: 14"},
      {"list type 15", "1f", [&](auto& p) { return p.ReadListBegin(kCtx, t, n); },
       TExceptionType::kProtocol, UNKNOWN_PROTOCOL_EXCEPTION, "don't know what type: 15"},
      {"struct end without begin", "", [&](auto& p) { return p.ReadStructEnd(kCtx); },
       TExceptionType::kProtocol, INVALID_DATA,
       "ReadStructEnd called without matching ReadStructBegin call before"},
      {"write struct end without begin", "", [&](auto& p) { return p.WriteStructEnd(kCtx); },
       TExceptionType::kProtocol, INVALID_DATA,
       "WriteStructEnd called without matching WriteStructBegin call before"},
      {"varint of 11 bytes", "ffffffffffffffffffff01", [&](auto& p) { return p.ReadI64(kCtx, *reinterpret_cast<int64_t*>(&s[0])); },
       TExceptionType::kProtocol, INVALID_DATA, "variable-length integer longer than 10 bytes"},
      {"varint of 11 bytes in a length", "ffffffffffffffffffff01", [&](auto& p) { return p.ReadString(kCtx, s); },
       TExceptionType::kProtocol, INVALID_DATA, "variable-length integer longer than 10 bytes"},
      {"i32 at the end", "", [&](auto& p) { return p.ReadI32(kCtx, i32); },
       TExceptionType::kProtocol, UNKNOWN_PROTOCOL_EXCEPTION, "EOF"},
      {"field header at the end", "", [&](auto& p) { return p.ReadFieldBegin(kCtx, t, id); },
       TExceptionType::kPlain, 0, "EOF"},
      {"double cut short", "0000", [&](auto& p) { double d; return p.ReadDouble(kCtx, d); },
       TExceptionType::kProtocol, UNKNOWN_PROTOCOL_EXCEPTION, "EOF"},
      {"skip of VOID", "", [&](auto& p) { return p.Skip(kCtx, T::VOID); },
       TExceptionType::kProtocol, INVALID_DATA, "Unknown data type 1"},
  };
  s.resize(16);
  for (const auto& c : cases) {
    auto buf = std::make_shared<TMemoryBuffer>(FromHex(c.hex));
    TCompactProtocol p(buf, nullptr);
    Error err = c.read(p);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Kind(), c.kind) << c.name;
    EXPECT_EQ(err.TypeId(), c.type_id) << c.name;
    EXPECT_EQ(err.Text(), c.text) << c.name;
  }
}

// Unlike ReadListBegin, ReadMapBegin does not fail on unknown type codes. It returns STOP for both
// types and keeps the count.
TEST(CompactProtocol, BadMapTypesReadAsStopWithoutError) {
  auto buf = std::make_shared<TMemoryBuffer>(FromHex("01ef"));
  TCompactProtocol p(buf, nullptr);
  TType k, v;
  int32_t n;
  ASSERT_FALSE(p.ReadMapBegin(kCtx, k, v, n));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(k, T::STOP);
  EXPECT_EQ(v, T::STOP);
}

// The limit is inclusive: 100 bytes under a MaxMessageSize of 100 are read, and 101 are refused.
// The writer has no configuration, so it writes both lengths.
TEST(CompactProtocol, SizeLimitAcceptsTheMaximum) {
  auto cfg = std::make_shared<TConfiguration>();
  cfg->MaxMessageSize = 100;
  for (int len : {100, 101}) {
    auto buf = std::make_shared<TMemoryBuffer>();
    TCompactProtocol w(buf, nullptr);
    ASSERT_FALSE(w.WriteBinary(kCtx, std::string(static_cast<size_t>(len), 'x')));
    TCompactProtocol r(buf, cfg);
    std::string out;
    Error err = r.ReadBinary(kCtx, out);
    if (len == 100) {
      EXPECT_FALSE(err);
      EXPECT_EQ(out.size(), 100u);
    } else {
      EXPECT_EQ(err.Text(), "size exceeded max allowed: 101");
    }
  }
}

TEST(CompactProtocol, ShortTextKeepsBytesReadBeforeFailure) {
  // Length 5, only "ab" present.
  auto buf = std::make_shared<TMemoryBuffer>(FromHex("056162"));
  TCompactProtocol p(buf, nullptr);
  std::string s;
  Error err = p.ReadString(kCtx, s);
  EXPECT_TRUE(IsEndOfStream(err));
  EXPECT_EQ(s, "ab");
  // A body of 64 bytes or more, or any binary, is not returned on failure.
  auto buf2 = std::make_shared<TMemoryBuffer>(FromHex("40") + std::string(10, 'x'));
  TCompactProtocol p2(buf2, nullptr);
  EXPECT_TRUE(p2.ReadString(kCtx, s));
  EXPECT_EQ(s, "");
}

TEST(CompactProtocol, TextsAround64Bytes) {
  // The lengths straddle the 64-byte boundary of the read path, plus one far larger body. Writing
  // and reading share one buffer.
  for (size_t len : {63u, 64u, 65u, 70000u}) {
    std::string text(len, 'q');
    auto buf = std::make_shared<TMemoryBuffer>();
    TCompactProtocol p(buf, nullptr);
    ASSERT_FALSE(p.WriteString(kCtx, text));
    std::string back;
    ASSERT_FALSE(p.ReadString(kCtx, back));
    EXPECT_EQ(back, text);
  }
}

// The codec collects each whole message, so the buffered transport holds nothing before Flush
// (BufferedForWrite is 0). The sink then receives one write per message, even for the 20000-byte
// body that is larger than the 8192-byte buffer.
TEST(CompactProtocol, WritesCollectUntilFlushThenGoOutInOneWrite) {
  auto sink = std::make_shared<ScriptedTransport>();
  auto buffered = NewTBufferedTransport(sink, 8192);
  TCompactProtocol p(buffered, nullptr);
  for (size_t body : {100u, 20000u, 8000u}) {
    const size_t before = sink->writes.size();
    const Ops msg = {Msg("Append", TMessageType::REPLY, 7), SB(), FB(T::STRING, 1), Bin(std::string(body, 'b')),
                     FB(T::STRING, 2), Str("name"), FB(T::BOOL, 3), Bool(true), FS(), SE(), MsgEnd()};
    ASSERT_FALSE(WriteOps(kCtx, p, msg));
    EXPECT_EQ(sink->writes.size(), before) << "nothing reaches the transport before Flush";
    EXPECT_EQ(buffered->BufferedForWrite(), 0u);
    EXPECT_GT(p.PendingBytes(), body);
    ASSERT_FALSE(p.Flush(kCtx));
    ASSERT_EQ(sink->writes.size(), before + 1) << "one underlying write per message, body " << body;
    EXPECT_EQ(p.PendingBytes(), 0u);
    // The written message reads back.
    auto in = std::make_shared<TMemoryBuffer>(sink->writes.back());
    TCompactProtocol r(in, nullptr);
    EXPECT_EQ(ReadOps(kCtx, r, msg), "");
  }
  // One sink flush for each of the three messages.
  EXPECT_EQ(sink->flushes, 3);
}

// Over a memory buffer, the codec writes straight into the buffer and keeps nothing pending.
TEST(CompactProtocol, CodecOverMemoryBufferWritesStraightIn) {
  auto buf = std::make_shared<TMemoryBuffer>();
  TCompactProtocol p(buf, nullptr);
  ASSERT_FALSE(p.WriteI32(kCtx, 1));
  EXPECT_EQ(buf->Len(), 1u);
  EXPECT_EQ(p.PendingBytes(), 0u);
  ASSERT_FALSE(p.Flush(kCtx));
  EXPECT_EQ(buf->Len(), 1u);
}

TEST(CompactProtocol, FailedWriteAtFlushIsReported) {
  auto sink = std::make_shared<ScriptedTransport>();
  sink->write_error = NewTTransportException(UNKNOWN_TRANSPORT_EXCEPTION, "broken pipe");
  auto buffered = NewTBufferedTransport(sink, 8192);
  TCompactProtocol p(buffered, nullptr);
  // A 10-byte body fits the 8192-byte write buffer, and a 10000-byte body does not. Both failures
  // must leave the buffered transport and the codec empty.
  for (size_t body : {10u, 10000u}) {  // through the write buffer, and past it
    ASSERT_FALSE(p.WriteBinary(kCtx, std::string(body, 'x')));
    Error err = p.Flush(kCtx);
    ASSERT_TRUE(err) << body;
    EXPECT_EQ(err.Kind(), TExceptionType::kTransport);
    EXPECT_EQ(err.Text(), "broken pipe");
    EXPECT_EQ(buffered->BufferedForWrite(), 0u);
    EXPECT_EQ(p.PendingBytes(), 0u);
  }
  // Once the transport works again the next message goes out whole.
  sink->write_error = Error();
  ASSERT_FALSE(p.WriteI32(kCtx, 5));
  ASSERT_FALSE(p.Flush(kCtx));
  // Only the encoding of the i32 5 arrives; nothing of the failed messages is prefixed to it.
  EXPECT_EQ(kivtest::Hex(sink->Written()), "0a");
}

TEST(CompactProtocol, WriteRefusesLengthsBeyond32Bits) {
  // A view of more than 2^31 bytes over reserved, never-touched address space.
  const size_t len = (size_t{1} << 31) + 1;
  // The pages are mapped with PROT_NONE, so touching them would fault. The test can pass only if
  // the length is refused before any byte is read. MAP_NORESERVE avoids committing memory for the
  // view.
  void* region = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto buf = std::make_shared<TMemoryBuffer>();
  TCompactProtocol p(buf, nullptr);
  Error err = p.WriteBinary(kCtx, std::string_view(static_cast<const char*>(region), len));
  // The mapping is released before the assertions, so a failing assertion cannot leave it mapped.
  munmap(region, len);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.TypeId(), SIZE_LIMIT);
  EXPECT_EQ(buf->Len(), 0u);
  // A list size of 2^31 is refused, and so is a negative map size. Neither header writes anything.
  EXPECT_EQ(p.WriteListBegin(kCtx, T::I32, int64_t{1} << 31).TypeId(), SIZE_LIMIT);
  EXPECT_EQ(p.WriteMapBegin(kCtx, T::I32, T::I32, -1).TypeId(), NEGATIVE_SIZE);
  EXPECT_EQ(buf->Len(), 0u);
}

TEST(CompactProtocol, AnnouncedLengthIsNotAllocatedUpFront) {
  // A peer announces a 100 MiB binary and sends 1000 bytes.
  auto peer = std::make_shared<ScriptedTransport>();
  peer->input = FromHex("8080803200") + std::string(1000, 'z');
  // Erasing the 00 leaves the four-byte varint directly followed by the 1000 payload bytes.
  peer->input.erase(4, 1);  // varint 104857600 = 80 80 80 32
  TCompactProtocol p(peer, nullptr);
  std::string out;
  Error err = p.ReadBinary(kCtx, out);
  EXPECT_TRUE(IsEndOfStream(err));
  EXPECT_TRUE(out.empty());
  // Read requests stay at 64 KiB or less, so the announced 100 MiB is never requested or allocated
  // at once.
  EXPECT_LE(peer->max_read_request, 64u * 1024) << "reads follow the bytes that arrive";
}

TEST(CompactProtocol, BodyArrivingInPiecesIsWhole) {
  const std::string body(300000, 'k');
  auto peer = std::make_shared<ScriptedTransport>();
  {
    auto enc = std::make_shared<TMemoryBuffer>();
    TCompactProtocol w(enc, nullptr);
    ASSERT_FALSE(w.WriteBinary(kCtx, body));
    peer->input = enc->String();
  }
  // The peer returns at most 1000 bytes per read, so the 300000-byte body must be assembled from
  // many reads.
  peer->piece = 1000;
  TCompactProtocol p(peer, nullptr);
  std::string out;
  ASSERT_FALSE(p.ReadBinary(kCtx, out));
  EXPECT_EQ(out, body);
}

TEST(CompactProtocol, SafeReadBytesReportsAFailureAfterTheFirstPiece) {
  ScriptedTransport peer;
  peer.input = std::string(10, 'a');
  peer.piece = 4;
  peer.read_error = NewTTransportException(END_OF_FILE, "EOF");
  std::string out = "stale";
  // The first 4-byte piece arrives and the next read fails. The error is passed on, and out is
  // cleared of both the stale text and the partial piece.
  Error err = safeReadBytes(100, peer, out);
  EXPECT_EQ(err.TypeId(), END_OF_FILE);
  EXPECT_TRUE(out.empty());
  // A negative length returns no error.
  EXPECT_FALSE(safeReadBytes(-1, peer, out));
}

// Makes depth lists that each hold one list, ending in an empty list of i32. Passing levels − 1
// therefore yields levels lists in all, counting the outer one that Skip is given.
Ops Nested(int depth) {
  Ops ops;
  for (int i = 0; i < depth; ++i) ops.push_back(LB(T::LIST, 1));
  ops.push_back(LB(T::I32, 0));
  return ops;
}

TEST(CompactProtocol, SkipDepthLimit) {
  // A list holding a list ... 64 levels in all is skipped; 65 are not.
  for (int levels : {64, 65}) {
    auto buf = std::make_shared<TMemoryBuffer>(Encode(Nested(levels - 1)));
    TCompactProtocol p(buf, nullptr);
    Error err = p.Skip(kCtx, T::LIST);
    if (levels == 64) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(buf->Len(), 0u);
    } else {
      EXPECT_EQ(err.TypeId(), DEPTH_LIMIT);
      EXPECT_EQ(err.Text(), "Depth limit exceeded");
    }
  }
}

TEST(CompactProtocol, SkipEveryTypeInAStruct) {
  const Ops value = {SB(), FB(T::BOOL, 1), Bool(true), FB(T::BYTE, 2), Byte(1), FB(T::I16, 3), I16(2),
                     FB(T::I32, 4), I32(3), FB(T::I64, 5), I64(4), FB(T::DOUBLE, 6), Dbl(5),
                     FB(T::STRING, 7), Str("six"), FB(T::LIST, 8), LB(T::BOOL, 2), Bool(false), Bool(true), LE(),
                     FB(T::MAP, 9), MB(T::STRING, T::STRUCT, 1), Str("k"), SB(), FS(), SE(), ME(),
                     FB(T::SET, 10), {Op::kSetBegin, T::I64, T::STOP, 1}, I64(9), {Op::kSetEnd},
                     FS(), SE()};
  // The extra 0x7f byte after the struct shows that Skip stopped exactly at the struct's end.
  auto buf = std::make_shared<TMemoryBuffer>(Encode(value) + "\x7f");
  TCompactProtocol p(buf, nullptr);
  ASSERT_FALSE(p.Skip(kCtx, T::STRUCT));
  int8_t next;
  ASSERT_FALSE(p.ReadByte(kCtx, next));
  EXPECT_EQ(next, 0x7f);
}

// The codec passes its configuration down through the buffered transport to the sink. A
// configuration with noPropagation set stays with the codec. NewTCompactProtocol leaves the sink's
// configuration as it was.
TEST(CompactProtocol, ConfigurationIsHandedDown) {
  auto sink = std::make_shared<ScriptedTransport>();
  auto buffered = NewTBufferedTransport(sink, 8192);
  auto zero = std::make_shared<TConfiguration>();
  TCompactProtocol p(buffered, zero);
  EXPECT_EQ(sink->cfg, zero);
  auto quiet = std::make_shared<TConfiguration>();
  quiet->noPropagation = true;
  p.SetTConfiguration(quiet);
  EXPECT_EQ(sink->cfg, zero) << "a configuration that forbids propagation stays with the codec";
  EXPECT_EQ(p.Configuration(), quiet);
  auto again = NewTCompactProtocol(sink);
  EXPECT_EQ(sink->cfg, zero);
}

}  // namespace
}  // namespace thrift
