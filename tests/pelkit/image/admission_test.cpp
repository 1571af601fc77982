// Scheduling of transforms under load: small ones pass large ones, a transform
// waiting for memory holds no slot, the longest waiter is not passed for
// ever, and a CPU budget stops an operation part-way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "pelkit/image/runtime.h"

namespace pelkit::image {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using imgtest::Bytes;
using imgtest::ThreadCpuSeconds;
using imgtest::With;

class Scheduled : public ::testing::Test {
 protected:
  void TearDown() override { SetLimits(Limits{}); }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(Scheduled, ASmallTransformAnswersWhileSixteenHeavyOnesRun) {
  // Each heavy transform (a blur of sigma 20 over 4 million pixels) would take
  // seconds of CPU; sixteen of them fill both slots of the large lane, each for
  // its whole budget. The thumbnail takes milliseconds in the small lane.
  const std::string heavy = Bytes(imgtest::Solid(2000, 2000), "PNG");
  const std::string small = Bytes(imgtest::Noise(400, 300), "JPEG");
  SetLimits(With<Limits>([](Limits& l) {
    l.maxConcurrent = 2;
    l.cpuBudget = 500ms;
  }));
  Options blur;
  blur.blur = 20;
  std::atomic<int> overBudget{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      thrift::Result<util::SharedBytes> out = imgtest::Transform(heavy, 0, 0, 0, &blur);
      if (out.err && out.value.view() == heavy) ++overBudget;
    });
  }
  std::this_thread::sleep_for(500ms);  // the first two are decoded and blurring
  const Clock::time_point start = Clock::now();
  thrift::Result<util::SharedBytes> thumb = imgtest::Transform(small, 50, 50, 1);
  const double took = Seconds(Clock::now() - start);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(imgtest::Decoded(thumb.value.view()).columns(), 50u);
  EXPECT_LT(took, 3.0) << "a generous deadline: the thumbnail needs milliseconds";
  EXPECT_EQ(overBudget.load(), 16) << "each heavy transform answers its input once its budget is spent";
}

TEST_F(Scheduled, ATransformWaitingForMemoryLeavesItsSlotToOthers) {
  // Two slots; the pixel memory holds one large blur at a time (a blur of a
  // 1500x1500 PNG holds 58.5 MB at its peak, as the library counts it). The
  // second large blur waits for memory without a slot, so a medium transform
  // that fits beside the first takes the free slot and ends before the first
  // does, and the library's own memory limit never fails it.
  const std::string big = Bytes(imgtest::Solid(1500, 1500), "PNG");
  const std::string medium = Bytes(imgtest::Solid(600, 600), "PNG");
  SetLimits(With<Limits>([](Limits& l) {
    l.maxConcurrent = 2;
    l.memoryBytes = 80 << 20;
    l.cpuBudget = 30s;
  }));
  Options heavyBlur, lightBlur;
  heavyBlur.blur = 20;
  lightBlur.blur = 5;  // too much work for the small lane
  std::atomic<bool> firstDone{false}, mediumFirst{false};
  std::string why;
  std::thread first([&] {
    imgtest::Transform(big, 0, 0, 0, &heavyBlur);
    firstDone = true;
  });
  std::this_thread::sleep_for(300ms);
  std::thread second([&] { imgtest::Transform(big, 0, 0, 0, &heavyBlur); });
  std::this_thread::sleep_for(300ms);
  std::thread third([&] {
    thrift::Result<util::SharedBytes> out = imgtest::Transform(medium, 0, 0, 0, &lightBlur);
    const bool afterFirst = firstDone;
    mediumFirst = !afterFirst && !out.err && out.value.view() != medium;
    why = std::string(afterFirst ? "ended after the first" : "ended before the first") +
          (out.err ? "; failed: " + out.err.Text() : "") + (out.value.view() == medium ? "; answered unchanged" : "");
  });
  first.join();
  second.join();
  third.join();
  EXPECT_TRUE(mediumFirst) << why;
}

TEST_F(Scheduled, TheLongestWaiterIsPassedOnlyWithinItsPatience) {
  // Footprints alone, no images: 70 MiB of the lane's memory, patience 2 s.
  SetLimits(With<Limits>([](Limits& l) {
    l.maxConcurrent = 4;
    l.memoryBytes = 80 << 20;
    l.cpuBudget = 2s;
  }));
  constexpr double kLarge = 2 * runtime::kSmallWork;
  auto need = [](uint64_t mib) { return Footprint{1, mib << 20, kLarge}; };
  auto held = std::make_unique<runtime::Admission>(need(40));
  std::atomic<int> order{0}, bigAt{0}, lateAt{0};
  std::promise<void> release;
  std::thread big([&] {
    runtime::Admission a(need(60));  // waits: 40 + 60 MiB do not fit
    bigAt = ++order;
    release.get_future().wait();
  });
  std::this_thread::sleep_for(50ms);
  // Within the waiter's patience a transform that fits goes ahead of it.
  auto early = std::async(std::launch::async, [&] { runtime::Admission a(need(10)); });
  const bool passed = early.wait_for(1500ms) == std::future_status::ready;
  EXPECT_TRUE(passed) << "a transform that fits waited behind one that had waited less than its patience";
  if (!passed) held.reset();  // let everything end
  early.get();
  std::this_thread::sleep_for(3000ms);  // past the patience also when the waiter began late
  // Past it, one that fits (40 + 30 MiB) waits behind it. It does not fit beside
  // the waiter (60 + 30 MiB), so that the order of admission, not the order in
  // which a busy machine wakes the two threads, is what the test sees.
  std::thread late([&] {
    runtime::Admission a(need(30));
    lateAt = ++order;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lateAt.load(), 0);
  held.reset();
  for (int i = 0; i < 30000 && bigAt.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(bigAt.load(), 1);
  EXPECT_EQ(lateAt.load(), 0) << "admitted beside the waiter it should follow";
  release.set_value();
  big.join();
  late.join();
  EXPECT_EQ(lateAt.load(), 2);
}

// One transform's CPU time on this thread (the library works on the caller's).
struct Timed {
  thrift::Result<util::SharedBytes> out;
  double cpu;
};
Timed TimedTransform(const std::string& in, const Options& o) {
  const double start = ThreadCpuSeconds();
  thrift::Result<util::SharedBytes> out = imgtest::Transform(in, 0, 0, 0, &o);
  return {std::move(out), ThreadCpuSeconds() - start};
}

TEST_F(Scheduled, TheBudgetStopsABlurOrAResizePartWay) {
  const std::string square = Bytes(imgtest::Solid(1000, 1000), "PNG");
  const std::string little = Bytes(imgtest::Noise(300, 300), "PNG");
  const struct {
    const char* what;
    const std::string& in;
    Options o;
    const char* stoppedIn;
  } cases[] = {
      {"blur", square, With<Options>([](Options& o) { o.blur = 20; }), "Morphology/"},
      {"resize", little, With<Options>([](Options& o) { o.scaleU = {3000, 3000}; }), "Resize/"},
  };
  for (const auto& c : cases) {
    SetLimits(With<Limits>([](Limits& l) { l.cpuBudget = 30s; }));
    const Timed whole = TimedTransform(c.in, c.o);
    ASSERT_FALSE(whole.out.err) << c.what << ": " << whole.out.err.Text();
    SetLimits(With<Limits>([](Limits& l) { l.cpuBudget = 50ms; }));
    const Timed cut = TimedTransform(c.in, c.o);
    EXPECT_EQ(cut.out.value.view(), c.in) << c.what << ": the input is answered";
    EXPECT_NE(cut.out.err.Text().find(c.stoppedIn), std::string::npos)
        << c.what << ": stopped inside the operation: " << cut.out.err.Text();
    EXPECT_LT(cut.cpu, whole.cpu / 3) << c.what << ": the rest of the work is not done";
  }
}

}  // namespace
}  // namespace pelkit::image
