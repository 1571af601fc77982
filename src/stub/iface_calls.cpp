// Reading and writing the argument and result records of "KivIface".
#include "stub/iface_calls.h"

#include "stub/codec.h"

namespace stub {

using detail::FieldValueError;
using detail::ReadNested;
using detail::ReadStruct;
using detail::StructWriter;
using thrift::Context;
using thrift::Error;
using thrift::TProtocol;
using thrift::TType;

namespace {

// Reads an argument record whose field 1 is a nested record.
template <class R>
Error ReadRecordArg(const Context& ctx, TProtocol& in, std::string_view T, std::optional<R>& field) {
  // Only field 1 of struct type is taken; any other id or type leaves handled false and is left to
  // ReadStruct. The record is read into a local and moved in only on success, so a failed read
  // leaves `field` as it was. A repeated field 1 replaces the earlier record.
  return ReadStruct(ctx, in, T, [&](TType type, int16_t id, bool& handled) -> Error {
    if (id != 1 || type != TType::STRUCT) return Error();
    handled = true;
    R nested;
    if (Error err = ReadNested(ctx, in, nested)) return err;
    field = std::move(nested);
    return Error();
  });
}

// Writes an argument record whose field 1 is a nested record (an absent one as
// an empty struct).
template <class R>
Error WriteRecordArg(const Context& ctx, TProtocol& out, std::string_view T, std::string_view struct_name,
                     std::string_view field_name, const std::optional<R>& field) {
  // An absent record is passed as a typed null, so Struct calls R::WriteNull and writes an empty
  // struct. Read on the other side then finds field 1 and holds a present but empty record, not an
  // absent one.
  StructWriter w(ctx, out, T);
  if (Error err = w.Begin(struct_name)) return err;
  if (Error err = w.Struct(field_name, 1, field ? &*field : static_cast<const R*>(nullptr))) return err;
  return w.End();
}

// Reads string fields: field `id` goes to `*fields[id - 1]`.
template <size_t N>
Error ReadStringArgs(const Context& ctx, TProtocol& in, std::string_view T,
                     std::string* const (&fields)[N]) {
  // Field id maps to array slot id - 1; for Rename, id 1 goes to path and id 2 to newpath. The
  // check keeps id 0, negative ids and ids above N out of the array. A non-string field with a
  // valid id is left to ReadStruct.
  return ReadStruct(ctx, in, T, [&](TType type, int16_t id, bool& handled) -> Error {
    if (type != TType::STRING || id < 1 || id > static_cast<int16_t>(N)) return Error();
    handled = true;
    if (Error err = in.ReadString(ctx, *fields[id - 1])) return FieldValueError(id, err);
    return Error();
  });
}

}  // namespace

Error KivIfaceAppendArgs::Read(const Context& ctx, TProtocol& in) {
  return ReadRecordArg(ctx, in, kTypeText, file);
}

Error KivIfaceAppendArgs::Write(const Context& ctx, TProtocol& out) const {
  return WriteRecordArg(ctx, out, kTypeText, "Append_args", "file", file);
}

Error KivIfaceAuthArgs::Read(const Context& ctx, TProtocol& in) {
  return ReadRecordArg(ctx, in, kTypeText, wa);
}

Error KivIfaceAuthArgs::Write(const Context& ctx, TProtocol& out) const {
  return WriteRecordArg(ctx, out, kTypeText, "Auth_args", "wa", wa);
}

namespace detail {

// Delete and Get share this code; Names gives each its type text and struct name.
template <class Names>
Error PathArgs<Names>::Read(const Context& ctx, TProtocol& in) {
  std::string* const fields[] = {&path};
  return ReadStringArgs(ctx, in, kTypeText, fields);
}

template <class Names>
Error PathArgs<Names>::Write(const Context& ctx, TProtocol& out) const {
  StructWriter w(ctx, out, kTypeText);
  if (Error err = w.Begin(Names::kStructName)) return err;
  if (Error err = w.String("path", 1, path)) return err;
  return w.End();
}

// Only field 0 of struct type is taken as success. The record is moved in only after a full read.
template <class R, class Names>
Error RecordResult<R, Names>::Read(const Context& ctx, TProtocol& in) {
  return ReadStruct(ctx, in, kTypeText, [&](TType type, int16_t id, bool& handled) -> Error {
    if (id != 0 || type != TType::STRUCT) return Error();
    handled = true;
    R nested;
    if (Error err = ReadNested(ctx, in, nested)) return err;
    success = std::move(nested);
    return Error();
  });
}

// Unlike the record arguments, an absent success writes no field 0 at all, so Read leaves success
// absent again.
template <class R, class Names>
Error RecordResult<R, Names>::Write(const Context& ctx, TProtocol& out) const {
  StructWriter w(ctx, out, kTypeText);
  if (Error err = w.Begin(Names::kStructName)) return err;
  if (success) {
    if (Error err = w.Struct("success", 0, &*success)) return err;
  }
  return w.End();
}

}  // namespace detail

// Emits the template members in this file, matching the extern declarations in the header.
template class detail::PathArgs<detail::DeleteArgsNames>;
template class detail::PathArgs<detail::GetArgsNames>;
template class detail::RecordResult<KivAck, detail::AppendResultNames>;
template class detail::RecordResult<KivAck, detail::DeleteResultNames>;
template class detail::RecordResult<KivAck, detail::RenameResultNames>;
template class detail::RecordResult<KivAck, detail::AuthResultNames>;
template class detail::RecordResult<KivData, detail::GetResultNames>;

// The order of the array fixes the field ids: path is 1 and newpath is 2.
Error KivIfaceRenameArgs::Read(const Context& ctx, TProtocol& in) {
  std::string* const fields[] = {&path, &newpath};
  return ReadStringArgs(ctx, in, kTypeText, fields);
}

Error KivIfaceRenameArgs::Write(const Context& ctx, TProtocol& out) const {
  StructWriter w(ctx, out, kTypeText);
  if (Error err = w.Begin("Rename_args")) return err;
  if (Error err = w.String("path", 1, path)) return err;
  if (Error err = w.String("newpath", 2, newpath)) return err;
  return w.End();
}

// The lambda takes no field, so every field the caller sends is left to ReadStruct.
Error KivIfacePingArgs::Read(const Context& ctx, TProtocol& in) {
  return ReadStruct(ctx, in, kTypeText, [](TType, int16_t, bool&) { return Error(); });
}

Error KivIfacePingArgs::Write(const Context& ctx, TProtocol& out) const {
  return detail::WriteEmptyStruct(ctx, out, kTypeText, "Ping_args");
}

// The byte is read into a local, so success is set only after a read that succeeded.
Error KivIfacePingResult::Read(const Context& ctx, TProtocol& in) {
  return ReadStruct(ctx, in, kTypeText, [&](TType type, int16_t id, bool& handled) -> Error {
    if (id != 0 || type != TType::BYTE) return Error();
    handled = true;
    int8_t v = 0;
    if (Error err = in.ReadByte(ctx, v)) return FieldValueError(0, err);
    success = v;
    return Error();
  });
}

// A success of 0 is still written, because only an empty optional leaves out field 0.
Error KivIfacePingResult::Write(const Context& ctx, TProtocol& out) const {
  StructWriter w(ctx, out, kTypeText);
  if (Error err = w.Begin("Ping_result")) return err;
  if (success) {
    if (Error err = w.Byte("success", 0, *success)) return err;
  }
  return w.End();
}

}  // namespace stub
