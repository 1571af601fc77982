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

#include "crafted.h"
#include "fixtures.h"
#include "pelkit/image/runtime.h"
#include "pelkit/image/steps.h"

namespace pelkit::image {
namespace {

using namespace std::string_literals;
using imgtest::Bytes;
using imgtest::With;

using crafted::LyingPng;

using imgtest::ExpectUnchanged;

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
  for (const auto& c : cases) imgtest::ExpectUnchangedEitherWay(c.data, c.what);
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

TEST(Hostile, WideImagesAreTransformedByTheirPixelCount) {
  // A panorama longer than any side a query may ask for is an ordinary image
  // of 1.2 million pixels; its thumbnail is made.
  const std::string panorama = Bytes(imgtest::Solid(12000, 100), "PNG");
  Magick::Image thumb = imgtest::Decoded(imgtest::Transform(panorama, 400, 400, 0).value.view());
  EXPECT_EQ(thumb.columns(), 400u);
  EXPECT_EQ(thumb.rows(), 3u);
  // Scaling a wide image to cover a box makes a side longer than the box's.
  const std::string wide = Bytes(imgtest::Solid(1200, 8), "PNG");
  Options cover;
  cover.scaleU = {12000, 1};
  Magick::Image covered = imgtest::Decoded(imgtest::Transform(wide, 0, 0, 0, &cover).value.view());
  EXPECT_EQ(covered.columns(), 12000u);
  EXPECT_EQ(covered.rows(), 80u);
}

class Limited : public ::testing::Test {
 protected:
  void TearDown() override { SetLimits(Limits{}); }
};

TEST_F(Limited, SourcesPastThePixelLimitAreNotDecoded) {
  // The inputs are made first: the library's limits apply to the test's own images too.
  const std::string many = Bytes(imgtest::Solid(40, 40), "JPEG"), longer = Bytes(imgtest::Solid(1001, 1), "PNG"),
                    atLimit = Bytes(imgtest::Solid(1000, 1), "PNG");
  SetLimits(With<Limits>([](Limits& o) { o.maxPixel = 1000; }));
  ExpectUnchanged(many, nullptr, "1600 pixels");
  ExpectUnchanged(longer, nullptr, "1001 pixels in one row");
  Options o;
  o.format = "jpeg";
  thrift::Result<util::SharedBytes> ok = imgtest::Transform(atLimit, 0, 0, 0, &o);
  EXPECT_EQ(imageType(ok.value.view()), "jpeg") << "1000 pixels in one row are transformed";
}

TEST_F(Limited, NoImageInATransformPassesThePixelLimit) {
  const std::string thin = Bytes(imgtest::Solid(1, 100), "PNG"), square = Bytes(imgtest::Solid(100, 100), "PNG");
  Magick::Image tall = imgtest::Solid(10, 1000);
  SetLimits(With<Limits>([](Limits& o) {
    o.maxPixel = 10000;
    o.memoryBytes = 2 << 20;
  }));
  // Worked out from the header: a 1 x 100 image covering 10000 x 10000 would be
  // 10000 x 1000000, a 100 x 100 one turned by 45 degrees needs a 142 x 142
  // canvas. Neither is decoded; the input comes back.
  Options cover;
  cover.scaleU = {10000, 10000};
  ExpectUnchanged(thin, &cover, "a cover scale past the limit");
  Options turn;
  turn.rotate = 45;
  ExpectUnchanged(square, &turn, "a rotation whose canvas passes the limit");
  turn.rotate = 90;
  thrift::Result<util::SharedBytes> quarter = imgtest::Transform(square, 0, 0, 0, &turn);
  EXPECT_NE(quarter.value.view(), square) << "a quarter turn keeps 10000 pixels";
  // The library's own limits stop what no plan sees once it passes the pixel
  // memory and the mapped files (the library keeps an image past its pixel
  // limit out of memory, not out of its files): turning 10 x 1000 into 1000 x
  // 10 passes through a 1000 x 1000 image of 8 MB, past 2 MiB and 2 MiB more.
  EXPECT_THROW(tall.resize(Magick::Geometry("1000x10!")), Magick::Exception);
}

TEST_F(Limited, AGifWithoutMemoryForItsPaletteIsNotWritten) {
  // The palette copy of a 1000 x 1000 image (10 MB) does not fit beside the
  // image (8 MB) in 12 MiB. Without the palette the GIF coder would read its
  // indexes through a null pointer; the conversion fails instead. Plain and
  // transparent images take the two palette types.
  for (const bool alpha : {false, true}) {
    Magick::Image image = imgtest::Painted(1000, 1000, [alpha](size_t x, size_t y) {
      return imgtest::Rgba{static_cast<int>(x % 256), static_cast<int>(y % 256), static_cast<int>((x * y) % 256),
                           alpha && (x + y) % 3 == 0 ? 0 : 255};
    });
    SetLimits(With<Limits>([](Limits& o) { o.memoryBytes = 12 << 20; }));
    Magick::ResourceLimits::map(0);  // no mapped files to fall back on
    Magick::ResourceLimits::disk(0);
    thrift::Result<std::string> gif = convertImageFormat(image, "gif");
    EXPECT_TRUE(gif.err) << "alpha " << alpha;
    SetLimits(Limits{});
    gif = convertImageFormat(image, "gif");
    EXPECT_FALSE(gif.err) << "alpha " << alpha << ": with the memory it is written";
    EXPECT_EQ(imageType(gif.value), "gif");
  }
}

TEST_F(Limited, AtMostMaxConcurrentTransformsRunAtOnceInEachLane) {
  SetLimits(With<Limits>([](Limits& o) { o.maxConcurrent = 2; }));
  std::atomic<int> running[2] = {0, 0}, most[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, large = i % 2] {
      runtime::Admission admitted(Footprint{1, 1, large ? 2 * runtime::kSmallWork : 1});
      ASSERT_TRUE(admitted);
      ASSERT_EQ(admitted.small(), !large);
      int now = ++running[large];
      int seen = most[large].load();
      while (now > seen && !most[large].compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // overlap, not a timing check
      --running[large];
    });
  }
  for (std::thread& t : threads) t.join();
  for (int lane : {0, 1}) {
    EXPECT_LE(most[lane].load(), 2) << lane;
    EXPECT_GE(most[lane].load(), 1) << lane;
  }
}

TEST_F(Limited, ABurstOfLargeImagesQueuesForMemory) {
  // Each 1000 x 1000 image needs 8 to 10 MB of pixels; two at once would pass
  // a 12 MiB limit, so without the memory shares most of eight started
  // together would come back unchanged. They wait for each other instead.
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
