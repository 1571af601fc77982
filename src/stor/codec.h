// Stored-content compression by type: 1 Snappy, 2 Zstandard, 3 to 11 zlib at
// level type - 2; any other type stores the bytes as they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pelkit/util/shared_bytes.h"
#include "stor/status.h"

namespace stor {

bool isCompressed(int32_t type);
// The stored form of `data` under a compressing type.
Result<std::string> praseCompress(int32_t type, std::string_view data);
// The content of a stored form: the stored view itself for a raw type, else the
// decoded bytes, decompressed once into their own buffer; kCorruption when the
// stored form does not decode (or decodes to more than `maxOut` bytes).
Result<pelkit::util::SharedBytes> praseUncompress(int32_t type, pelkit::util::SharedBytes stored, size_t maxOut);

}  // namespace stor
