// Stored-content compression over the library's codecs.
#include "stor/codec.h"

#include "pelkit/compress/codec.h"

namespace stor {

bool isCompressed(int32_t type) { return pelkit::compress::IsCompressed(type); }

// Any failure of the library's compressor is reported as an IOError labelled "compress".
Result<std::string> praseCompress(int32_t type, std::string_view data) {
  auto r = pelkit::compress::Compress(type, data);
  if (r.err) return {{}, Status::IOError("compress", r.err)};
  return {std::move(r.value), {}};
}

Result<pelkit::util::SharedBytes> praseUncompress(int32_t type, pelkit::util::SharedBytes stored, size_t maxOut) {
  // The stored view is moved into the library, which for a raw type answers it back unchanged.
  auto r = pelkit::compress::Decompress(type, std::move(stored), maxOut);
  // Any failure here, such as output past maxOut, counts as damage to the stored form.
  if (r.err) return {{}, Status::Corruption("the stored form does not decode: " + r.err.Text())};
  return {std::move(r.value), {}};
}

}  // namespace stor
