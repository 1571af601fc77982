// The key store's zlib helpers over the codec package.
#include "pelkit/util/zlib.h"

#include <zlib.h>

#include "pelkit/compress/compress.h"

namespace pelkit::util {

thrift::Result<std::string> Zlib(std::string_view in) {
  return compress::ZlibLevel(in, Z_DEFAULT_COMPRESSION);
}

thrift::Result<std::string> UnZlib(std::string_view in, size_t maxOut) {
  return compress::UnZlibPrefix(in, maxOut);
}

}  // namespace pelkit::util
