// The binary codec: golden bytes, message header checks, the size check of the
// old header form, header protocol ids, and per-message write buffering (long
// values of both codecs passing to the transport uncopied).
#include "tavrin/thrift/binary_protocol.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "ops.h"
#include "tavrin/thrift/compact_protocol.h"
#include "tavrin/thrift/memory_buffer.h"

namespace thrift {
namespace {

using namespace thrift::testing;
using T = TType;
// One default Context serves every read and write in this file.
const Context kCtx;

// No Flush is called, so the golden cases depend on the codec having put its bytes into the memory
// buffer by the time WriteOps returns. WriteOps reports success as a false Error.
std::string Encode(const Ops& ops, TConfigurationPtr cfg = nullptr) {
  auto buf = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol p(buf, std::move(cfg));
  EXPECT_FALSE(WriteOps(kCtx, p, ops));
  return buf->String();
}

// Each case runs both ways. The operations must encode to exactly the given hex, and the hex must
// decode to the same operations; ReadOps returns an empty string when they match.
TEST(BinaryProtocol, GoldenBytes) {
  struct Case {
    const char* name;
    Ops ops;
    const char* hex;
  } cases[] = {
      {"strict Ping call", {Msg("Ping", TMessageType::CALL, 1)}, "80010001" "00000004" "50696e67" "00000001"},
      {"struct with fields", {SB(), FB(T::I32, 1), I32(-2), FB(T::BOOL, 2), Bool(true), FS(), SE()},
       "080001fffffffe" "02000201" "00"},
      {"i16 i64 double", {I16(-1), I64(1), Dbl(1.0)}, "ffff" "0000000000000001" "3ff0000000000000"},
      {"map and list headers", {MB(T::STRING, T::I64, 2), LB(T::BYTE, 3)}, "0b0a00000002" "0300000003"},
      {"string", {Str("hi")}, "000000026869"},
      {"empty binary", {Bin("")}, "00000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kivtest::Hex(Encode(c.ops)), c.hex) << c.name;
    auto buf = std::make_shared<TMemoryBuffer>(FromHex(c.hex));
    TBinaryProtocol p(buf, nullptr);
    EXPECT_EQ(ReadOps(kCtx, p, c.ops), "") << c.name;
  }
}

// With strict writing off, the header is written without a version word. A reader on default
// settings still accepts that form.
TEST(BinaryProtocol, OldHeaderFormWhenStrictWriteIsOff) {
  auto cfg = std::make_shared<TConfiguration>();
  cfg->TBinaryStrictWrite = false;
  const Ops msg = {Msg("Ping", TMessageType::REPLY, 9)};
  std::string bytes = Encode(msg, cfg);
  EXPECT_EQ(kivtest::Hex(bytes), "00000004" "50696e67" "02" "00000009");
  auto buf = std::make_shared<TMemoryBuffer>(bytes);
  TBinaryProtocol p(buf, nullptr);  // strict reading is off by default
  EXPECT_EQ(ReadOps(kCtx, p, msg), "");
}

// The failure paths of ReadMessageBegin. If the first word is negative, it is taken as a version
// and must match. A compact client's leading 0x82 sets the top bit, so its word reads negative and
// fails this check. A non-negative word is taken as the name length of the old form and checked
// against MaxMessageSize: 17 passes the configured 16, and 2147483647 passes the default.
TEST(BinaryProtocol, MessageHeaderFailures) {
  auto strict = std::make_shared<TConfiguration>();
  strict->TBinaryStrictRead = true;
  auto small = std::make_shared<TConfiguration>();
  small->MaxMessageSize = 16;
  struct Case {
    const char* name;
    const char* hex;
    TConfigurationPtr cfg;
    int32_t type_id;
    const char* text;
  } cases[] = {
      {"negative word of another version", "80020001", nullptr, BAD_VERSION, "Bad version in ReadMessageBegin"},
      {"no version under strict reading", "00000004", strict, BAD_VERSION, "Missing version in ReadMessageBegin"},
      {"old form name over the limit", "7fffffff", nullptr, SIZE_LIMIT, "size exceeded max allowed: 2147483647"},
      {"old form name over a small limit", "00000011", small, SIZE_LIMIT, "size exceeded max allowed: 17"},
      {"compact client (0x82 is negative)", "82210104", nullptr, BAD_VERSION, "Bad version in ReadMessageBegin"},
  };
  for (const auto& c : cases) {
    auto buf = std::make_shared<TMemoryBuffer>(FromHex(c.hex));
    TBinaryProtocol p(buf, c.cfg);
    std::string name;
    TMessageType type;
    int32_t seq;
    Error err = p.ReadMessageBegin(kCtx, name, type, seq);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Kind(), TExceptionType::kProtocol) << c.name;
    EXPECT_EQ(err.TypeId(), c.type_id) << c.name;
    EXPECT_EQ(err.Text(), c.text) << c.name;
  }
}

// The buffer holds three headers read in order: a list of size −1, a map whose size 104857601
// exceeds the default limit, and a string of length −1. Each failure is reported with its own text
// or type id.
TEST(BinaryProtocol, SizesAreChecked) {
  auto buf = std::make_shared<TMemoryBuffer>(FromHex("0bffffffff" "080606400001" "ffffffff"));
  TBinaryProtocol p(buf, nullptr);
  TType t;
  int32_t n;
  EXPECT_EQ(p.ReadListBegin(kCtx, t, n).Text(), "negative size: -1");
  TType k, v;
  EXPECT_EQ(p.ReadMapBegin(kCtx, k, v, n).Text(), "size exceeded max allowed: 104857601");
  std::string s;
  EXPECT_EQ(p.ReadString(kCtx, s).TypeId(), NEGATIVE_SIZE);
}

// GetProtocol maps header ids 0 and 2 to the binary and compact codecs. Id 1 gives no protocol and
// an application error of type INVALID_PROTOCOL. Validate returns no error for 2 and an error for
// −3.
TEST(BinaryProtocol, HeaderProtocolIds) {
  auto mem = std::make_shared<TMemoryBuffer>();
  auto bin = GetProtocol(0, mem);
  ASSERT_FALSE(bin.err);
  EXPECT_NE(dynamic_cast<TBinaryProtocol*>(bin.value.get()), nullptr);
  auto compact = GetProtocol(2, mem);
  ASSERT_FALSE(compact.err);
  EXPECT_NE(dynamic_cast<TCompactProtocol*>(compact.value.get()), nullptr);
  auto bad = GetProtocol(1, mem);
  EXPECT_EQ(bad.value, nullptr);
  EXPECT_EQ(bad.err.Kind(), TExceptionType::kApplication);
  EXPECT_EQ(bad.err.TypeId(), INVALID_PROTOCOL);
  EXPECT_EQ(bad.err.Text(), "THeader protocol id 1 not supported");
  EXPECT_FALSE(Validate(2));
  EXPECT_TRUE(Validate(-3));
}

// Message bytes are collected in the codec until Flush: the 5000-byte value is below kDirectWrite,
// so nothing is written before the flush. Each flush then makes exactly one transport write.
TEST(BinaryProtocol, OneUnderlyingWritePerMessage) {
  auto sink = std::make_shared<ScriptedTransport>();
  TBinaryProtocol p(sink, nullptr);
  const Ops msg = {Msg("Get", TMessageType::REPLY, 2), SB(), FB(T::STRING, 0), Bin(std::string(5000, 'd')),
                   FS(), SE(), MsgEnd()};
  for (int i = 1; i <= 2; ++i) {
    ASSERT_FALSE(WriteOps(kCtx, p, msg));
    EXPECT_EQ(sink->writes.size(), static_cast<size_t>(i - 1));
    ASSERT_FALSE(p.Flush(kCtx));
    EXPECT_EQ(sink->writes.size(), static_cast<size_t>(i));
  }
  // The second write decodes alone as one whole message, so nothing of the first message was
  // carried over into it.
  auto back = std::make_shared<TMemoryBuffer>(sink->writes[1]);
  TBinaryProtocol r(back, nullptr);
  EXPECT_EQ(ReadOps(kCtx, r, msg), "");
}

// Records where each written piece lay, not only its bytes.
struct PlacesTransport : ScriptedTransport {
  // The start address of each write lets the test tell a value passed straight through from a
  // copied one.
  std::vector<const char*> places;
  Error Write(std::string_view bytes) override {
    places.push_back(bytes.data());
    return ScriptedTransport::Write(bytes);
  }
};

// A value of kDirectWrite bytes or more is written to the transport from where
// it lies, after the collected header, while shorter ones are still collected;
// the message reads back whole, and a failing transport fails the value's write
// and the flush of that message.
TEST(CodecWrites, LongValuesGoToTheTransportUncopied) {
  using Make = std::unique_ptr<TProtocol> (*)(std::shared_ptr<TTransport>);
  // Both codecs derive from detail::CodecBase, which holds the threshold and the pending byte
  // count.
  const struct {
    const char* name;
    Make make;
  } codecs[] = {
      {"binary", [](std::shared_ptr<TTransport> t) -> std::unique_ptr<TProtocol> {
         return std::make_unique<TBinaryProtocol>(std::move(t), nullptr);
       }},
      {"compact", [](std::shared_ptr<TTransport> t) -> std::unique_ptr<TProtocol> {
         return std::make_unique<TCompactProtocol>(std::move(t), nullptr);
       }},
  };
  constexpr size_t kLong = detail::CodecBase::kDirectWrite;
  for (const auto& codec : codecs) {
    // The lengths are one below the threshold, exactly at it, and three times it.
    for (size_t len : {kLong - 1, kLong, 3 * kLong}) {
      SCOPED_TRACE(std::string(codec.name) + " " + std::to_string(len));
      const std::string value(len, 'v');
      auto sink = std::make_shared<PlacesTransport>();
      std::unique_ptr<TProtocol> p = codec.make(sink);
      auto* base = dynamic_cast<detail::CodecBase*>(p.get());
      ASSERT_NE(base, nullptr);
      const Ops tail = {FB(T::STRING, 2), Str("tail"), FS(), SE(), MsgEnd()};
      ASSERT_FALSE(p->WriteMessageBegin(kCtx, "Get", TMessageType::REPLY, 4));
      ASSERT_FALSE(p->WriteStructBegin(kCtx, "r"));
      ASSERT_FALSE(p->WriteFieldBegin(kCtx, "data", T::STRING, 1));
      ASSERT_FALSE(p->WriteBinary(kCtx, value));
      ASSERT_FALSE(WriteOps(kCtx, *p, tail));
      if (len < kLong) {
        EXPECT_TRUE(sink->writes.empty());
        // Below the threshold, the value is collected together with its header, so pending bytes
        // exceed the value's length.
        EXPECT_GT(base->PendingBytes(), len);
      } else {
        // At or above the threshold, the collected header is written first, then the value from
        // its own storage; the tail stays pending, under 64 bytes.
        ASSERT_EQ(sink->places.size(), 2u) << "the header, then the value";
        EXPECT_EQ(sink->places[1], value.data());
        EXPECT_LT(base->PendingBytes(), 64u);
      }
      ASSERT_FALSE(p->Flush(kCtx));
      EXPECT_EQ(base->PendingBytes(), 0u);
      // Written joins all writes, so the header, the value and the flushed tail must decode as one
      // message.
      auto back = std::make_shared<TMemoryBuffer>(sink->Written());
      std::unique_ptr<TProtocol> r = codec.make(back);
      const Ops whole = {Msg("Get", TMessageType::REPLY, 4), SB(), FB(T::STRING, 1), Bin(value),
                         FB(T::STRING, 2), Str("tail"), FS(), SE(), MsgEnd()};
      EXPECT_EQ(ReadOps(kCtx, *r, whole), "");

      sink->write_error = NewTTransportException(UNKNOWN_TRANSPORT_EXCEPTION, "broken pipe");
      Error err = p->WriteBinary(kCtx, value);
      // A short value is only collected, so a broken transport cannot fail its write. A long value
      // is written at once and fails at once.
      EXPECT_EQ(static_cast<bool>(err), len >= kLong);
      if (err) {
        EXPECT_EQ(err.Kind(), TExceptionType::kTransport);
      }
      // The flush after a failed value reports it and sends nothing more of
      // that message, even on a transport that works again.
      sink->write_error = Error();
      const size_t before = sink->writes.size();
      ASSERT_FALSE(p->WriteI32(kCtx, 9));
      // After a long value fails, the flush reports the failure and writes nothing, even though
      // the transport works again. After a short value, the flush succeeds with one write.
      EXPECT_EQ(static_cast<bool>(p->Flush(kCtx)), len >= kLong);
      EXPECT_EQ(sink->writes.size(), before + (len >= kLong ? 0 : 1));
    }
  }
}

}  // namespace
}  // namespace thrift
