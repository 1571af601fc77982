// Image transforms per second on all cores: a 1920 x 1080 JPEG to a 200-pixel
// thumbnail (mode 1) and to WebP, by the transcoder and by the `convert` tool
// doing the same work (one process per transform), in one run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

// Before Magick++.h, which would otherwise declare assert's handler inside
// its own namespace.
#include <cassert>

#include <Magick++.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pelkit/image/image.h"

extern char** environ;

namespace {

using pelkit::util::SharedBytes;

// A photograph-like 1920 x 1080 JPEG at quality 90: smooth gradients, waves and
// a little grain. Made once, kept in memory and in a file for `convert`.
struct Source {
  SharedBytes bytes;
  std::string dir;
  std::string path;
};

const Source& Input() {
  static const Source src = [] {
    pelkit::image::Register();
    constexpr size_t w = 1920, h = 1080;
    std::string rgb;
    rgb.reserve(w * h * 3);
    uint32_t grain = 1;
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) {
        grain = grain * 1103515245u + 12345u;
        const double n = static_cast<double>(grain >> 28) - 8;
        const double wave = 40 * std::sin(x / 37.0) * std::cos(y / 23.0);
        rgb += static_cast<char>(std::clamp(x * 255.0 / w + wave + n, 0.0, 255.0));
        rgb += static_cast<char>(std::clamp(y * 255.0 / h - wave + n, 0.0, 255.0));
        rgb += static_cast<char>(std::clamp(128 + wave + n, 0.0, 255.0));
      }
    }
    Magick::Image img;
    img.read(w, h, "RGB", Magick::CharPixel, rgb.data());
    img.quality(90);
    Magick::Blob blob;
    img.write(&blob, "JPEG");
    Source s;
    s.bytes = SharedBytes::Own(std::string(static_cast<const char*>(blob.data()), blob.length()));
    char tmpl[] = "/tmp/bench-image-XXXXXX";
    s.dir = ::mkdtemp(tmpl);
    s.path = s.dir + "/in.jpg";
    std::ofstream(s.path, std::ios::binary).write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
    return s;
  }();
  return src;
}

void Transform(benchmark::State& state, const pelkit::image::Options* opts, int64_t width, uint8_t mode) {
  const Source& src = Input();
  pelkit::image::Image codec;
  for (auto _ : state) {
    auto out = codec.Encode(src.bytes, width, 0, mode, opts);
    if (out.err || out.value.data() == src.bytes.data()) state.SkipWithError("transform failed");
    benchmark::DoNotOptimize(out.value.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Thumbnail(benchmark::State& state) { Transform(state, nullptr, 200, 1); }

void BM_ToWebp(benchmark::State& state) {
  pelkit::image::Options o;
  o.format = "webp";
  Transform(state, &o, 0, 0);
}

// Runs `convert` once an iteration: `reading` options, the input, `writing`
// options, the output.
void Convert(benchmark::State& state, std::vector<std::string> reading, std::vector<std::string> writing,
             const char* ext) {
  const Source& src = Input();
  // One thread a process, as each transform here runs on one: the processes
  // share the cores.
  std::vector<std::string> argv{"convert", "-limit", "thread", "1"};
  argv.insert(argv.end(), reading.begin(), reading.end());
  argv.push_back(src.path);
  argv.insert(argv.end(), writing.begin(), writing.end());
  argv.push_back(src.dir + "/out" + std::to_string(state.thread_index()) + ext);
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    if (::posix_spawnp(&pid, "convert", nullptr, nullptr, cargv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("convert failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The same thumbnail: Mitchell to cover 200 x 200, the centre cut, no
// metadata, quality 75.
const std::vector<std::string> kThumbnail{"-filter", "Mitchell", "-resize", "200x200^", "-gravity", "center",
                                          "-extent", "200x200",  "-strip",  "-quality", "75"};

void BM_ConvertThumbnail(benchmark::State& state) { Convert(state, {}, kThumbnail, ".jpg"); }

// The same with the decoder's own downscaling, which the transcoder uses for
// JPEG sources that the mode shrinks at least fourfold.
void BM_ConvertThumbnailScaledDecode(benchmark::State& state) {
  Convert(state, {"-define", "jpeg:size=712x400"}, kThumbnail, ".jpg");
}

void BM_ConvertToWebp(benchmark::State& state) {
  Convert(state, {}, {"-strip", "-quality", "75", "-define", "webp:lossless=true"}, ".webp");
}

const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
BENCHMARK(BM_Thumbnail)->Threads(1)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_ConvertThumbnail)->Threads(1)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_ConvertThumbnailScaledDecode)->Threads(1)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_ToWebp)->Threads(1)->Threads(kCores)->UseRealTime();
BENCHMARK(BM_ConvertToWebp)->Threads(1)->Threads(kCores)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
