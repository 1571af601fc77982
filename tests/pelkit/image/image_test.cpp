// The transcoder's pipeline on real images: sizes of the modes, crops and
// scales, named and source formats, each output read back by an outside tool.
#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"

namespace pelkit::image {
namespace {

using imgtest::Bytes;
using imgtest::Identify;
using imgtest::Solid;
using imgtest::Tool;
using imgtest::Transform;

// One row of the size table: a solid sw x sh source encoded by coder, the request w, h and mode, a
// setter for the Options, and the expected "type width height" read back by identify.
struct SizeCase {
  const char* what;
  size_t sw, sh;
  const char* coder;
  int64_t w, h;
  uint8_t mode;
  // A plain function pointer, so only captureless lambdas fit here; each case's lambda sets only
  // the options that case tests.
  void (*set)(Options&);
  std::string want;  // identify's "type width height"
};

// Worked examples: cropA {50, 50, 980, 0} on a 1000-wide image keeps 1000 - 980 = 20 columns,
// while cropS moves the box inside and keeps 50; scaleU {300, 300, 10000} first covers to 600 x
// 300 (180000 pixels), then shrinks by sqrt(10000 / 180000) ≈ 0.236 to 141 x 70.
TEST(Pipeline, SizesOfModesCropsAndScales) {
  // One scratch directory is shared by every case's Identify call.
  kivtest::TempDir dir("img");
  // clang-format off: one case a line
  const SizeCase cases[] = {
      {"smaller than the request: encoded again", 100, 50, "PNG", 400, 400, 0, [](Options&) {}, "PNG 100 50"},
      {"mode 2 width only", 1000, 500, "JPEG", 400, 0, 2, [](Options&) {}, "JPEG 400 200"},
      {"mode 0 portrait", 500, 1000, "PNG", 400, 200, 0, [](Options&) {}, "PNG 200 400"},
      {"mode 1 square fill", 300, 300, "PNG", 100, 0, 1, [](Options&) {}, "PNG 100 100"},
      {"mode 1 fill of a wide image", 1000, 500, "PNG", 120, 90, 1, [](Options&) {}, "PNG 120 90"},
      {"mode 5 fill of the turned box", 500, 1000, "PNG", 120, 90, 5, [](Options&) {}, "PNG 90 120"},
      {"crop clipped at the edge", 1000, 800, "PNG", 0, 0, 0, [](Options& o) { o.cropA = {50, 50, 980, 0}; }, "PNG 20 50"},
      {"crop moved inside", 1000, 800, "PNG", 0, 0, 0, [](Options& o) { o.cropS = {50, 50, 980, 0}; }, "PNG 50 50"},
      {"crop of three values is ignored", 1000, 800, "PNG", 0, 0, 0, [](Options& o) { o.cropA = {50, 50, 980}; }, "PNG 1000 800"},
      {"scale to fit", 1200, 600, "PNG", 0, 0, 0, [](Options& o) { o.scaleL = {300, 300}; }, "PNG 300 150"},
      {"scale to cover", 1200, 600, "PNG", 0, 0, 0, [](Options& o) { o.scaleU = {300, 300}; }, "PNG 600 300"},
      {"cover under a pixel limit", 1200, 600, "PNG", 0, 0, 0, [](Options& o) { o.scaleU = {300, 300, 10000}; }, "PNG 141 70"},
      {"a limit needs exactly three values", 1200, 600, "PNG", 0, 0, 0, [](Options& o) { o.scaleU = {300, 300, 10000, 1}; }, "PNG 600 300"},
      {"crop, then scale, then the mode", 1000, 800, "PNG", 50, 0, 0,
       [](Options& o) { o.cropS = {400, 200, 0, 0}; o.scaleU = {800, 800}; }, "PNG 50 25"},
      {"rotation by 90 swaps the sides", 300, 100, "PNG", 0, 0, 0, [](Options& o) { o.rotate = 90; }, "PNG 100 300"},
      {"rotation by 180 keeps them", 300, 100, "PNG", 0, 0, 0, [](Options& o) { o.rotate = -180; }, "PNG 300 100"},
      {"an unknown format keeps the source type", 64, 48, "JPEG", 0, 0, 0, [](Options& o) { o.format = "xyz"; }, "JPEG 64 48"},
  };
  // clang-format on
  for (const SizeCase& c : cases) {
    // A fresh Options for each case, so no setting leaks from one row into the next.
    Options o;
    c.set(o);
    thrift::Result<util::SharedBytes> out = Transform(Bytes(Solid(c.sw, c.sh), c.coder), c.w, c.h, c.mode, &o);
    // Stops at the first failed transform, since its value would then be read as an image.
    ASSERT_FALSE(out.err) << c.what << ": " << out.err.Text();
    EXPECT_EQ(Identify(dir, out.value.view()), c.want) << c.what;
  }
}

// Mode 1 to 100 x 100 on a 300 x 100 source keeps the height and cuts the centred 100 columns, x
// 100 to 199.
TEST(Pipeline, FillKeepsTheCentre) {
  // A 300 x 100 image, blue but for a red middle third: a 100 x 100 fill cuts
  // exactly that third.
  Magick::Image src = imgtest::Painted(300, 100, [](size_t x, size_t) {
    return x >= 100 && x < 200 ? imgtest::Rgba{255, 0, 0, 255} : imgtest::Rgba{0, 0, 255, 255};
  });
  thrift::Result<util::SharedBytes> out = Transform(Bytes(src, "PNG"), 100, 100, 1);
  ASSERT_FALSE(out.err);
  Magick::Image got = imgtest::Decoded(out.value.view());
  ASSERT_EQ(got.columns(), 100u);
  // Both edges and the middle are sampled: a cut off centre by even one column would show blue at
  // x 0 or x 99.
  for (size_t x : {0, 50, 99}) EXPECT_EQ(imgtest::GetPixel(got, x, 50), (imgtest::Rgba{255, 0, 0, 255})) << x;
}

// One row of the format table: the output of a source in sourceCoder, transformed to format, must
// make tool print want.
struct FormatCase {
  const char* what;
  const char* sourceCoder;
  const char* format;
  std::string tool;  // run on the output
  std::string want;  // a line (or part of one) it must print
};

// The table pins the encoder settings: a named jpeg is written at quality 95 while a JPEG source
// re-encoded shows 75, a named webp is lossless and a WebP source stays lossy.
TEST(Pipeline, FormatsReadBackByOutsideTools) {
  kivtest::TempDir dir("img");
  const FormatCase cases[] = {
      {"named jpg", "PNG", "jpg", "identify -format '%m %Q'", "JPEG 95"},
      {"named jpeg", "PNG", "jpeg", "identify -format '%m %Q'", "JPEG 95"},
      {"JPEG source again", "JPEG", "", "identify -format '%m %Q'", "JPEG 75"},
      {"named png", "JPEG", "png", "identify -format '%m'", "PNG"},
      {"named gif", "PNG", "gif", "identify -format '%m'", "GIF"},
      {"GIF source again", "GIF", "", "identify -format '%m'", "GIF"},
      {"named bmp", "PNG", "bmp", "identify -format '%m'", "BMP"},
      {"BMP source again", "BMP", "", "identify -format '%m'", "BMP"},
      {"named tif", "PNG", "tif", "tiffinfo", "Compression Scheme: AdobeDeflate"},
      {"named tiff predictor", "PNG", "tiff", "tiffinfo", "Predictor: horizontal differencing 2 (0x2)"},
      {"TIFF source again, uncompressed", "TIFF", "", "tiffinfo", "Compression Scheme: None"},
      {"TIFF source to jpeg", "TIFF", "jpeg", "identify -format '%m %Q'", "JPEG 95"},
      {"named webp is lossless", "JPEG", "webp", "webpinfo", "Format: Lossless (2)"},
      {"WebP source again is lossy", "WEBP", "", "webpinfo", "Format: Lossy (1)"},
      {"an unknown format keeps the source", "WEBP", "JPG", "webpinfo", "Format: Lossy (1)"},
      {"named ico", "PNG", "ico", "icotool -l", "--icon --index=3 --width=40 --height=40 --bit-depth=32"},
  };
  // Noise gives far more than 256 colours, so the GIF check below sees the palette reduction at
  // work.
  Magick::Image src = imgtest::Noise(40, 40);
  for (const FormatCase& c : cases) {
    Options o;
    o.format = c.format;
    thrift::Result<util::SharedBytes> out = Transform(Bytes(src, c.sourceCoder), 0, 0, 0, &o);
    ASSERT_FALSE(out.err) << c.what;
    std::string printed = Tool(dir, c.tool, out.value.view());
    EXPECT_NE(printed.find(c.want), std::string::npos) << c.what << ": " << printed;
  }
  // The GIF holds at most 256 colours.
  Options gif;
  gif.format = "gif";
  // identify's %k prints the number of distinct colours; stoi throws if the tool prints anything
  // but a number.
  std::string colours = Tool(dir, "identify -format '%k'", Transform(Bytes(src, "PNG"), 0, 0, 0, &gif).value.view());
  EXPECT_LE(std::stoi(colours), 256);
}

// The "--width=N" and "--height=N" fields of icotool's listing give the sizes of the entries
// written into the ICO.
TEST(Pipeline, IcoEntriesFollowTheImageSize) {
  kivtest::TempDir dir("img");
  auto entries = [&](size_t w, size_t h) {
    Options o;
    o.format = "ico";
    std::string listed = Tool(dir, "icotool -l", Transform(Bytes(Solid(w, h), "PNG"), 0, 0, 0, &o).value.view());
    std::string sizes;
    // 8 and 9 are the lengths of "--width=" and "--height="; each value runs to the next space.
    for (size_t at = listed.find("--width="); at != std::string::npos; at = listed.find("--width=", at + 1)) {
      size_t hAt = listed.find("--height=", at);
      sizes += listed.substr(at + 8, listed.find(' ', at) - at - 8) + "x" +
               listed.substr(hAt + 9, listed.find(' ', hAt) - hAt - 9) + " ";
    }
    return sizes;
  };
  EXPECT_EQ(entries(40, 40), "16x16 32x32 40x40 ");
  // A side past 255 is scaled down to 255 keeping the ratio: 255 * 100 / 300 = 85.
  EXPECT_EQ(entries(300, 100), "16x16 32x32 48x48 64x64 255x85 ");
  EXPECT_EQ(entries(16, 16), "16x16 ");
  // 255 * 500 / 1000 = 127.5, written as 127.
  EXPECT_EQ(entries(1000, 500), "16x16 32x32 48x48 64x64 128x128 255x127 ");
}

// With null options only the mode runs: 200 x 100 at width 50 gives 50 x 25.
TEST(Pipeline, NoOptionsRunsOnlyTheMode) {
  kivtest::TempDir dir("img");
  thrift::Result<util::SharedBytes> out = Transform(Bytes(Solid(200, 100), "GIF"), 50, 0, 0, nullptr);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(Identify(dir, out.value.view()), "GIF 50 25");
}

TEST(Pipeline, JpegSourceKeepsNoMetadata) {
  kivtest::TempDir dir("img");
  Magick::Image src = Solid(64, 48);
  src.comment("location: secret");
  const std::string in = Bytes(src, "JPEG");
  // Checks first that the source carries the comment, so the empty result below shows the
  // transform dropped it.
  ASSERT_EQ(Tool(dir, "identify -format '%c'", in), "location: secret");
  EXPECT_EQ(Tool(dir, "identify -format '%c'", Transform(in, 32, 0, 0).value.view()), "");
}

TEST(ImageType, Signatures) {
  using namespace std::string_literals;
  // Only the leading bytes decide: "RIFF" alone answers webp even before a WAVE chunk, a GIF88a
  // header is refused, and seven PNG bytes are too short.
  const std::pair<std::string, std::string> cases[] = {
      {"\x89PNG\r\n\x1a\n"s, "png"},
      {"BM......"s, "bmp"},
      {"\xff\xd8\xff\xe0...."s, "jpeg"},
      {"GIF89a.."s, "gif"},
      {"GIF87a.."s, "gif"},
      {"II*\0...."s, "tiff"},
      {"MM\0*...."s, "tiff"},
      {"RIFF....WAVE"s, "webp"},
      {"8BPS...."s, "psd"},
      {"\0\0\1\0...."s, "ico"},
      {"\0\0\0\x0c"
       "avif"s,
       "avif"},
      {"GIF88a.."s, ""},
      {"\x89PNG\r\n\x1a"s, ""},  // 7 bytes: too short
      {"hello world"s, ""},
      {""s, ""},
  };
  // The data is streamed into the failure message, so a failed case names the bytes it tried.
  for (const auto& [data, want] : cases) EXPECT_EQ(imageType(data), want) << data;
}

}  // namespace
}  // namespace pelkit::image
