// The RPC records: exact compact encodings, presence, decoding errors with their
// texts and kinds, skipping of unknown fields, equality and rendering.
#include "stub/iface_calls.h"
#include "stub/iface_records.h"

#include <gtest/gtest.h>

#include "stub/wire.h"

namespace stub {
namespace {

using namespace stub::testing;
using namespace thrift::testing;
using T = thrift::TType;

// Builds an error record field by field. A nullopt code or info leaves that field absent, and
// absent optional fields are left out of the encoding: the oversize ack below carries a code but
// no info.
KivError ErrorOf(std::optional<int32_t> code, std::optional<std::string> info) {
  KivError e;
  e.code = code;
  e.info = std::move(info);
  return e;
}

// Builds a file record. Compress defaults to absent, so callers that pass nothing get a record
// without field 3; passing 0 or -1 makes it present.
KivFile FileOf(std::string data, std::string name, std::optional<int8_t> compress = {}) {
  KivFile f;
  f.data = Binary(std::move(data));
  f.name = std::move(name);
  f.compress = compress;
  return f;
}

// Expected bytes follow the compact protocol. A field header holds the id delta in the high nibble
// and the type in the low one, bools ride in the header (1 true, 2 false), and 00 ends a struct.
// For 4101 the i32 is zigzagged to 8202 and written as the varint 8A 40.
TEST(KivRecordsEncoding, GoldenBytes) {
  KivAck ok;
  ok.ok = true;
  EXPECT_EQ(HexOf(ok), "11 00");

  KivAck bare;
  EXPECT_EQ(HexOf(bare), "12 00");  // ok false, no error: the bool and the stop only

  KivAck oversize;
  oversize.error = ErrorOf(4101, std::nullopt);
  EXPECT_EQ(HexOf(oversize), "12 1C 15 8A 40 00 00");

  // 5102 zigzags to 10204, written DC 4F; the info then follows as field 2, a binary of length 1.
  EXPECT_EQ(HexOf(ErrorOf(5102, "x")), "15 DC 4F 18 01 78 00");
  EXPECT_EQ(HexOf(KivError()), "00");

  KivAuth auth;
  auth.name = "";
  EXPECT_EQ(HexOf(auth), "18 00 00");  // an empty present name is written

  KivData null_data;
  EXPECT_EQ(HexOf(null_data), "00");
  KivData empty_data;
  // Calling Buffer turns the null data into a present empty buffer, written as field 1 with length
  // 0, unlike the null data just above.
  empty_data.data.Buffer();
  EXPECT_EQ(HexOf(empty_data), "18 00 00");

  EXPECT_EQ(HexOf(FileOf("ab", "n")), "18 02 61 62 18 01 6E 00");
  // A compress of -1 comes after the two binaries as field 3 of byte type, with the raw byte FF.
  EXPECT_EQ(HexOf(FileOf("ab", "n", -1)), "18 02 61 62 18 01 6E 13 FF 00");
}

TEST(KivRecordsEncoding, CallRecordsGoldenBytes) {
  KivIfaceAppendResult none;
  EXPECT_EQ(HexOf(none), "00");
  KivIfaceGetResult get_none;
  EXPECT_EQ(HexOf(get_none), "00");
  KivIfacePingResult ping;
  EXPECT_EQ(HexOf(ping), "00");
  ping.success = 1;
  EXPECT_EQ(HexOf(ping), "03 00 01 00");  // field 0 needs the long header form

  KivIfaceAppendResult acked;
  // The success field's id is also 0, so it takes the long header form too: type byte 0C, then the
  // id, then the nested ack.
  acked.success.emplace().ok = true;
  EXPECT_EQ(HexOf(acked), "0C 00 11 00 00");

  // An absent argument record is written as an empty struct.
  KivIfaceAppendArgs no_file;
  EXPECT_EQ(HexOf(no_file), "1C 00 00");
  KivIfaceAuthArgs no_auth;
  EXPECT_EQ(HexOf(no_auth), "1C 00 00");
  KivIfaceRenameArgs rename;
  rename.path = "a";
  // The unset newpath is still written as an empty field 2, as is the unset path of the delete
  // arguments below.
  EXPECT_EQ(HexOf(rename), "18 01 61 18 00 00");
  KivIfaceDeleteArgs del;
  EXPECT_EQ(HexOf(del), "18 00 00");
  EXPECT_EQ(HexOf(KivIfacePingArgs()), "00");
}

TEST(KivRecordsEncoding, RoundTripKeepsPresence) {
  KivFile in = FileOf(std::string("\0\xff", 2), "dir/f");
  KivFile out;
  // RoundTrip returns an error that is false on success; the data holds a zero byte and an FF
  // byte, so the check covers binaries with embedded zeros.
  ASSERT_FALSE(RoundTrip(in, out));
  EXPECT_FALSE(out.IsSetCompress());
  EXPECT_EQ(out.GetCompress(), 0);
  EXPECT_TRUE(out.Equals(&in));

  // Setting compress to 0 makes it present, and presence survives the trip even though the value
  // equals the absent default.
  in.compress = 0;
  KivFile out2;
  ASSERT_FALSE(RoundTrip(in, out2));
  EXPECT_TRUE(out2.IsSetCompress());
  EXPECT_EQ(out2.GetCompress(), 0);

  KivAck ack;
  ack.error = ErrorOf(4102, "verification fail");
  KivAck ack2;
  ASSERT_FALSE(RoundTrip(ack, ack2));
  ASSERT_TRUE(ack2.IsSetError());
  EXPECT_EQ(ack2.GetError()->GetCode(), 4102);
  EXPECT_EQ(ack2.GetError()->GetInfo(), "verification fail");

  KivData empty;
  empty.data.Buffer();
  KivData empty2;
  ASSERT_FALSE(RoundTrip(empty, empty2));
  EXPECT_TRUE(empty2.IsSetData());
  EXPECT_EQ(empty2.GetData(), "");
}

struct DecodeCase {
  const char* what;
  Ops input;
  std::string text;  // the whole error text, "" for success
};

TEST(KivRecordsDecoding, KivFileRequiredFieldsAndSkips) {
  const std::vector<DecodeCase> cases = {
      {"name only", {SB(), FB(T::STRING, 2), Str("n"), FE(), FS(), SE()},
       "Required field Data is not set"},
      {"data sent as i32 is skipped",
       {SB(), FB(T::I32, 1), I32(7), FE(), FB(T::STRING, 2), Str("n"), FE(), FS(), SE()},
       "Required field Data is not set"},
      {"data only", {SB(), FB(T::STRING, 1), Bin("d"), FE(), FS(), SE()},
       "Required field Name is not set"},
      {"neither: the first only", {SB(), FS(), SE()}, "Required field Data is not set"},
      {"unknown field 9 of any kind is skipped",
       {SB(), FB(T::LIST, 9), LB(T::STRING, 2), Str("x"), Str("y"), LE(), FE(), FB(T::STRING, 1),
        Bin("d"), FE(), FB(T::STRING, 2), Str("n"), FE(), FS(), SE()},
       ""},
  };
  // With both required fields missing, only Data, the first in field order, is named; a field sent
  // with the wrong wire type is skipped and so still counts as missing.
  for (const auto& c : cases) {
    KivFile f;
    thrift::Error err = ReadFrom(c.input, f);
    EXPECT_EQ(err.Text(), c.text) << c.what;
    if (!c.text.empty()) {
      EXPECT_EQ(err.Kind(), thrift::TExceptionType::kProtocol) << c.what;
      EXPECT_EQ(err.TypeId(), thrift::INVALID_DATA) << c.what;
    }
  }
}

// Field 2 arrives twice; the decoder overwrites rather than rejecting, so the later value wins.
TEST(KivRecordsDecoding, RepeatedFieldKeepsTheLastValue) {
  KivFile f;
  ASSERT_FALSE(ReadFrom({SB(), FB(T::STRING, 1), Bin("d"), FE(), FB(T::STRING, 2), Str("first"), FE(),
                         FB(T::STRING, 2), Str("second"), FE(), FS(), SE()},
                        f));
  EXPECT_EQ(f.GetName(), "second");
}

TEST(KivRecordsDecoding, KivAckWithoutOk) {
  KivAck a;
  // The ack carries only field 2, an empty error struct, so decoding fails on the missing required
  // Ok.
  thrift::Error err = ReadFrom({SB(), FB(T::STRUCT, 2), SB(), FS(), SE(), FE(), FS(), SE()}, a);
  EXPECT_EQ(err.Text(), "Required field Ok is not set");
  EXPECT_EQ(err.Kind(), thrift::TExceptionType::kProtocol);
  EXPECT_EQ(err.TypeId(), thrift::INVALID_DATA);
}

TEST(KivRecordsDecoding, NestedFailuresCarryBothPrefixes) {
  // An Append call whose file lacks its data.
  KivIfaceAppendArgs args;
  // The inner record's error text gets its type and "error reading struct" as a prefix, while the
  // kind and type id stay those of the inner failure.
  thrift::Error err = ReadFrom(
      {SB(), FB(T::STRUCT, 1), SB(), FB(T::STRING, 2), Str("n"), FE(), FS(), SE(), FE(), FS(), SE()}, args);
  EXPECT_EQ(err.Text(), "*stub.KivFile error reading struct: Required field Data is not set");
  EXPECT_EQ(err.Kind(), thrift::TExceptionType::kProtocol);
  EXPECT_EQ(err.TypeId(), thrift::INVALID_DATA);

  // A result whose ack's error record breaks off: the end of the input stays
  // recognisable through both prefixes.
  std::string bytes = BytesOf({SB(), FB(T::STRUCT, 0), SB(), FB(T::BOOL, 1), Bool(false), FE(),
                               FB(T::STRUCT, 2), SB(), FB(T::STRING, 2), Str("verification fail")});
  // Dropping the last 4 bytes cuts into the info string of the nested error, so the read fails in
  // field 2 three levels down; no stop bytes follow in any case.
  bytes.resize(bytes.size() - 4);
  auto buf = std::make_shared<thrift::TMemoryBuffer>(bytes);
  thrift::TCompactProtocol p(buf, nullptr);
  KivIfaceAuthResult result;
  err = result.Read(kCtx, p);
  EXPECT_EQ(err.Text().rfind("*stub.KivAck error reading struct: *stub.KivError error reading struct: "
                             "error reading field 2: ",
                             0),
            0u)
      << err.Text();
  EXPECT_TRUE(thrift::IsEndOfStream(err));
}

TEST(KivRecordsDecoding, MissingArgumentsStayAtTheirDefaults) {
  const Ops empty = {SB(), FS(), SE()};
  KivIfaceAuthArgs auth;
  ASSERT_FALSE(ReadFrom(empty, auth));
  // Absent record arguments stay null and absent strings read as empty; a field sent with the
  // wrong type is skipped rather than failing the call.
  EXPECT_EQ(auth.GetWa(), nullptr);
  KivIfaceDeleteArgs del;
  ASSERT_FALSE(ReadFrom(empty, del));
  EXPECT_EQ(del.GetPath(), "");
  KivIfaceRenameArgs ren;
  ASSERT_FALSE(ReadFrom({SB(), FB(T::I32, 1), I32(3), FE(), FB(T::STRING, 2), Str("b"), FE(), FS(), SE()},
                        ren));
  EXPECT_EQ(ren.GetPath(), "");
  EXPECT_EQ(ren.GetNewpath_(), "b");
  KivIfaceAppendArgs app;
  ASSERT_FALSE(ReadFrom({SB(), FB(T::STRING, 1), Str("not a struct"), FE(), FS(), SE()}, app));
  EXPECT_FALSE(app.IsSetFile());
  KivIfacePingArgs ping;
  // Ping takes no arguments, so the unknown I64 field 4 is skipped and decoding succeeds.
  EXPECT_FALSE(ReadFrom({SB(), FB(T::I64, 4), I64(1), FE(), FS(), SE()}, ping));
}

TEST(KivRecordsDecoding, ScalarFailuresNameTheField) {
  // A 10-byte binary cut by 3 leaves the string read short, and the error names field 1; a header
  // that cannot be read at all yields the type-prefixed "field ... read error" form below.
  std::string bytes = BytesOf({SB(), FB(T::STRING, 1), Bin("0123456789")});
  bytes.resize(bytes.size() - 3);
  auto buf = std::make_shared<thrift::TMemoryBuffer>(bytes);
  thrift::TCompactProtocol p(buf, nullptr);
  KivData d;
  thrift::Error err = d.Read(kCtx, p);
  EXPECT_EQ(err.Text().rfind("error reading field 1: ", 0), 0u) << err.Text();

  // A field header that cannot be read.
  auto trunc = std::make_shared<thrift::TMemoryBuffer>(std::string());
  thrift::TCompactProtocol q(trunc, nullptr);
  KivError e;
  err = e.Read(kCtx, q);
  EXPECT_EQ(err.Text().rfind("*stub.KivError field ", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find(" read error: "), std::string::npos) << err.Text();
}

TEST(KivRecords, EqualsAndPresence) {
  KivFile a = FileOf("", "n");
  KivFile b;
  // Unset data and empty data compare equal, yet presence still matters for optional scalars and
  // nested records.
  b.name = "n";  // null data equals empty data
  EXPECT_TRUE(a.Equals(&b));
  EXPECT_FALSE(a.Equals(nullptr));
  b.compress = 0;
  EXPECT_FALSE(a.Equals(&b));  // absent and present differ even at 0

  KivAck x, y;
  EXPECT_TRUE(x.Equals(&y));
  y.error = KivError();
  EXPECT_FALSE(x.Equals(&y));
  x.error = KivError();
  EXPECT_TRUE(x.Equals(&y));
  // Setting info to an empty string makes it present on one side only, which Equals treats as a
  // difference.
  x.error->info = "";
  EXPECT_FALSE(x.Equals(&y));

  KivError none;
  EXPECT_EQ(none.GetCode(), 0);
  EXPECT_EQ(none.GetInfo(), "");
  EXPECT_FALSE(none.IsSetCode());
  // Validate returns a false error for a record with neither field set.
  EXPECT_FALSE(none.Validate());
}

TEST(KivRecords, SharedBinaryKeepsItsOwnerAlive) {
  auto owner = std::make_shared<std::string>("stored bytes");
  KivData d;
  // The shared binary views bytes 7 onward of the owner, the five bytes "bytes", and holds a
  // reference that keeps the string alive after the test drops its own.
  d.data = Binary::Shared(owner, std::string_view(*owner).substr(7));
  std::weak_ptr<std::string> watch = owner;
  owner.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(HexOf(d), "18 05 62 79 74 65 73 00");
  // SetNull drops that reference, which was the last one, so the owner is freed.
  d.data.SetNull();
  EXPECT_TRUE(watch.expired());
}

TEST(KivRecords, RenderingNeverShowsThePassword) {
  KivAuth a;
  a.name = "admin";
  a.pwd = "s3cret";
  // The rendering must start with the type name and show the name, but must not contain the
  // password value.
  std::string text = a.String();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("admin"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("KivAuth(", 0), 0u);
  KivFile f = FileOf("abc", "p");
  EXPECT_EQ(f.String().rfind("KivFile(", 0), 0u);
}

}  // namespace
}  // namespace stub
