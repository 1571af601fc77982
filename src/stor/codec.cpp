// Stored-content compression over the library's codecs.
#include "stor/codec.h"

#include "pelkit/compress/codec.h"

namespace stor {

bool isCompressed(int32_t type) { return pelkit::compress::IsCompressed(type); }

thrift::Result<std::string> praseCompress(int32_t type, std::string_view data) {
  return pelkit::compress::Compress(type, data);
}

thrift::Result<pelkit::util::SharedBytes> praseUncompress(int32_t type, pelkit::util::SharedBytes stored,
                                                         size_t maxOut) {
  return pelkit::compress::Decompress(type, std::move(stored), maxOut);
}

}  // namespace stor
