// Cryptographic digests (OpenSSL): MD5 for passwords and fingerprints, SHA-1 and
// SHA-256 as alternative content fingerprints.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelkit::util {

using Md5Digest = std::array<uint8_t, 16>;
using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;

Md5Digest MD5(std::string_view data);
Sha1Digest SHA1(std::string_view data);
Sha256Digest SHA256(std::string_view data);

// The MD5 of `text` as 32 upper-case hexadecimal characters: the stored form of
// administrator passwords.
std::string Md5Str(std::string_view text);

}  // namespace pelkit::util
