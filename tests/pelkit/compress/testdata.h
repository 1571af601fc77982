// Inputs shared by the codec tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace pelkit::compress::testing {

// Text-like bytes that compress well.
inline std::string Compressible(size_t n) {
  static const char* words[] = {"storage ", "small ", "file ", "record ", "path ", "\n", "0123 "};
  std::mt19937 rng(11);
  std::string s;
  while (s.size() < n) s += words[rng() % 7];
  s.resize(n);
  return s;
}

// Bytes that do not compress.
inline std::string Random(size_t n) {
  std::mt19937_64 rng(5);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace pelkit::compress::testing
