// Input from anyone who can upload: damaged, lying or foreign data comes back
// unchanged, only the six coders may run, the size limits hold before and
// during a transform, and transforms wait for a free slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <list>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "pelkit/image/runtime.h"

namespace pelkit::image {
namespace {

using namespace std::string_literals;
using imgtest::Bytes;
using imgtest::With;

uint32_t Crc32(std::string_view s) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

std::string BE32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Chunk(const std::string& type, const std::string& body) {
  return BE32(static_cast<uint32_t>(body.size())) + type + body + BE32(Crc32(type + body));
}

// A well-formed PNG whose header claims w x h RGB pixels, with almost no data.
std::string LyingPng(uint32_t w, uint32_t h) {
  return "\x89PNG\r\n\x1a\n"s + Chunk("IHDR", BE32(w) + BE32(h) + "\x08\x02\x00\x00\x00"s) +
         Chunk("IDAT", "\x78\x9c\x63\x00\x00\x00\x01\x00\x01"s) + Chunk("IEND", "");
}

// The transform answers the very input buffer, and no error.
void ExpectUnchanged(const std::string& in, const Options* o, const std::string& what) {
  util::SharedBytes data = util::SharedBytes::Own(std::string(in));
  Image codec;
  thrift::Result<util::SharedBytes> out = codec.Encode(data, 100, 100, 1, o);
  EXPECT_FALSE(out.err) << what << ": " << out.err.Text();
  EXPECT_EQ(out.value.data(), data.data()) << what;
  EXPECT_EQ(out.value.size(), data.size()) << what;
}

TEST(Hostile, DamagedOrForeignInputComesBackUnchanged) {
  const std::string jpeg = Bytes(imgtest::Noise(640, 480), "JPEG");
  const std::string png = Bytes(imgtest::Noise(64, 48), "PNG");
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect/></svg>)";
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2)},
      {"truncated PNG", png.substr(0, png.size() / 2)},
      {"PNG header claiming 100000 x 100000", LyingPng(100000, 100000)},
      {"PNG header claiming 4 x 2^31", LyingPng(4, 0x80000000u)},
      {"SVG", svg},
      {"text renamed .png", "this is not an image at all\n"},
      {"SVG behind a BMP signature", "BM" + svg},
      {"SVG behind a JPEG signature", "\xff\xd8" + svg},
      {"a RIFF file that is not WebP", "RIFF\x24\0\0\0WAVEfmt "s + std::string(32, '\0')},
      {"GIF header only", "GIF89a\x10\0\x10\0"s},
      {"TIFF header only", "II*\0\x08\0\0\0"s},
      {"a type without an encoder here", "8BPS\0\1\0\0\0\0\0\0"s},
      {"shorter than a signature", "\x89PNG"s},
      {"empty", ""},
  };
  Options toPng;
  toPng.format = "png";
  for (const auto& c : cases) {
    ExpectUnchanged(c.data, nullptr, c.what);
    ExpectUnchanged(c.data, &toPng, c.what);
  }
}

TEST(Hostile, OnlyTheSixCodersMayRun) {
  // Asked directly, the library refuses every other coder: the policy holds
  // even where code would name one.
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>)";
  for (const char* coder : {"SVG", "MVG", "MSL", "TXT", "PS", "PDF", "URL", "EPHEMERAL", "XC", "LABEL"}) {
    Magick::Image img;
    img.quiet(true);
    EXPECT_THROW(img.read(Magick::Blob(svg.data(), svg.size()), Magick::Geometry(), coder), Magick::Exception) << coder;
  }
}

TEST(Hostile, OnlyTheFirstFrameIsDecoded) {
  std::list<Magick::Image> frames;
  for (imgtest::Rgba c : {imgtest::Rgba{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}}) {
    frames.push_back(imgtest::Solid(8, 8, c));
    frames.back().magick("GIF");
  }
  Magick::Blob blob;
  Magick::writeImages(frames.begin(), frames.end(), &blob);
  Options o;
  o.format = "png";
  thrift::Result<util::SharedBytes> out =
      imgtest::Transform(std::string(static_cast<const char*>(blob.data()), blob.length()), 0, 0, 0, &o);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(imgtest::GetPixel(imgtest::Decoded(out.value.view()), 4, 4), (imgtest::Rgba{255, 0, 0, 255}));
}

class Limited : public ::testing::Test {
 protected:
  void TearDown() override { SetLimits(Limits{}); }
};

TEST_F(Limited, SourcesPastTheLimitsAreNotDecoded) {
  // The inputs are made first: the library's limits apply to the test's own images too.
  const std::string wide = Bytes(imgtest::Solid(101, 5), "PNG"), many = Bytes(imgtest::Solid(40, 40), "JPEG"),
                    atLimits = Bytes(imgtest::Solid(100, 10), "JPEG");
  SetLimits(With<Limits>([](Limits& o) {
    o.maxPixel = 1000;
    o.maxSide = 100;
  }));
  ExpectUnchanged(wide, nullptr, "a side past maxside");
  ExpectUnchanged(many, nullptr, "pixels past maxpixel");
  Options o;
  o.format = "png";
  thrift::Result<util::SharedBytes> ok = imgtest::Transform(atLimits, 0, 0, 0, &o);
  EXPECT_EQ(imageType(ok.value.view()), "png") << "at the limits it is transformed";
}

TEST_F(Limited, ResultsPastTheLimitsFailTheTransform) {
  // A 1 x 100 image covering 10000 x 10000 would be 10000 x 1000000: the size
  // check refuses it before any pixel is made, and the input comes back with
  // the error.
  const std::string in = Bytes(imgtest::Solid(1, 100), "PNG");
  util::SharedBytes data = util::SharedBytes::Own(std::string(in));
  Options o;
  o.scaleU = {10000, 10000};
  thrift::Result<util::SharedBytes> out = Image().Encode(data, 0, 0, 0, &o);
  EXPECT_TRUE(out.err);
  EXPECT_NE(out.err.Text().find("10000x1000000"), std::string::npos) << out.err.Text();
  EXPECT_EQ(out.value.data(), data.data());
  // The library's own limits stop what the size check does not see: a rotation
  // whose canvas passes maxside.
  const std::string square = Bytes(imgtest::Solid(100, 100), "PNG");
  SetLimits(With<Limits>([](Limits& o) { o.maxSide = 120; }));
  Options turn;
  turn.rotate = 45;
  out = Image().Encode(util::SharedBytes::Own(std::string(square)), 0, 0, 0, &turn);
  EXPECT_TRUE(out.err);
}

TEST_F(Limited, AtMostMaxConcurrentTransformsRunAtOnce) {
  SetLimits(With<Limits>([](Limits& o) { o.maxConcurrent = 2; }));
  std::atomic<int> running{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      runtime::Slot slot;
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // overlap, not a timing check
      --running;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
}

TEST_F(Limited, ABurstOfLargeImagesQueuesForMemory) {
  // Each 1000 x 1000 image needs 8 MB of pixels; two at once would pass a
  // 12 MiB limit, so without the memory shares most of eight started together
  // would come back unchanged. They wait for each other instead.
  const std::string in = Bytes(imgtest::Noise(1000, 1000), "PNG");
  SetLimits(With<Limits>([](Limits& o) { o.memoryBytes = 12 << 20; }));
  std::atomic<int> unchanged{0};
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (imgtest::Transform(in, 50, 0, 1).value.size() == in.size()) ++unchanged;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unchanged.load(), 0);
}

TEST_F(Limited, ConcurrentTransformsGiveTheSerialResult) {
  SetLimits(With<Limits>([](Limits& o) { o.maxConcurrent = 3; }));
  const std::string in = Bytes(imgtest::Noise(160, 120), "JPEG");
  Options o;
  o.gray = true;
  o.rotate = 30;
  const std::string want = imgtest::Transform(in, 50, 0, 1, &o).value.ToString();
  ASSERT_EQ(imageType(want), "jpeg");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 3; ++k) {
        if (imgtest::Transform(in, 50, 0, 1, &o).value.view() != want) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace pelkit::image
