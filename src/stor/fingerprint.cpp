// Content and path fingerprints.
#include "stor/fingerprint.h"

#include "pelkit/util/bytes.h"
#include "pelkit/util/crc.h"
#include "pelkit/util/digest.h"

namespace stor {

// The length of what Fingerprint returns for the same fileHash: the digest sizes for 1 to 3, and 8
// for the CRC that every other value falls back to.
size_t FingerprintLen(int64_t fileHash) {
  switch (fileHash) {
    case 1: return 16;
    case 2: return 20;
    case 3: return 32;
    default: return 8;
  }
}

std::string Fingerprint(int64_t fileHash, std::string_view bytes) {
  auto text = [](const auto& digest) { return std::string(digest.begin(), digest.end()); };
  switch (fileHash) {
    case 1: return text(pelkit::util::MD5(bytes));
    case 2: return text(pelkit::util::SHA1(bytes));
    case 3: return text(pelkit::util::SHA256(bytes));
    // The CRC is cast to int64_t only to pass through Int64ToBytes, which gives the 8 bytes
    // counted above.
    default: return pelkit::util::Int64ToBytes(static_cast<int64_t>(pelkit::util::CRC64(bytes)));
  }
}

}  // namespace stor
