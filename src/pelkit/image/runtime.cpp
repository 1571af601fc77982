// Start-up, limits, security policy, transform slots and the guarded decoder.
#include "pelkit/image/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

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

struct State {
  std::mutex mu;
  std::condition_variable freed;  // a slot was left or the cap was raised
  Limits limits;                  // normalised: every field set
  int running = 0;
  thrift::Error policyErr;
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
  if (l.maxSide <= 0) l.maxSide = defaults.maxSide;
  if (l.maxConcurrent <= 0) l.maxConcurrent = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (l.memoryBytes == 0) l.memoryBytes = HalfPhysicalMemory();
  return l;
}

// The library's own limits, which it checks whenever it makes an image. A
// system policy may lower them further. With no disk, a pixel cache that does
// not fit in memory fails instead of spilling to temporary files; one thread
// per operation leaves the parallelism to the transform slots.
void Apply(const Limits& in) {
  const Limits l = Normalised(in);
  using R = Magick::ResourceLimits;
  R::width(static_cast<MagickCore::MagickSizeType>(l.maxSide));
  R::height(static_cast<MagickCore::MagickSizeType>(l.maxSide));
  R::area(static_cast<MagickCore::MagickSizeType>(l.maxPixel));
  R::memory(l.memoryBytes);
  R::map(0);
  R::disk(0);
  R::thread(1);
  State& s = Shared();
  {
    std::lock_guard lock(s.mu);
    s.limits = l;
  }
  s.freed.notify_all();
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

bool Fits(size_t columns, size_t rows, const Limits& l) {
  return columns > 0 && rows > 0 && columns <= static_cast<uint64_t>(l.maxSide) &&
         rows <= static_cast<uint64_t>(l.maxSide) &&
         static_cast<unsigned __int128>(columns) * rows <= static_cast<uint64_t>(l.maxPixel);
}

}  // namespace

void Start() { std::call_once(started, StartOnce); }

Limits Current() {
  State& s = Shared();
  std::lock_guard lock(s.mu);
  return s.limits;
}

void CheckSize(Size size) {
  const Limits l = Current();
  if (size.w > 0 && size.h > 0 && Fits(static_cast<size_t>(size.w), static_cast<size_t>(size.h), l)) return;
  throw Magick::ErrorResourceLimit("image: a " + std::to_string(size.w) + "x" + std::to_string(size.h) +
                                   " image passes the size limits");
}

Slot::Slot() {
  State& s = Shared();
  std::unique_lock lock(s.mu);
  s.freed.wait(lock, [&s] { return s.running < s.limits.maxConcurrent; });
  ++s.running;
}

Slot::~Slot() {
  State& s = Shared();
  {
    std::lock_guard lock(s.mu);
    --s.running;
  }
  s.freed.notify_one();
}

std::optional<Magick::Image> Decode(std::string_view data, std::string_view type) {
  const char* coder = CoderOf(type);
  if (coder == nullptr) return std::nullopt;
  try {
    Magick::Blob blob(data.data(), data.size());
    Magick::Image probe;
    probe.quiet(true);
    PrepareRead(probe, coder);
    probe.ping(blob);  // the header only
    if (!Fits(probe.columns(), probe.rows(), Current())) return std::nullopt;

    Magick::Image image;
    PrepareRead(image, coder);
    try {
      image.read(blob);
    } catch (const Magick::WarningCorruptImage&) {
      return std::nullopt;  // damaged or cut short: the decoder filled in what was missing
    } catch (const Magick::Warning&) {
      // any other warning leaves a whole image
    }
    if (image.columns() == 0 || image.rows() == 0) return std::nullopt;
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

thrift::Error Register(const Limits& limits) {
  runtime::Start();
  runtime::Apply(limits);
  return runtime::Shared().policyErr;
}

}  // namespace pelkit::image
