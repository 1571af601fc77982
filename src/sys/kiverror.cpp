// The RPC error record of an error-table value.
#include "stub/iface_records.h"
#include "sys/errors.h"

namespace sys {

stub::KivError kiverror::KivError() const {
  stub::KivError out;
  out.code = code;
  out.info = std::string(info);
  return out;
}

}  // namespace sys
