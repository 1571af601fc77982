// The field loop every record reader shares, with the error prefixes that name
// the record and the field. Prefix texts are built only on failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/thrift/context.h"
#include "tavrin/thrift/error.h"
#include "tavrin/thrift/protocol.h"

namespace thrift {

// Reads a struct whose type text is `T`: `field(type, id, handled)` is called for
// every field and either fails, reads the value and sets `handled`, or leaves
// `handled` false to have the value skipped. Returns the first failure.
template <class F>
Error ReadStruct(const Context& ctx, TProtocol& in, std::string_view T, F&& field) {
  if (Error err = in.ReadStructBegin(ctx)) return PrependError(std::string(T).append(" read error: "), err);
  for (;;) {
    TType type = TType::STOP;
    int16_t id = 0;
    if (Error err = in.ReadFieldBegin(ctx, type, id)) {
      return PrependError(std::string(T).append(" field ").append(std::to_string(id)).append(" read error: "), err);
    }
    if (type == TType::STOP) break;
    bool handled = false;
    if (Error err = field(type, id, handled)) return err;
    if (!handled) {
      if (Error err = in.Skip(ctx, type)) return err;
    }
    if (Error err = in.ReadFieldEnd(ctx)) return err;
  }
  if (Error err = in.ReadStructEnd(ctx)) return PrependError(std::string(T).append(" read struct end error: "), err);
  return Error();
}

// A failed read of field `id`'s value.
inline Error FieldValueError(int16_t id, const Error& err) {
  return PrependError(std::string("error reading field ").append(std::to_string(id)).append(": "), err);
}

}  // namespace thrift
