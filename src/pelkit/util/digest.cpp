// Digests through OpenSSL's EVP interface, with the algorithms fetched once per
// process and one reusable digest context per thread.
#include "pelkit/util/digest.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

namespace pelkit::util {

namespace {

// Fetched once; kept for the life of the process.
const EVP_MD* Fetch(const char* name, const EVP_MD* fallback) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : fallback;
}

[[noreturn]] void DigestFailed(const char* name) {
  // Only an exhausted allocator or a provider without the algorithm gets here;
  // returning a wrong digest would silently corrupt fingerprints.
  std::fprintf(stderr, "fatal: %s digest unavailable\n", name);
  std::abort();
}

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, const char* name, std::string_view data) {
  struct Ctx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(p); }
  };
  thread_local Ctx ctx;
  std::array<uint8_t, N> out;
  unsigned int len = 0;
  if (ctx.p == nullptr || EVP_DigestInit_ex2(ctx.p, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.p, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.p, out.data(), &len) != 1 || len != N) {
    DigestFailed(name);
  }
  return out;
}

}  // namespace

Md5Digest MD5(std::string_view data) {
  static const EVP_MD* md = Fetch("MD5", EVP_md5());
  return Digest<16>(md, "MD5", data);
}

Sha1Digest SHA1(std::string_view data) {
  static const EVP_MD* md = Fetch("SHA1", EVP_sha1());
  return Digest<20>(md, "SHA-1", data);
}

Sha256Digest SHA256(std::string_view data) {
  static const EVP_MD* md = Fetch("SHA256", EVP_sha256());
  return Digest<32>(md, "SHA-256", data);
}

std::string Md5Str(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const Md5Digest d = MD5(text);
  std::string out(32, '\0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0x0F];
  }
  return out;
}

}  // namespace pelkit::util
