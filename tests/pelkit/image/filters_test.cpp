// Each resampling filter index resizes with its intended kernel: compared with
// the `convert` tool told that kernel by name, and for the kernels Pillow has,
// with Pillow's resize, which must be the nearest of its references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fixtures.h"

namespace pelkit::image {
namespace {

constexpr const char* kNames[] = {"Point",  "Box",     "Triangle", "Hermite",  "Mitchell",
                                  "Catrom", "Spline",  "Gaussian", "Bartlett", "Lanczos",
                                  "Hann",   "Hamming", "Blackman", "Welch",    "Cosine"};

// A 64 x 48 noise image at mode 0 width 37 becomes 37 x 27: odd on both sides.
constexpr int kW = 37, kH = 27;

class Filters : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = imgtest::Bytes(imgtest::Noise(64, 48), "PNG");
    kivtest::WriteFile(dir_ / "src.png", src_);
  }
  std::string Resized(ResampleFilter f) {
    thrift::Result<util::SharedBytes> out = imgtest::Transform(src_, kW, 0, 0, nullptr, f);
    EXPECT_FALSE(out.err) << out.err.Text();
    return out.value.ToString();
  }

  kivtest::TempDir dir_{"filters"};
  std::string src_;
};

// The largest difference of any channel of any pixel, in 8-bit steps.
int MaxDifference(const Magick::Image& a, const Magick::Image& b) {
  EXPECT_EQ(a.columns(), b.columns());
  EXPECT_EQ(a.rows(), b.rows());
  int most = 0;
  for (size_t y = 0; y < a.rows() && y < b.rows(); ++y) {
    for (size_t x = 0; x < a.columns() && x < b.columns(); ++x) {
      imgtest::Rgba p = imgtest::GetPixel(a, x, y), q = imgtest::GetPixel(b, x, y);
      most = std::max({most, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
    }
  }
  return most;
}

TEST_F(Filters, EachIndexMatchesTheNamedKernel) {
  for (int i = 0; i < 15; ++i) {
    const std::string ref = dir_ / (std::string(kNames[i]) + ".png");
    const std::string cmd = "convert " + dir_ / "src.png" + " -filter " + kNames[i] + " -resize " + std::to_string(kW) +
                            "x" + std::to_string(kH) + "! " + ref;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Magick::Image ours = imgtest::Decoded(Resized(i)), theirs;
    theirs.read(ref);
    EXPECT_LE(MaxDifference(ours, theirs), 1) << kNames[i];
  }
}

TEST_F(Filters, KernelsAgreeWithPillow) {
  // Our output for each index next to Pillow's resize with each of its kernels:
  // the nearest must be the intended one, and near in absolute terms too.
  constexpr char kScript[] = R"(
import sys
from PIL import Image
src = Image.open(sys.argv[1]).convert('RGB')
refs = {'Box': Image.BOX, 'Triangle': Image.BILINEAR, 'Catrom': Image.BICUBIC, 'Lanczos': Image.LANCZOS}
refs = {k: src.resize((%d, %d), v) for k, v in refs.items()}
for name, path in zip(sys.argv[2::2], sys.argv[3::2]):
    ours = Image.open(path).convert('RGB')
    def diff(ref):
        a, b = ours.tobytes(), ref.tobytes()
        return sum(abs(x - y) for x, y in zip(a, b)) / len(a)
    dist = {k: diff(r) for k, r in refs.items()}
    best = min(dist, key=dist.get)
    print('%%s %%s %%.2f' %% (name, best, dist[name]))
)";
  char script[sizeof kScript + 16];
  std::snprintf(script, sizeof script, kScript, kW, kH);
  kivtest::WriteFile(dir_ / "pillow.py", script);
  std::string cmd = "/usr/bin/python3 " + dir_ / "pillow.py" + " " + dir_ / "src.png";
  for (int i : {1, 2, 5, 9}) {
    const std::string path = dir_ / ("ours_" + std::to_string(i) + ".png");
    kivtest::WriteFile(path, Resized(i));
    cmd += std::string(" ") + kNames[i] + " " + path;
  }
  kivtest::CommandResult r = kivtest::Capture(cmd + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  std::string name, best;
  double meanDiff;
  int seen = 0;
  while (lines >> name >> best >> meanDiff) {
    ++seen;
    EXPECT_EQ(best, name) << r.out;
    EXPECT_LT(meanDiff, 2.0) << name;
  }
  EXPECT_EQ(seen, 4) << r.out;
}

TEST_F(Filters, UnknownIndexIsMitchell) {
  const std::string mitchell = Resized(kMitchell);
  EXPECT_EQ(Resized(15), mitchell);
  EXPECT_EQ(Resized(-1), mitchell);
  EXPECT_NE(Resized(kLanczos), mitchell);
}

TEST_F(Filters, ScalesAlwaysUseLanczos) {
  Options o;
  o.scaleU = {kW, kH};  // covers 37 x 27 at exactly that size
  thrift::Result<util::SharedBytes> scaled = imgtest::Transform(src_, 0, 0, 0, &o, 0);  // filter: nearest
  ASSERT_FALSE(scaled.err);
  EXPECT_EQ(scaled.value.ToString(), Resized(kLanczos));
}

}  // namespace
}  // namespace pelkit::image
