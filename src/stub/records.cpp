// Getters, snapshot helpers and schema registration of the stored records.
#include "stub/records.h"

#include <climits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/common.h>

namespace stub {

namespace {

// Getters hand out const references, so a null record needs an empty string with static storage to
// refer to.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

// On failure the partial output is cleared, so a caller never receives half an encoding, and the
// error names the message type.
template <class Record>
thrift::Result<std::string> Encode(const Record& r) {
  thrift::Result<std::string> out;
  if (!r.SerializeToString(&out.value)) {
    out.value.clear();
    out.err = thrift::Error("stub: cannot encode " + r.GetTypeName());
  }
  return out;
}

template <class Record>
thrift::Result<Record> Decode(std::string_view bytes) {
  thrift::Result<Record> out;
  // ParseFromArray takes an int length, so inputs longer than INT_MAX are refused before the
  // narrowing cast rather than parsed with a wrapped size.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    out.err = thrift::Error("stub: " + out.value.GetTypeName() + " encoding too large");
    return out;
  }
  if (!out.value.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    out.err = thrift::Error("stub: malformed " + out.value.GetTypeName() + " encoding");
  }
  return out;
}

}  // namespace

thrift::Error RegisterSchema() {
  // GOOGLE_PROTOBUF_VERIFY_VERSION checks that the protobuf headers compiled against match the
  // linked library version.
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // Building a message's descriptor builds the whole file in the generated pool.
  const google::protobuf::FileDescriptor* file = KivNodeBean::descriptor()->file();
  // The schema counts as registered only when the descriptor's file is named kiv.proto and holds
  // exactly six message types.
  if (file == nullptr || file->name() != "kiv.proto" || file->message_type_count() != 6) {
    return thrift::Error("stub: schema kiv.proto is not registered");
  }
  return thrift::Error();
}

// Each getter accepts a null record and then returns the zero value, 0 or an empty string, instead
// of dereferencing it.
int64_t GetRmsize(const KivNodeBean* r) { return r ? r->rmsize() : 0; }

const std::string& GetStorenode(const KivFileBean* r) { return r ? r->storenode() : EmptyText(); }
int64_t GetOffset(const KivFileBean* r) { return r ? r->offset() : 0; }
int64_t GetSize(const KivFileBean* r) { return r ? r->size() : 0; }
int32_t GetCompressType(const KivFileBean* r) { return r ? r->compresstype() : 0; }
int32_t GetRefercount(const KivFileBean* r) { return r ? r->refercount() : 0; }

const std::string& GetPath(const KivPathBean* r) { return r ? r->path() : EmptyText(); }
int64_t GetTimestramp(const KivPathBean* r) { return r ? r->timestramp() : 0; }

const std::string& GetKey(const SnapshotBean* r) { return r ? r->key() : EmptyText(); }
const std::string& GetValue(const SnapshotBean* r) { return r ? r->value() : EmptyText(); }

int64_t GetId(const SnapshotBeans* r) { return r ? r->id() : 0; }
const google::protobuf::RepeatedPtrField<SnapshotBean>& GetBeans(const SnapshotBeans* r) {
  static const google::protobuf::RepeatedPtrField<SnapshotBean> empty;
  // A null record yields a shared static empty list, so callers can iterate without a null check.
  return r ? r->beans() : empty;
}

int64_t GetId(const SnapshotFile* r) { return r ? r->id() : 0; }
const std::string& GetPath(const SnapshotFile* r) { return r ? r->path() : EmptyText(); }
const std::string& GetData(const SnapshotFile* r) { return r ? r->data() : EmptyText(); }
int32_t GetCompressType(const SnapshotFile* r) { return r ? r->compresstype() : 0; }

void Copy(SnapshotBean& bean, std::optional<std::string_view> key,
          std::optional<std::string_view> value) {
  // Only the parts given are set; an absent key or value leaves that field as it was. Passing the
  // size explicitly keeps embedded zero bytes.
  if (key) bean.set_key(key->data(), key->size());
  if (value) bean.set_value(value->data(), value->size());
}

thrift::Result<std::string> ToBytes(const SnapshotBean& r) { return Encode(r); }
thrift::Result<std::string> ToBytes(const SnapshotBeans& r) { return Encode(r); }
thrift::Result<std::string> ToBytes(const SnapshotFile& r) { return Encode(r); }

FileFrame FrameOf(const SnapshotFile& unit, size_t dataLen) {
  // The fields are encoded in the order of their numbers: id 1 and path 2
  // before the data (3), the compression type 4 after it.
  SnapshotFile before, after;
  // Only the fields set in unit are copied, so unset ones are absent from both parts, just as they
  // would be in a full encoding.
  if (unit.has_id()) before.set_id(unit.id());
  if (unit.has_path()) before.set_path(unit.path());
  if (unit.has_compresstype()) after.set_compresstype(unit.compresstype());
  // Writing head, then dataLen bytes of data, then the second part produces the encoding of a
  // SnapshotFile holding that data, without copying the data into a message.
  FileFrame f{before.SerializeAsString(), after.SerializeAsString()};
  // The tag of field 3 with wire type 2 is 3<<3|2 = 26. It is followed by the data length as a
  // base-128 varint, low 7 bits first, with the high bit set on every byte but the last.
  f.head.push_back(static_cast<char>((SnapshotFile::kDataFieldNumber << 3) | 2));  // length-delimited
  uint64_t n = dataLen;
  // For example, dataLen 300 gives 0xAC (300 & 0x7f = 44, plus 0x80) and then 0x02. A length under
  // 128 takes one byte.
  for (; n >= 0x80; n >>= 7) f.head.push_back(static_cast<char>((n & 0x7f) | 0x80));
  f.head.push_back(static_cast<char>(n));
  return f;
}

thrift::Result<SnapshotBean> BytesToSnapshotBean(std::string_view bytes) {
  return Decode<SnapshotBean>(bytes);
}
thrift::Result<SnapshotBeans> BytesToSnapshotBeans(std::string_view bytes) {
  return Decode<SnapshotBeans>(bytes);
}
thrift::Result<SnapshotFile> BytesToSnapshotFile(std::string_view bytes) {
  return Decode<SnapshotFile>(bytes);
}

}  // namespace stub
