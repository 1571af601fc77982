// Checksums and digests against published check values.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pelkit/util/crc.h"
#include "pelkit/util/digest.h"
#include "pelkit/util/hash.h"

namespace pelkit::util {
namespace {

// Each byte becomes two lowercase hex digits, high nibble first.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// "123456789" is the usual CRC check string; an empty input gives 0 for every width.
TEST(Crc, CatalogueCheckValues) {
  const std::string check = "123456789";
  EXPECT_EQ(CRC64(check), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(CRC32(check), 0xCBF43926u);
  EXPECT_EQ(CRC8(check), 0xF4);
  EXPECT_EQ(CRC64(""), 0u);
  EXPECT_EQ(CRC32(""), 0u);
  EXPECT_EQ(CRC8(""), 0);
}

TEST(Crc, ContinuesAcrossPieces) {
  std::string data(10000, '\0');
  // The multiply and add, cut down to char, give a 10,000-byte buffer of mixed byte values.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  const std::string_view all(data);
  // The second argument carries the CRC of the bytes before, so splitting at 3000 (or 17) gives
  // the same result as one pass.
  EXPECT_EQ(CRC64(all.substr(3000), CRC64(all.substr(0, 3000))), CRC64(all));
  EXPECT_EQ(CRC32(all.substr(17), CRC32(all.substr(0, 17))), CRC32(all));
}

TEST(Crc, Crc8MatchesBitwiseDefinition) {
  // Works bit by bit, most significant bit first: initial 0, polynomial 0x07, no reflection and no
  // final xor.
  auto bitwise = [](std::string_view s) {
    uint8_t crc = 0;
    for (unsigned char b : s) {
      crc ^= b;
      for (int i = 0; i < 8; ++i) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) : (crc << 1);
    }
    return crc;
  };
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Prefixes of lengths 0, 37, 74, up to 222 of the 0..255 byte run are compared.
  for (size_t n = 0; n <= all.size(); n += 37) EXPECT_EQ(CRC8(all.substr(0, n)), bitwise(all.substr(0, n)));
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(Hex(MD5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hex(MD5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Hex(MD5("message digest")), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(Hex(SHA1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(SHA256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Md5Str gives 32 uppercase hex digits, even for input that is not valid UTF-8.
TEST(Digest, Md5StrIsUpperCaseHex) {
  EXPECT_EQ(Md5Str(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(Md5Str("admin"), "21232F297A57A5A743894A0E4A801FC3");
  for (const char* text : {"a", "\xff\xfe", "pass word"}) {
    const std::string s = Md5Str(text);
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos) << s;
  }
}

// Each thread hashes inputs of changing length between its Md5Str calls and writes only to its own
// bad[t], so any shared hashing state would show up as a mismatch.
TEST(Digest, ThreadsDoNotShareState) {
  const std::string want = Md5Str("shared input");
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (Md5Str("shared input") != want) ++bad[t];
        MD5(std::string(static_cast<size_t>(i), 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

// The seed is nonzero and stays the same across calls. Equal text hashes equally however it was
// built, and "" differs from a single '\0', so the length is part of the hash.
TEST(Hash, KeyedAndStableWithinTheProcess) {
  EXPECT_NE(HashSeed(), 0u);
  EXPECT_EQ(HashSeed(), HashSeed());
  EXPECT_EQ(Hash64("route/a"), Hash64(std::string("route/") + "a"));
  EXPECT_NE(Hash64("route/a"), Hash64("route/b"));
  EXPECT_NE(Hash64(""), Hash64(std::string(1, '\0')));
}

}  // namespace
}  // namespace pelkit::util
