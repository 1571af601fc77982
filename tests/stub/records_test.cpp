// Stored records: schema shape, exact encodings, presence, helpers, and a
// cross-check against protoc's own text encoder and decoder.
#include "stub/records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "common/hex.h"
#include "common/paths.h"

namespace stub {
namespace {

using google::protobuf::FieldDescriptor;

TEST(KivProtoSchema, RegistersSixMessagesWithTheirFields) {
  // RegisterSchema returns an error that is false on success.
  ASSERT_FALSE(RegisterSchema());
  ASSERT_FALSE(RegisterSchema());  // a second call is harmless
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName("kiv.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "stub");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  struct Field {
    int number;
    const char* name;
    FieldDescriptor::Type type;
    FieldDescriptor::Label label;
  };
  constexpr auto kOpt = FieldDescriptor::LABEL_OPTIONAL;
  struct Message {
    const char* name;
    std::vector<Field> fields;
  };
  // Messages and fields are listed in declaration order, which the loop compares index by index
  // against the descriptors.
  const std::vector<Message> want = {
      {"KivNodeBean", {{1, "rmsize", FieldDescriptor::TYPE_INT64, kOpt}}},
      {"KivFileBean",
       {{1, "storenode", FieldDescriptor::TYPE_STRING, kOpt},
        {2, "offset", FieldDescriptor::TYPE_INT64, kOpt},
        {3, "size", FieldDescriptor::TYPE_INT64, kOpt},
        {4, "compressType", FieldDescriptor::TYPE_INT32, kOpt},
        {5, "refercount", FieldDescriptor::TYPE_INT32, kOpt}}},
      {"KivPathBean",
       {{1, "path", FieldDescriptor::TYPE_STRING, kOpt},
        {2, "timestramp", FieldDescriptor::TYPE_INT64, kOpt}}},
      {"SnapshotBean",
       {{1, "key", FieldDescriptor::TYPE_BYTES, kOpt},
        {2, "value", FieldDescriptor::TYPE_BYTES, kOpt}}},
      {"SnapshotBeans",
       {{1, "id", FieldDescriptor::TYPE_INT64, kOpt},
        {2, "beans", FieldDescriptor::TYPE_MESSAGE, FieldDescriptor::LABEL_REPEATED}}},
      {"SnapshotFile",
       {{1, "id", FieldDescriptor::TYPE_INT64, kOpt},
        {2, "path", FieldDescriptor::TYPE_STRING, kOpt},
        {3, "data", FieldDescriptor::TYPE_BYTES, kOpt},
        {4, "compressType", FieldDescriptor::TYPE_INT32, kOpt}}},
  };
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(m->full_name(), std::string("stub.") + want[i].name);
    ASSERT_EQ(m->field_count(), static_cast<int>(want[i].fields.size()));
    for (int j = 0; j < m->field_count(); ++j) {
      const auto* f = m->field(j);
      const Field& w = want[i].fields[j];
      EXPECT_EQ(f->number(), w.number);
      EXPECT_EQ(f->name(), w.name);
      // The names contain no underscores, so protobuf's derived JSON name equals the field name;
      // every field is optional except the repeated beans.
      EXPECT_EQ(f->json_name(), w.name);
      EXPECT_EQ(f->type(), w.type);
      EXPECT_EQ(f->label(), w.label);
      EXPECT_FALSE(f->has_default_value());
    }
  }
  // Message 4 is SnapshotBeans, whose field 1, beans, must refer to SnapshotBean.
  EXPECT_EQ(file->message_type(4)->field(1)->message_type()->full_name(), "stub.SnapshotBean");
}

TEST(KivProtoEncoding, ProducesTheStandardBytes) {
  // Each tag byte is the field number shifted left by 3 plus the wire type (0 for varint, 2 for
  // length-delimited): path "a" gives 0A 01 61, and timestramp 1 gives 10 01.
  KivPathBean path;
  path.set_path("a");
  path.set_timestramp(1);

  KivFileBean zeroRefs;
  // Proto2 optional fields track presence, so a set 0 is still written, as tag 28 and value 00.
  zeroRefs.set_refercount(0);

  KivFileBean negative;
  // An int32 of -1 is sign-extended to 64 bits before varint encoding, hence ten bytes ending in
  // 01.
  negative.set_compresstype(-1);

  SnapshotBean emptyKey;
  emptyKey.set_key("");

  SnapshotFile file;  // set in reverse order: encoding is still by field number
  file.set_compresstype(3);
  file.set_data("d");
  file.set_path("p");
  file.set_id(7);

  KivNodeBean node;
  // 300 is 0x12C: the low seven bits 2C plus the continuation bit give AC, and the rest gives 02.
  node.set_rmsize(300);

  struct Case {
    const char* name;
    const google::protobuf::MessageLite& record;
    const char* hex;
  };
  const Case cases[] = {
      {"path bean", path, "0A 01 61 10 01"},
      {"refercount 0 is present", zeroRefs, "28 00"},
      {"negative int32 is ten bytes", negative, "20 FF FF FF FF FF FF FF FF FF 01"},
      {"present empty key", emptyKey, "0A 00"},
      {"snapshot file tags", file, "08 07 12 01 70 1A 01 64 20 03"},
      {"node bean varint", node, "08 AC 02"},
      {"empty record", KivFileBean(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kivtest::SpacedHex(c.record.SerializeAsString()), c.hex) << c.name;
  }
}

TEST(KivProtoEncoding, DecodingKeepsPresenceExactly) {
  KivFileBean zeroRefs;
  // Tag 28 is field 5, so refercount is present with 0. Tag 10 below is field 2, offset 5, which
  // leaves refercount absent, though its getter still returns 0.
  ASSERT_TRUE(zeroRefs.ParseFromString(std::string("\x28\x00", 2)));
  EXPECT_TRUE(zeroRefs.has_refercount());
  EXPECT_EQ(GetRefercount(&zeroRefs), 0);

  KivFileBean absent;
  ASSERT_TRUE(absent.ParseFromString(std::string("\x10\x05", 2)));
  EXPECT_FALSE(absent.has_refercount());
  EXPECT_EQ(GetRefercount(&absent), 0);
  EXPECT_EQ(GetOffset(&absent), 5);

  KivFileBean negative;
  ASSERT_TRUE(negative.ParseFromString(
      std::string("\x20\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11)));
  EXPECT_EQ(GetCompressType(&negative), -1);

  // Returns the record together with an error; a key of length 0 decodes as present and re-encodes
  // to the same two bytes.
  auto empty = BytesToSnapshotBean(std::string("\x0A\x00", 2));
  ASSERT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.has_key());
  EXPECT_FALSE(empty.value.has_value());
  EXPECT_EQ(GetKey(&empty.value), "");
  EXPECT_EQ(kivtest::SpacedHex(ToBytes(empty.value).value), "0A 00");
}

TEST(KivProtoEncoding, KeepsUnknownFieldsThroughARoundTrip) {
  // Field 9 (varint 42) is not in the schema; it must survive decode and encode.
  const std::string bytes("\x08\x02\x48\x2A", 4);
  auto decoded = BytesToSnapshotFile(bytes);
  ASSERT_FALSE(decoded.err);
  EXPECT_EQ(GetId(&decoded.value), 2);
  // Re-encoding must give the input back byte for byte, unknown field included.
  EXPECT_EQ(ToBytes(decoded.value).value, bytes);
}

// The frame around a file's data, joined with the data, is the unit's own
// encoding: for lengths on both sides of each varint step and units without
// some fields.
TEST(SnapshotFileFrame, FramedDataIsTheUnitsEncoding) {
  struct Case {
    const char* name;
    bool id, path, type;
    size_t len;
  };
  // Data lengths 127 and 128 straddle the step from one to two length bytes, and 16384 and 70000
  // need three.
  const Case cases[] = {
      {"empty data", true, true, true, 0},       {"one length byte", true, true, true, 127},
      {"two length bytes", true, true, true, 128}, {"three length bytes", true, true, false, 70000},
      {"no id, no path", false, false, true, 300}, {"only the data", false, false, false, 16384},
  };
  for (const Case& c : cases) {
    SnapshotFile unit;
    if (c.id) unit.set_id(int64_t{1} << 40);
    if (c.path) unit.set_path("dir/\xc3\xa9t\xc3\xa9.bin");
    if (c.type) unit.set_compresstype(2);
    const std::string data(c.len, 'x');
    // FrameOf gets only the data length, not the data. Since data is field 3 and compressType
    // field 4, the assertion needs the head to hold id, path and the data tag with its length, and
    // the tail to hold compressType.
    const FileFrame frame = FrameOf(unit, data.size());
    SnapshotFile whole = unit;
    whole.set_data(data);
    EXPECT_EQ(frame.head + data + frame.tail, whole.SerializeAsString()) << c.name;
  }
}

TEST(SnapshotBeansRecord, KeepsBeanOrder) {
  SnapshotBeans only;
  only.set_id(9);
  // With no beans, only the id is written: 08 09.
  EXPECT_EQ(kivtest::SpacedHex(ToBytes(only).value), "08 09");

  SnapshotBeans beans;
  beans.set_id(1);
  // Each bean gets only a key; the empty optional leaves its value absent, as the decode check
  // below confirms.
  for (const char* k : {"x", "y", "z"}) Copy(*beans.add_beans(), std::string_view(k), {});
  auto enc = ToBytes(beans);
  ASSERT_FALSE(enc.err);
  // Each bean is field 2, length-delimited: 12 03, then the nested key field 0A 01 and the letter.
  EXPECT_EQ(kivtest::SpacedHex(enc.value), "08 01 12 03 0A 01 78 12 03 0A 01 79 12 03 0A 01 7A");

  auto dec = BytesToSnapshotBeans(enc.value);
  ASSERT_FALSE(dec.err);
  ASSERT_EQ(GetBeans(&dec.value).size(), 3);
  EXPECT_EQ(GetKey(&GetBeans(&dec.value)[0]), "x");
  EXPECT_EQ(GetKey(&GetBeans(&dec.value)[2]), "z");
  EXPECT_FALSE(GetBeans(&dec.value)[1].has_value());
}

TEST(SnapshotBeanCopy, CopyReplacesOnlyGivenFields) {
  SnapshotBean bean;
  std::string key = "k1", value = "v1";
  Copy(bean, key, value);
  key[0] = 'X';  // the record holds its own copies
  value[0] = 'X';
  EXPECT_EQ(GetKey(&bean), "k1");
  EXPECT_EQ(GetValue(&bean), "v1");

  // A nullopt leaves that field as it was, while an empty string view sets it present and empty.
  Copy(bean, std::string_view("k2"), std::nullopt);
  EXPECT_EQ(GetKey(&bean), "k2");
  EXPECT_EQ(GetValue(&bean), "v1");

  Copy(bean, std::nullopt, std::string_view());
  EXPECT_EQ(GetKey(&bean), "k2");
  EXPECT_TRUE(bean.has_value());
  EXPECT_EQ(GetValue(&bean), "");

  const std::string binary("\x00\xFF\x00", 3);
  // Keys are bytes: embedded zero and FF bytes are kept whole.
  Copy(bean, binary, std::nullopt);
  EXPECT_EQ(GetKey(&bean), binary);
}

TEST(SnapshotDecoding, ReportsMalformedInput) {
  // Empty input is a valid record with nothing set, not an error.
  auto none = BytesToSnapshotBean("");
  EXPECT_FALSE(none.err);
  EXPECT_FALSE(none.value.has_key());
  EXPECT_FALSE(none.value.has_value());

  const std::string bad[] = {
      std::string("\x0A\x05\x61\x62", 4),  // length runs past the end
      std::string("\x0A", 1),              // tag without its length
      std::string("\x08\x80", 2),          // varint cut short
      std::string("\x00\x01", 2),          // field number 0
      std::string("\x0F\x01", 2),          // wire type 7 does not exist
  };
  // Each malformed input must fail for all three record types, whatever fields they declare.
  for (const std::string& b : bad) {
    EXPECT_TRUE(BytesToSnapshotBean(b).err) << kivtest::SpacedHex(b);
    EXPECT_TRUE(BytesToSnapshotFile(b).err) << kivtest::SpacedHex(b);
    EXPECT_TRUE(BytesToSnapshotBeans(b).err) << kivtest::SpacedHex(b);
  }
  // A truncated record keeps what was decoded before the damage.
  auto partial = BytesToSnapshotFile(std::string("\x08\x07\x12\x05\x61", 5));
  EXPECT_TRUE(partial.err);
  EXPECT_EQ(GetId(&partial.value), 7);
}

TEST(RecordGetters, NullRecordsGiveZeroValues) {
  // The getters accept a null record and return the type's zero value, or an empty list for beans.
  EXPECT_EQ(GetRmsize(static_cast<const KivNodeBean*>(nullptr)), 0);
  const KivFileBean* file = nullptr;
  EXPECT_EQ(GetStorenode(file), "");
  EXPECT_EQ(GetOffset(file), 0);
  EXPECT_EQ(GetSize(file), 0);
  EXPECT_EQ(GetCompressType(file), 0);
  EXPECT_EQ(GetRefercount(file), 0);
  const KivPathBean* path = nullptr;
  EXPECT_EQ(GetPath(path), "");
  EXPECT_EQ(GetTimestramp(path), 0);
  const SnapshotBean* bean = nullptr;
  EXPECT_EQ(GetKey(bean), "");
  EXPECT_EQ(GetValue(bean), "");
  const SnapshotBeans* beans = nullptr;
  EXPECT_EQ(GetId(beans), 0);
  EXPECT_TRUE(GetBeans(beans).empty());
  const SnapshotFile* snap = nullptr;
  EXPECT_EQ(GetId(snap), 0);
  EXPECT_EQ(GetPath(snap), "");
  EXPECT_EQ(GetData(snap), "");
  EXPECT_EQ(GetCompressType(snap), 0);
}

// protoc reads kiv.proto itself and encodes or decodes in text form: an
// independent check that our classes speak the schema's standard encoding.
class ProtocCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The template is relative, so the directory is made in the working directory; if mkdtemp
    // fails, dir_ stays empty and TearDown removes nothing.
    char tmpl[] = "protoc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    proto_dir_ = kivtest::SourcePath("src/stub");
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs protoc with `mode` ("--encode" or "--decode") on `input`; returns its output.
  std::string Protoc(const std::string& mode, const std::string& type, const std::string& input) {
    // Input and output pass through files in the scratch directory, with the shell redirecting
    // protoc's standard input and output; a nonzero exit status fails the test, but whatever
    // output exists is still returned.
    const std::string in = dir_ + "/in", out = dir_ + "/out";
    std::ofstream(in, std::ios::binary) << input;
    const std::string cmd = "protoc " + mode + "=stub." + type + " -I '" + proto_dir_ +
                            "' kiv.proto < '" + in + "' > '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string dir_, proto_dir_;
};

TEST_F(ProtocCrossCheck, ProtocDecodesOurBytes) {
  SnapshotFile file;
  file.set_id(-2);
  file.set_path("dir/a.txt");
  file.set_data(std::string("\x00\x01z", 3));
  file.set_compresstype(-1);
  // protoc prints fields in number order with byte strings octal-escaped, and the negative values
  // come back as -2 and -1, so the signs were encoded the standard way.
  EXPECT_EQ(Protoc("--decode", "SnapshotFile", ToBytes(file).value),
            "id: -2\npath: \"dir/a.txt\"\ndata: \"\\000\\001z\"\ncompressType: -1\n");

  KivFileBean bean;
  bean.set_storenode("6Fh");
  bean.set_offset(4096);
  bean.set_refercount(0);
  // refercount 0 is printed because it is present, while unset fields are omitted.
  EXPECT_EQ(Protoc("--decode", "KivFileBean", bean.SerializeAsString()),
            "storenode: \"6Fh\"\noffset: 4096\nrefercount: 0\n");
}

TEST_F(ProtocCrossCheck, WeDecodeProtocBytes) {
  auto beans = BytesToSnapshotBeans(
      Protoc("--encode", "SnapshotBeans",
             "id: 5 beans { key: \"k\" value: \"\" } beans { value: \"v\" }"));
  ASSERT_FALSE(beans.err);
  EXPECT_EQ(GetId(&beans.value), 5);
  ASSERT_EQ(GetBeans(&beans.value).size(), 2);
  // After protoc's encoding, the first bean's empty value is present and the second bean has no
  // key.
  EXPECT_TRUE(GetBeans(&beans.value)[0].has_value());
  EXPECT_FALSE(GetBeans(&beans.value)[1].has_key());
  EXPECT_EQ(GetValue(&GetBeans(&beans.value)[1]), "v");

  KivPathBean path;
  ASSERT_TRUE(path.ParseFromString(
      Protoc("--encode", "KivPathBean", "path: \"a\" timestramp: 1")));
  // Re-encoding what protoc produced must give the same bytes as encoding the record directly.
  EXPECT_EQ(kivtest::SpacedHex(path.SerializeAsString()), "0A 01 61 10 01");
}

}  // namespace
}  // namespace stub
