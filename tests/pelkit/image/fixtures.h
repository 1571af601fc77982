// Test images and helpers of the transcoder tests: images built pixel by pixel,
// one call of the transcoder, outside tools run on its output.
#pragma once

// Before Magick++.h, which would otherwise declare assert's handler inside
// its own namespace.
#include <cassert>

#include <Magick++.h>

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/command.h"
#include "common/tempdir.h"
#include "pelkit/image/image.h"

namespace pelkit::image::imgtest {

// Starts the library with the default limits before any test, with a scratch
// directory for pixel caches past memory as the server has.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_FALSE(Register()) << "security policy";
    scratch_ = std::make_unique<kivtest::TempDir>("imagecache");
    ASSERT_FALSE(UseScratch(scratch_->str()));
  }
  void TearDown() override { scratch_.reset(); }
  const kivtest::TempDir& scratch() const { return *scratch_; }

 private:
  std::unique_ptr<kivtest::TempDir> scratch_;
};
inline Env* const kEnv = static_cast<Env*>(::testing::AddGlobalTestEnvironment(new Env));

// A record with some fields set, the rest as they start:
// With<Options>([](Options& o) { o.rotate = 90; }).
template <class T, class F>
T With(F set) {
  T t;
  set(t);
  return t;
}

// An 8-bit RGBA colour.
struct Rgba {
  int r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Rgba& c) {
  return os << "rgba(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}

// A w x h image whose pixel (x, y) is paint(x, y), with alpha when any pixel
// has some. Test images are built from raw pixels: the security policy refuses
// the library's own generators (such as "xc:").
template <class Paint>
Magick::Image Painted(size_t w, size_t h, Paint paint) {
  std::string rgba;
  bool alpha = false;
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      Rgba c = paint(x, y);
      rgba += {static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b), static_cast<char>(c.a)};
      alpha = alpha || c.a != 255;
    }
  }
  Magick::Image img;
  img.read(w, h, "RGBA", Magick::CharPixel, rgba.data());
  img.matte(alpha);
  return img;
}

// A w x h image of one colour.
inline Magick::Image Solid(size_t w, size_t h, Rgba c = {40, 120, 200, 255}) {
  return Painted(w, h, [c](size_t, size_t) { return c; });
}

// A w x h image of fixed pseudo-random colours: every resampling kernel gives a
// different result on it.
inline Magick::Image Noise(size_t w, size_t h) {
  uint32_t x = 12345;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return static_cast<int>(x >> 24);
  };
  return Painted(w, h, [&](size_t, size_t) { return Rgba{next(), next(), next(), 255}; });
}

inline Rgba GetPixel(const Magick::Image& img, size_t x, size_t y) {
  Magick::ColorRGB c = img.pixelColor(x, y);
  auto q = [](double v) { return static_cast<int>(v * 255 + 0.5); };
  return Rgba{q(c.red()), q(c.green()), q(c.blue()), q(1.0 - c.alpha())};
}

// The image coded by `coder` ("PNG", "JPEG", ...).
inline std::string Bytes(Magick::Image img, const std::string& coder) {
  Magick::Blob blob;
  img.write(&blob, coder);
  return std::string(static_cast<const char*>(blob.data()), blob.length());
}

// The decoded image, its pixels held directly: the library's pixelColor does
// not read palette images reliably.
inline Magick::Image Decoded(std::string_view bytes) {
  Magick::Image img;
  img.read(Magick::Blob(bytes.data(), bytes.size()));
  img.classType(Magick::DirectClass);
  return img;
}

// One transform; `filter` is the transcoder's resampling filter.
inline thrift::Result<util::SharedBytes> Transform(std::string_view in, int64_t w, int64_t h, uint8_t mode,
                                                   const Options* o = nullptr, ResampleFilter filter = kMitchell) {
  Image codec;
  codec.ResizeFilter = filter;
  return codec.Encode(util::SharedBytes::Own(std::string(in)), w, h, mode, o);
}

// The transform answers the very input buffer (no copy), and no error.
inline void ExpectUnchanged(const std::string& in, const Options* o, const std::string& what) {
  util::SharedBytes data = util::SharedBytes::Own(std::string(in));
  thrift::Result<util::SharedBytes> out = Image().Encode(data, 100, 100, 1, o);
  EXPECT_FALSE(out.err) << what << ": " << out.err.Text();
  EXPECT_EQ(out.value.data(), data.data()) << what;
  EXPECT_EQ(out.value.size(), data.size()) << what;
}

// ExpectUnchanged for a thumbnail alone and for one also converted to PNG.
inline void ExpectUnchangedEitherWay(const std::string& in, const std::string& what) {
  Options toPng;
  toPng.format = "png";
  ExpectUnchanged(in, nullptr, what);
  ExpectUnchanged(in, &toPng, what);
}

// What an outside tool prints for `bytes` saved as a file: `cmd` gets the
// file's path after it.
inline std::string Tool(const kivtest::TempDir& dir, const std::string& cmd, std::string_view bytes) {
  const std::string path = dir / "out.img";
  kivtest::WriteFile(path, bytes);
  kivtest::CommandResult r = kivtest::Capture(cmd + " " + path + " 2>&1");
  EXPECT_EQ(r.status, 0) << cmd << ": " << r.out;
  return r.out;
}

// "<type> <width> <height>" as identify sees the image.
inline std::string Identify(const kivtest::TempDir& dir, std::string_view bytes) {
  return Tool(dir, "identify -format '%m %w %h'", bytes);
}

// The CPU time the calling thread has used, in seconds.
inline double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace pelkit::image::imgtest
