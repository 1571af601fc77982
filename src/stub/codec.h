// Internal steps shared by the RPC records' readers and writers: each step calls
// the protocol and, on failure, puts the record's own prefix before the error.
// Prefix texts are built only on failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/thrift/processor.h"
#include "tavrin/thrift/protocol.h"
#include "tavrin/thrift/struct_reader.h"

namespace stub::detail {

using thrift::Context;
using thrift::Error;
using thrift::TProtocol;
using thrift::TType;

// `text` + the decimal `id` + `tail`.
std::string WithId(std::string_view text, int64_t id, std::string_view tail);

using thrift::FieldValueError;
using thrift::ReadStruct;

// Reads a nested record (already made empty) from `in`.
template <class R>
Error ReadNested(const Context& ctx, TProtocol& in, R& record) {
  if (Error err = record.Read(ctx, in)) {
    return thrift::PrependError(std::string(R::kTypeText) + " error reading struct: ", err);
  }
  return Error();
}

// The protocol exception of a required field that a struct did not carry.
Error RequiredFieldMissing(std::string_view field_name);

// Writer of one struct of type text `T`.
class StructWriter {
 public:
  StructWriter(const Context& ctx, TProtocol& out, std::string_view T) : ctx_(ctx), out_(out), T_(T) {}

  Error Begin(std::string_view struct_name);
  // The field stop and the struct end.
  Error End();

  Error Bool(std::string_view name, int16_t id, bool v) {
    return Field(name, TType::BOOL, id, [&] { return out_.WriteBool(ctx_, v); });
  }
  Error Byte(std::string_view name, int16_t id, int8_t v) {
    return Field(name, TType::BYTE, id, [&] { return out_.WriteByte(ctx_, v); });
  }
  Error I32(std::string_view name, int16_t id, int32_t v) {
    return Field(name, TType::I32, id, [&] { return out_.WriteI32(ctx_, v); });
  }
  Error String(std::string_view name, int16_t id, std::string_view v) {
    return Field(name, TType::STRING, id, [&] { return out_.WriteString(ctx_, v); });
  }
  Error Binary(std::string_view name, int16_t id, std::string_view v) {
    return Field(name, TType::STRING, id, [&] { return out_.WriteBinary(ctx_, v); });
  }
  // A nested record; a null one (nullptr) is written as an empty struct.
  template <class R>
  Error Struct(std::string_view name, int16_t id, const R* v) {
    if (Error err = FieldBegin(name, TType::STRUCT, id)) return err;
    Error err = v ? v->Write(ctx_, out_) : R::WriteNull(ctx_, out_);
    if (err) return thrift::PrependError(std::string(R::kTypeText) + " error writing struct: ", err);
    return FieldEnd(name, id);
  }

 private:
  template <class W>
  Error Field(std::string_view name, TType type, int16_t id, W&& write) {
    if (Error err = FieldBegin(name, type, id)) return err;
    if (Error err = write()) return ValueError(name, id, err);
    return FieldEnd(name, id);
  }
  Error FieldBegin(std::string_view name, TType type, int16_t id);
  Error FieldEnd(std::string_view name, int16_t id);
  Error ValueError(std::string_view name, int16_t id, const Error& err) const;

  const Context& ctx_;
  TProtocol& out_;
  std::string_view T_;
};

// Writes the struct begin, the stop and the struct end: a record that is null.
Error WriteEmptyStruct(const Context& ctx, TProtocol& out, std::string_view T,
                       std::string_view struct_name);

}  // namespace stub::detail
