// Start-up, limits, security policy, admission of transforms, their CPU budget
// and the guarded decoder.
#include "pelkit/image/runtime.h"

#include <pthread.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "pelkit/util/cpus.h"

namespace pelkit::image::runtime {
namespace {

// Only the coders of the six source types (and the RGBA PNG of icon entries)
// may read or write; external delegate programs, filter modules and indirect
// "@file" names are refused. Appended to any system policy, so it can only
// narrow what that allows.
constexpr char kPolicy[] = R"(<policymap>
  <policy domain="delegate" rights="none" pattern="*"/>
  <policy domain="filter" rights="none" pattern="*"/>
  <policy domain="path" rights="none" pattern="@*"/>
  <policy domain="coder" rights="none" pattern="*"/>
  <policy domain="coder" rights="read|write" pattern="{PNG,PNG32,JPEG,GIF,BMP,TIFF,WEBP}"/>
</policymap>)";

using Clock = std::chrono::steady_clock;

// One queue of transforms: its slots, its pixel memory, and who waits since when.
struct Lane {
  int slots = 0;
  int running = 0;
  uint64_t memory = 0;
  uint64_t held = 0;
  std::map<uint64_t, Clock::time_point> waiting;  // by order of arrival
};

struct State {
  std::mutex mu;
  std::condition_variable changed;  // a slot or memory given back, a waiter gone, or new limits
  Limits limits;                    // normalised: every field set
  uint64_t maxPixels = 0;           // limits.maxPixel, or less by the system policy
  Lane lanes[2];                    // 0: small transforms, 1: the others
  uint64_t arrivals = 0;
  thrift::Error policyErr;
  bool spill = false;  // a scratch directory takes the pixel caches that memory cannot
};

State& Shared() {
  static State state;
  return state;
}

std::once_flag started;

uint64_t HalfPhysicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return uint64_t{1} << 30;
  return static_cast<uint64_t>(pages) / 2 * static_cast<uint64_t>(page);
}

Limits Normalised(Limits l) {
  const Limits defaults;
  if (l.maxPixel <= 0) l.maxPixel = defaults.maxPixel;
  if (l.maxConcurrent <= 0) l.maxConcurrent = pelkit::util::UsableCpus();
  if (l.memoryBytes == 0) l.memoryBytes = HalfPhysicalMemory();
  if (l.cpuBudget <= std::chrono::milliseconds::zero()) l.cpuBudget = defaults.cpuBudget;
  return l;
}

// The library's own limits, which it checks whenever it makes an image. A
// system policy may lower them further. Without a scratch directory a pixel
// cache that does not fit in memory fails; with one it may go to a file there
// that the library maps, within as much again as the memory (mapped pages are
// file-backed, not anonymous memory) and never to a file it only reads and
// writes, which is far slower. One thread per operation leaves the
// parallelism to the transform slots and lets the calling thread's CPU clock
// measure a transform. The admission shares memory and mapped files: the small
// lane gets an eighth, the other lane the rest.
void Apply(const Limits& in) {
  const Limits l = Normalised(in);
  State& s = Shared();
  std::unique_lock lock(s.mu);
  // The library accepts sizes strictly below its limits: one more lets the
  // limit itself through, as the header check does.
  using R = Magick::ResourceLimits;
  R::area(static_cast<MagickCore::MagickSizeType>(l.maxPixel) + 1);
  R::memory(l.memoryBytes);
  R::map(s.spill ? l.memoryBytes : 0);
  R::disk(R::map());  // whatever goes to disk is mapped
  R::thread(1);
  s.limits = l;
  s.maxPixels = std::min<uint64_t>(static_cast<uint64_t>(l.maxPixel), R::area() - 1);
  // A system policy may have lowered either.
  const uint64_t pixels = R::memory() + R::map();
  s.lanes[0].slots = s.lanes[1].slots = l.maxConcurrent;
  s.lanes[0].memory = pixels / 8;
  s.lanes[1].memory = pixels - pixels / 8;
  lock.unlock();
  s.changed.notify_all();
}

// Makes `dir` for the library's pixel cache files and removes the ones that a
// process which ended without closing them left there.
thrift::Error PrepareScratch(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return thrift::Error("image: mkdir " + dir + ": " + ec.message());
  if (!fs::is_directory(dir, ec)) return thrift::Error("image: " + dir + " is not a directory");
  fs::permissions(dir, fs::perms::owner_all, ec);
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with("magick-")) fs::remove(e.path(), ec);
  }
  if (ec) return thrift::Error("image: " + dir + ": " + ec.message());
  return thrift::Error();
}

void StartOnce() {
  Magick::InitializeMagick(nullptr);
  MagickCore::ExceptionInfo* e = MagickCore::AcquireExceptionInfo();
  if (MagickCore::SetMagickSecurityPolicy(kPolicy, e) == MagickCore::MagickFalse) {
    Shared().policyErr = thrift::Error("image: the security policy could not be installed");
  }
  MagickCore::DestroyExceptionInfo(e);
  Apply(Limits{});
}

const char* CoderOf(std::string_view type) {
  static constexpr std::pair<std::string_view, const char*> kCoders[] = {
      {"png", "PNG"}, {"bmp", "BMP"}, {"jpeg", "JPEG"}, {"gif", "GIF"}, {"tiff", "TIFF"}, {"webp", "WEBP"},
  };
  for (const auto& [name, coder] : kCoders) {
    if (name == type) return coder;
  }
  return nullptr;
}

// Reading options of the header check and of the decode: the named coder, the
// first frame only, and no layers hidden in TIFF tags.
void PrepareRead(Magick::Image& image, const char* coder) {
  image.subImage(0);
  image.subRange(1);
  image.defineValue("tiff", "ignore-layers", "true");
  image.magick(coder);
}

bool Fits(size_t columns, size_t rows) {
  return columns > 0 && rows > 0 && static_cast<unsigned __int128>(columns) * rows <= MaxPixels();
}

// The canvas size in a WebP file's header, read by libwebp's own header
// reader: the library's WebP coder decodes the whole image even to tell its size.
std::optional<Size> WebpSize(std::string_view data) {
  int w = 0, h = 0;
  if (WebPGetInfo(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &w, &h) == 0) return std::nullopt;
  return Size{w, h};
}

std::chrono::nanoseconds CpuTime(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

void Start() { std::call_once(started, StartOnce); }

Limits Current() {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  return s.limits;
}

uint64_t MaxPixels() {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  return s.maxPixels;
}

void CheckSize(Size size) {
  if (size.w > 0 && size.h > 0 && Fits(static_cast<size_t>(size.w), static_cast<size_t>(size.h))) return;
  throw Magick::ErrorResourceLimit("image: a " + std::to_string(size.w) + "x" + std::to_string(size.h) +
                                   " image passes the pixel limit");
}

Admission::Admission(const Footprint& need) {
  State& s = Shared();
  std::unique_lock lock(s.mu);
  if (need.pixels > s.maxPixels) return;
  const bool small = need.work <= kSmallWork &&
                     need.bytes <= s.lanes[0].memory / static_cast<uint64_t>(s.lanes[0].slots);
  Lane& lane = s.lanes[small ? 0 : 1];
  if (need.bytes > lane.memory) return;
  const uint64_t me = s.arrivals++;
  lane.waiting.emplace(me, Clock::now());
  // Past its patience the longest waiter goes next; until then any transform
  // that fits may.
  auto mayGo = [&] {
    if (lane.running >= lane.slots || lane.held + need.bytes > lane.memory) return false;
    const auto& [first, since] = *lane.waiting.begin();
    return first == me || Clock::now() - since < s.limits.cpuBudget;
  };
  s.changed.wait(lock, [&] { return need.bytes > lane.memory || mayGo(); });
  lane.waiting.erase(me);
  if (need.bytes <= lane.memory) {  // new limits may have shrunk the lane meanwhile
    ++lane.running;
    lane.held += need.bytes;
    lane_ = small ? 0 : 1;
    bytes_ = need.bytes;
  }
  lock.unlock();
  s.changed.notify_all();  // the longest waiter may have changed
}

Admission::~Admission() {
  if (lane_ < 0) return;
  State& s = Shared();
  {
    std::lock_guard lock(s.mu);
    --s.lanes[lane_].running;
    s.lanes[lane_].held -= bytes_;
  }
  s.changed.notify_all();  // waiters need different amounts
}

Budget::Budget(std::chrono::nanoseconds cpu) : cpu_(cpu) {
  if (::pthread_getcpuclockid(::pthread_self(), &clock_) != 0) clock_ = CLOCK_THREAD_CPUTIME_ID;
  deadline_ = CpuTime(clock_) + cpu;
}

void Budget::Watch(Magick::Image& image) {
  MagickCore::SetImageInfoProgressMonitor(image.imageInfo(), &Budget::Monitor, this);
  MagickCore::SetImageProgressMonitor(image.image(), &Budget::Monitor, this);
}

bool Budget::Spent() { return spent_.load(std::memory_order_acquire) || CpuTime(clock_) >= deadline_; }

MagickCore::MagickBooleanType Budget::Monitor(const char* text, MagickCore::MagickOffsetType,
                                              MagickCore::MagickSizeType, void* budget) {
  Budget& b = *static_cast<Budget*>(budget);
  if (b.spent_.load(std::memory_order_acquire)) return MagickCore::MagickFalse;
  if (CpuTime(b.clock_) < b.deadline_) return MagickCore::MagickTrue;
  bool first = false;
  if (b.recording_.compare_exchange_strong(first, true)) {
    std::strncpy(b.stopped_, text != nullptr ? text : "", sizeof(b.stopped_) - 1);
    b.spent_.store(true, std::memory_order_release);
  }
  return MagickCore::MagickFalse;
}

void Budget::Check() {
  if (!Spent()) return;
  const bool stopped = spent_.load(std::memory_order_acquire);
  throw OverBudget("image: the transform spent its CPU budget of " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(cpu_).count()) + " ms" +
                   (stopped ? std::string(", stopped in ") + stopped_ : std::string()));
}

std::optional<Source> Ping(std::string_view data, std::string_view type) {
  const char* coder = CoderOf(type);
  if (coder == nullptr) return std::nullopt;
  try {
    Source src{Magick::Blob(data.data(), data.size()), coder, {}};
    if (type == "webp") {
      const std::optional<Size> size = WebpSize(data);
      if (!size || !Fits(static_cast<size_t>(size->w), static_cast<size_t>(size->h))) return std::nullopt;
      src.size = *size;
      return src;
    }
    Magick::Image probe;
    probe.quiet(true);
    PrepareRead(probe, coder);
    probe.ping(src.blob);  // the header only
    if (!Fits(probe.columns(), probe.rows())) return std::nullopt;
    src.size = {static_cast<int64_t>(probe.columns()), static_cast<int64_t>(probe.rows())};
    return src;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Magick::Image> Decode(const Source& src, Size atLeast, Budget& budget) {
  try {
    Magick::Image image;
    PrepareRead(image, src.coder);
    budget.Watch(image);
    if (atLeast.w > 0 && atLeast.h > 0) {
      image.defineValue("jpeg", "size", std::to_string(atLeast.w) + "x" + std::to_string(atLeast.h));
    }
    try {
      image.read(src.blob);
    } catch (const Magick::WarningCorruptImage&) {
      return std::nullopt;  // damaged or cut short: the decoder filled in what was missing
    } catch (const Magick::Warning&) {
      // any other warning leaves a whole image
    }
    if (image.columns() == 0 || image.rows() == 0) return std::nullopt;
    budget.Watch(image);
    image.quiet(true);
    image.strip();
    Repage(image);
    if (image.colorSpace() == Magick::CMYKColorspace) image.colorSpace(Magick::sRGBColorspace);
    return image;
  } catch (...) {
    return std::nullopt;
  }
}

void Repage(Magick::Image& image) { image.page(Magick::Geometry(0, 0, 0, 0)); }

}  // namespace pelkit::image::runtime

namespace pelkit::image {

thrift::Error Register() {
  runtime::Start();
  return runtime::Shared().policyErr;
}

void SetLimits(const Limits& limits) {
  runtime::Start();
  runtime::Apply(limits);
}

thrift::Error UseScratch(const std::string& dir) {
  runtime::Start();
  if (thrift::Error err = runtime::PrepareScratch(dir)) return err;
  // The library reads the variable whenever it makes a temporary file.
  if (::setenv("MAGICK_TEMPORARY_PATH", dir.c_str(), 1) != 0) {
    return thrift::Error("image: MAGICK_TEMPORARY_PATH cannot be set");
  }
  runtime::State& s = runtime::Shared();
  {
    std::lock_guard lock(s.mu);
    s.spill = true;
  }
  runtime::Apply(runtime::Current());
  return thrift::Error();
}

}  // namespace pelkit::image
