// Fingerprints of contents and paths, chosen by sys::FileHash: 0 (and any value
// other than 1 to 3) CRC-64/XZ as 8 big-endian bytes, 1 MD5, 2 SHA-1, 3 SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace stor {

size_t FingerprintLen(int64_t fileHash);
std::string Fingerprint(int64_t fileHash, std::string_view bytes);

}  // namespace stor
