// The application exception's struct codec.
#include "tavrin/thrift/processor.h"

namespace thrift {

// Falls back to the type's default text only when message_ is empty, so an exception built from a
// type alone still gets a text when written.
std::string TApplicationException::Text() const {
  return message_.empty() ? std::string(ApplicationExceptionDefaultText(type_)) : message_;
}

Error TApplicationException::Write(const Context& ctx, TProtocol& out) const {
  if (Error err = out.WriteStructBegin(ctx, "TApplicationException")) return err;
  const std::string text = Text();
  // Field 1 is left out only when both the message and the type's default text are empty; a reader
  // then sees type alone.
  if (!text.empty()) {
    if (Error err = out.WriteFieldBegin(ctx, "message", TType::STRING, 1)) return err;
    if (Error err = out.WriteString(ctx, text)) return err;
    if (Error err = out.WriteFieldEnd(ctx)) return err;
  }
  if (Error err = out.WriteFieldBegin(ctx, "type", TType::I32, 2)) return err;
  if (Error err = out.WriteI32(ctx, type_)) return err;
  if (Error err = out.WriteFieldEnd(ctx)) return err;
  if (Error err = out.WriteFieldStop(ctx)) return err;
  return out.WriteStructEnd(ctx);
}

Error TApplicationException::Read(const Context& ctx, TProtocol& in) {
  if (Error err = in.ReadStructBegin(ctx)) return err;
  std::string message;
  int32_t type = 0;
  // Fields are read until STOP. Any other id, or id 1 or 2 carrying an unexpected type, is skipped
  // at the default depth, so extra fields do not fail the read.
  for (;;) {
    TType field_type;
    int16_t id;
    if (Error err = in.ReadFieldBegin(ctx, field_type, id)) return err;
    if (field_type == TType::STOP) break;
    Error err;
    if (id == 1 && field_type == TType::STRING) {
      err = in.ReadString(ctx, message);
    } else if (id == 2 && field_type == TType::I32) {
      err = in.ReadI32(ctx, type);
    } else {
      err = SkipDefaultDepth(ctx, in, field_type);
    }
    if (err) return err;
    if (Error e = in.ReadFieldEnd(ctx)) return e;
  }
  if (Error err = in.ReadStructEnd(ctx)) return err;
  // A struct without field 2 yields type 0, and one without field 1 an empty message; neither
  // keeps the previous value.
  message_ = std::move(message);
  type_ = type;
  return Error();
}

}  // namespace thrift
