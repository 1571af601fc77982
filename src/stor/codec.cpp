// Stored-content compression over the library's codecs.
#include "stor/codec.h"

#if __has_include("pelkit/compress/codec.h")
#include "pelkit/compress/codec.h"
#define STOR_HAVE_CODECS 1
#endif

namespace stor {

#ifdef STOR_HAVE_CODECS
bool isCompressed(int32_t type) { return pelkit::compress::IsCompressed(type); }

thrift::Result<std::string> praseCompress(int32_t type, std::string_view data) {
  return pelkit::compress::Compress(type, data);
}

thrift::Result<pelkit::util::SharedBytes> praseUncompress(int32_t type, pelkit::util::SharedBytes stored,
                                                         size_t maxOut) {
  return pelkit::compress::Decompress(type, std::move(stored), maxOut);
}
#else
// Until the codecs are built, every type stores its bytes as they are.
bool isCompressed(int32_t) { return false; }
thrift::Result<std::string> praseCompress(int32_t, std::string_view data) { return {std::string(data), {}}; }
thrift::Result<pelkit::util::SharedBytes> praseUncompress(int32_t, pelkit::util::SharedBytes stored, size_t) {
  return {std::move(stored), {}};
}
#endif

}  // namespace stor
