// The failure texts of the RPC records' shared read and write steps.
#include "stub/codec.h"

namespace stub::detail {

// Builds the failure prefixes that carry a field id. For example, WithId("x write field begin
// error ", 3, ":") gives "x write field begin error 3:".
std::string WithId(std::string_view text, int64_t id, std::string_view tail) {
  std::string out(text);
  out += std::to_string(id);
  out += tail;
  return out;
}

// Marks the error as INVALID_DATA, with the text "Required field <name> is not set".
Error RequiredFieldMissing(std::string_view field_name) {
  return thrift::NewTProtocolExceptionWithType(
      thrift::INVALID_DATA, Error("Required field " + std::string(field_name) + " is not set"));
}

// Only this step and the field steps put the type text T_ in their prefix; End's two messages
// carry none.
Error StructWriter::Begin(std::string_view struct_name) {
  if (Error err = out_.WriteStructBegin(ctx_, struct_name)) {
    return thrift::PrependError(std::string(T_) + " write struct begin error: ", err);
  }
  return Error();
}

Error StructWriter::End() {
  if (Error err = out_.WriteFieldStop(ctx_)) return thrift::PrependError("write field stop error: ", err);
  if (Error err = out_.WriteStructEnd(ctx_)) return thrift::PrependError("write struct stop error: ", err);
  return Error();
}

// With T_ "*stub.KivIfaceRenameArgs", id 2 and name "newpath", the prefix is
// "*stub.KivIfaceRenameArgs write field begin error 2:newpath: ". There is no space between the
// id's colon and the name.
Error StructWriter::FieldBegin(std::string_view name, TType type, int16_t id) {
  if (Error err = out_.WriteFieldBegin(ctx_, name, type, id)) {
    std::string prefix = WithId(std::string(T_) + " write field begin error ", id, ":");
    prefix.append(name).append(": ");
    return thrift::PrependError(prefix, err);
  }
  return Error();
}

Error StructWriter::FieldEnd(std::string_view name, int16_t id) {
  if (Error err = out_.WriteFieldEnd(ctx_)) {
    std::string prefix = WithId(std::string(T_) + " write field end error ", id, ":");
    prefix.append(name).append(": ");
    return thrift::PrependError(prefix, err);
  }
  return Error();
}

Error StructWriter::ValueError(std::string_view name, int16_t id, const Error& err) const {
  std::string prefix(T_);
  prefix.append(".").append(name);
  return thrift::PrependError(WithId(prefix + " (", id, ") field write error: "), err);
}

// Serves records that have no fields, such as Ping_args, and stands in for a nested record that is
// null.
Error WriteEmptyStruct(const Context& ctx, TProtocol& out, std::string_view T,
                       std::string_view struct_name) {
  StructWriter w(ctx, out, T);
  if (Error err = w.Begin(struct_name)) return err;
  return w.End();
}

}  // namespace stub::detail
