// Scheduling of transforms under load: small ones pass large ones, a transform
// waiting for memory holds no slot, the longest waiter is not passed for
// ever, and a CPU budget stops an operation part-way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "pelkit/image/runtime.h"
#include "pelkit/image/steps.h"

namespace pelkit::image {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using imgtest::Bytes;
using imgtest::With;

class Scheduled : public ::testing::Test {
 protected:
  void TearDown() override { SetLimits(Limits{}); }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(Scheduled, ASmallTransformAnswersWhileSixteenHeavyOnesRun) {
  // Each heavy transform (a blur of sigma 20 over 4 million pixels) takes
  // about 3 s of CPU; its plan scales the 100 ms budget to about 0.5 s, so
  // even a core several times faster spends it. Sixteen of them fill both
  // slots of the large lane, each for its whole budget. The thumbnail takes
  // milliseconds in the small lane.
  const std::string heavy = Bytes(imgtest::Solid(2000, 2000), "PNG");
  const std::string small = Bytes(imgtest::Noise(400, 300), "JPEG");
  SetLimits(With<Limits>([](Limits& l) {
    l.maxConcurrent = 2;
    l.cpuBudget = 100ms;
  }));
  Options blur;
  blur.blur = 20;
  std::atomic<int> overBudget{0};
  std::mutex mu;
  std::string others;  // what the heavy transforms that did not stop answered
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      thrift::Result<util::SharedBytes> out = imgtest::Transform(heavy, 0, 0, 0, &blur);
      if (out.err && out.value.view() == heavy) {
        ++overBudget;
      } else {
        std::lock_guard lk(mu);
        others.append(out.err ? out.err.Text() : std::string("transformed")).append("; ");
      }
    });
  }
  std::this_thread::sleep_for(500ms);  // the first two are decoded and blurring
  const Clock::time_point start = Clock::now();
  thrift::Result<util::SharedBytes> thumb = imgtest::Transform(small, 50, 50, 1);
  const double took = Seconds(Clock::now() - start);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(imgtest::Decoded(thumb.value.view()).columns(), 50u);
  EXPECT_LT(took, 3.0) << "a generous deadline: the thumbnail needs milliseconds";
  EXPECT_EQ(overBudget.load(), 16) << "each heavy transform answers its input once its budget is spent: " << others;
}

TEST_F(Scheduled, ATransformWaitingForMemoryLeavesItsSlotToOthers) {
  // Two slots; the pixel memory (40 MiB, and as much again in mapped files)
  // holds one large blur at a time (a blur of a 1500x1500 PNG holds 58.5 MB at
  // its peak, as the library counts it). The
  // second large blur waits for memory without a slot, so a medium transform
  // that fits beside the first takes the free slot and ends before the first
  // does, and the library's own memory limit never fails it.
  const std::string big = Bytes(imgtest::Solid(1500, 1500), "PNG");
  const std::string medium = Bytes(imgtest::Solid(600, 600), "PNG");
  SetLimits(With<Limits>([](Limits& l) {
    l.maxConcurrent = 2;
    l.memoryBytes = 40 << 20;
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
  // Footprints alone, no images: 70 MiB of the lane's memory (40 MiB and as
  // much again in mapped files), patience 2 s.
  SetLimits(With<Limits>([](Limits& l) {
    l.maxConcurrent = 4;
    l.memoryBytes = 40 << 20;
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

// Counts the progress reports of one operation (each a row or column it
// works on) and hands each on to the monitor in place before it: a budget's.
struct Rows {
  explicit Rows(const char* op) : op(op) {}
  const char* op;
  int seen = 0;
  MagickCore::MagickProgressMonitor next = nullptr;
  void* nextData = nullptr;

  void Watch(Magick::Image& image) {
    nextData = image.image()->client_data;
    next = MagickCore::SetImageProgressMonitor(image.image(), &Count, this);
  }
  static MagickCore::MagickBooleanType Count(const char* text, MagickCore::MagickOffsetType at,
                                             MagickCore::MagickSizeType span, void* self) {
    Rows& r = *static_cast<Rows*>(self);
    if (text != nullptr && std::string_view(text).starts_with(r.op)) ++r.seen;
    return r.next != nullptr ? r.next(text, at, span, r.nextData) : MagickCore::MagickTrue;
  }
};

TEST_F(Scheduled, TheBudgetStopsABlurOrAResizePartWay) {
  // The budget is measured on the calling thread's CPU clock, so a budget
  // spent before the operation begins stops it at its first row however fast
  // the machine is; a budget left whole lets it work through every row.
  const struct {
    const char* what;
    Magick::Image in;
    void (*step)(Picture&);
    const char* op;
  } cases[] = {
      {"blur", imgtest::Solid(1000, 1000), [](Picture& p) { blurImage(p, 20); }, "Morphology/"},
      {"resize", imgtest::Noise(300, 300), [](Picture& p) { resizeImage(p, 3000, 3000, Magick::MitchellFilter); },
       "Resize/"},
  };
  for (const auto& c : cases) {
    for (const bool spent : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (spent ? ", budget spent" : ", budget whole"));
      Picture p = c.in;
      p->modifyImage();  // its own pixels: the monitors set below stay on this copy
      runtime::Budget budget(spent ? std::chrono::nanoseconds::zero() : std::chrono::nanoseconds(1h));
      budget.Watch(*p);
      Rows rows(c.op);
      rows.Watch(*p);
      std::string stopped;
      try {
        c.step(p);
        budget.Check();
      } catch (const runtime::OverBudget& e) {
        stopped = e.what();
      } catch (const std::exception&) {
        // the library may report the stopped operation as its own failure
      }
      if (!spent) {
        EXPECT_EQ(stopped, "");
        EXPECT_GT(rows.seen, 100) << "the whole operation reports each row";
        continue;
      }
      if (stopped.empty()) {
        try {
          budget.Check();
        } catch (const runtime::OverBudget& e) {
          stopped = e.what();
        }
      }
      EXPECT_NE(stopped.find(std::string("stopped in ") + c.op), std::string::npos)
          << "stopped inside the operation: " << stopped;
      EXPECT_LE(rows.seen, 2) << "the rest of the work is not done";
    }
  }
  // Through a whole transform, a budget spent part-way answers the input.
  const std::string square = Bytes(imgtest::Solid(1000, 1000), "PNG");
  SetLimits(With<Limits>([](Limits& l) { l.cpuBudget = 1ms; }));
  const Options blur = With<Options>([](Options& o) { o.blur = 20; });
  thrift::Result<util::SharedBytes> out = imgtest::Transform(square, 0, 0, 0, &blur);
  EXPECT_EQ(out.value.view(), square) << "the input is answered";
  EXPECT_NE(out.err.Text().find("CPU budget"), std::string::npos) << out.err.Text();
}

}  // namespace
}  // namespace pelkit::image
