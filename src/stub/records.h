// Helpers over the stored records of kiv.proto: null-safe getters, the export
// units' copy, encode and decode operations, and the schema's registration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stub/kiv.pb.h"
#include "tavrin/thrift/error.h"

namespace stub {

// Makes sure the schema "kiv.proto" is in the library's descriptor registry and
// that the linked library matches the generated code. Called once from main
// before any record is used; later calls do nothing.
thrift::Error RegisterSchema();

// Getters: the field's value, or the zero value (0, empty text, no bytes, empty
// list) when the field is absent or the record is null. None fails.
int64_t GetRmsize(const KivNodeBean* r);

const std::string& GetStorenode(const KivFileBean* r);
int64_t GetOffset(const KivFileBean* r);
int64_t GetSize(const KivFileBean* r);
int32_t GetCompressType(const KivFileBean* r);
int32_t GetRefercount(const KivFileBean* r);

const std::string& GetPath(const KivPathBean* r);
int64_t GetTimestramp(const KivPathBean* r);

const std::string& GetKey(const SnapshotBean* r);
const std::string& GetValue(const SnapshotBean* r);

int64_t GetId(const SnapshotBeans* r);
const google::protobuf::RepeatedPtrField<SnapshotBean>& GetBeans(const SnapshotBeans* r);

int64_t GetId(const SnapshotFile* r);
const std::string& GetPath(const SnapshotFile* r);
const std::string& GetData(const SnapshotFile* r);
int32_t GetCompressType(const SnapshotFile* r);

// Gives `bean` private copies of the key and the value, so that it outlives the
// buffers they point into. An absent argument leaves that field as it was; an
// empty one makes the field present and empty. One copy per argument, nothing more.
void Copy(SnapshotBean& bean, std::optional<std::string_view> key,
          std::optional<std::string_view> value);

// The record's binary encoding.
thrift::Result<std::string> ToBytes(const SnapshotBean& r);
thrift::Result<std::string> ToBytes(const SnapshotBeans& r);
thrift::Result<std::string> ToBytes(const SnapshotFile& r);

// The encoding of `unit` with `dataLen` bytes of data, in the two pieces that
// go around the data: `head` (the id, the path, the data's tag and length) and
// `tail` (the compression type). head + data + tail is exactly the encoding of
// the unit with that data set, so the data is sent from where it is.
struct FileFrame {
  std::string head, tail;
};
FileFrame FrameOf(const SnapshotFile& unit, size_t dataLen);

// A new record decoded from `bytes`. On error the record holds whatever was
// decoded before the failure; callers discard it.
thrift::Result<SnapshotBean> BytesToSnapshotBean(std::string_view bytes);
thrift::Result<SnapshotBeans> BytesToSnapshotBeans(std::string_view bytes);
thrift::Result<SnapshotFile> BytesToSnapshotFile(std::string_view bytes);

}  // namespace stub
