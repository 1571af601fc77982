// Text form of the business errors.
#include "sys/errors.h"

#include <string>

namespace sys {

thrift::Error kiverror::Error() const {
  std::string text = "code:";
  text += std::to_string(code);
  text += ",info:";
  text += info;
  return thrift::Error(std::move(text));
}

thrift::Error ToError(ERROR err) { return err ? err->Error() : thrift::Error(); }

}  // namespace sys
