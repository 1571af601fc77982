// The plan of a transform, worked out by size alone, ends at the size the
// pixel pipeline really makes, and counts every image on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixtures.h"
#include "pelkit/image/pipeline.h"

namespace pelkit::image {
namespace {

using imgtest::With;

struct Case {
  const char* what;
  int64_t width, height;
  uint8_t mode;
  Options o;
};

TEST(Sketch, EndsAtTheSizeThePipelineMakes) {
  const Size source{300, 200};
  const std::string in = imgtest::Bytes(imgtest::Noise(300, 200), "PNG");
  const Case cases[] = {
      {"mode 0", 100, 100, 0, {}},
      {"mode 1 fill", 80, 0, 1, {}},
      {"mode 2", 0, 50, 2, {}},
      {"crop clipped at the edge", 0, 0, 0, With<Options>([](Options& o) { o.cropA = {100, 50, 250, 10}; })},
      {"crop moved inside, then fill", 40, 40, 5, With<Options>([](Options& o) { o.cropS = {120, 90, 500, 0}; })},
      {"cover scale", 0, 0, 0, With<Options>([](Options& o) { o.scaleU = {400, 400}; })},
      {"fit scale with a pixel limit", 0, 0, 0, With<Options>([](Options& o) { o.scaleL = {900, 900, 20000}; })},
      {"quarter turn", 0, 0, 0, With<Options>([](Options& o) { o.rotate = 90; })},
      {"odd angle after a resize", 150, 0, 0, With<Options>([](Options& o) { o.rotate = 33; })},
      {"every colour step", 0, 0, 0, With<Options>([](Options& o) {
         o.gray = o.invert = o.fliph = o.flipv = true;
         o.blur = 1;
       })},
  };
  for (const Case& c : cases) {
    Sketch plan(source, source, "png");
    runSteps(plan, Request{c.width, c.height, c.mode, &c.o, kMitchell, {}}, [] {});
    ASSERT_TRUE(plan) << c.what;
    Magick::Image made = imgtest::Decoded(imgtest::Transform(in, c.width, c.height, c.mode, &c.o).value.view());
    EXPECT_EQ(plan.size(), (Size{static_cast<int64_t>(made.columns()), static_cast<int64_t>(made.rows())}))
        << c.what;
    EXPECT_GE(plan.footprint().pixels, made.columns() * made.rows()) << c.what;
  }
}

TEST(Sketch, AnEmptyingStepEndsThePlan) {
  Options outside;
  outside.cropA = {10, 10, 500, 500};
  Sketch plan({300, 200}, {300, 200}, "png");
  runSteps(plan, Request{50, 50, 1, &outside, kMitchell, {}}, [] {});
  EXPECT_FALSE(plan);
}

TEST(Sketch, CountsTheLibrarysIntermediateImage) {
  // The library resizes 10 x 1000 to 1000 x 10 through a 1000 x 1000 image,
  // held with both ends.
  Sketch plan({10, 1000}, {10, 1000}, "jpeg");
  resizeImage(plan, 1000, 10, Magick::MitchellFilter);
  EXPECT_EQ(plan.size(), (Size{1000, 10}));
  EXPECT_EQ(plan.footprint().pixels, 1000u * 1000u);
  EXPECT_EQ(plan.footprint().bytes, (10u * 1000 + 1000 * 1000 + 1000 * 10) * 8);
}

TEST(Sketch, EachStepCoversWhatTheLibraryHoldsAtItsPeak) {
  // The library counts its pixel memory and mapped pixel files; sampled while
  // a real transform runs, they never exceed the plan, so a transform admitted
  // by the plan is not failed by the library's own limits when others run
  // beside it.
  const int side = 800;
  struct Case {
    const char* what;
    Options o;
  };
  auto with = [](auto set) { return imgtest::With<Options>(set); };
  const Case cases[] = {
      {"blur", with([](Options& o) { o.blur = 8; })},
      {"grey", with([](Options& o) { o.gray = true; })},
      {"rotate 45", with([](Options& o) { o.rotate = 45; })},
      {"rotate 90", with([](Options& o) { o.rotate = 90; })},
      {"gif", with([](Options& o) { o.format = "gif"; })},
      {"png", with([](Options& o) { o.format = "png"; })},
      {"webp", with([](Options& o) { o.format = "webp"; })},
  };
  for (const char* coder : {"PNG", "JPEG"}) {
    const std::string in = imgtest::Bytes(imgtest::Noise(side, side), coder);
    const std::string type = imageType(in);  // the sketch keeps a view of it
    for (const Case& c : cases) {
      Sketch plan({side, side}, {side, side}, type);
      runSteps(plan, Request{0, 0, 0, &c.o, kMitchell, {}}, [] {});
      plan.Encode(c.o.format);
      ASSERT_TRUE(plan);
      std::atomic<bool> done{false};
      std::atomic<uint64_t> peak{0};
      std::thread probe([&] {
        while (!done) {
          const uint64_t held = MagickCore::GetMagickResource(MagickCore::MemoryResource) +
                                MagickCore::GetMagickResource(MagickCore::MapResource);
          if (held > peak) peak = held;
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
      thrift::Result<util::SharedBytes> out = imgtest::Transform(in, 0, 0, 0, &c.o);
      done = true;
      probe.join();
      EXPECT_TRUE(out.value.view() != in) << coder << " " << c.what << " answered its input";
      EXPECT_GT(peak.load(), 0u) << coder << " " << c.what;
      EXPECT_GE(plan.footprint().bytes, peak.load()) << coder << " " << c.what;
    }
  }
}

}  // namespace
}  // namespace pelkit::image
