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
  std::condition_variable freed;  // a slot or memory given back, or new limits
  Limits limits;                  // normalised: every field set
  int running = 0;                // transforms holding a slot
  uint64_t memory = 0;            // the library's memory limit in force
  uint64_t shared = 0;            // bytes held by MemoryShares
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
  // The library accepts sizes strictly below its limits: one more lets the
  // limits themselves through, as the header check does.
  using R = Magick::ResourceLimits;
  R::width(static_cast<MagickCore::MagickSizeType>(l.maxSide) + 1);
  R::height(static_cast<MagickCore::MagickSizeType>(l.maxSide) + 1);
  R::area(static_cast<MagickCore::MagickSizeType>(l.maxPixel) + 1);
  R::memory(l.memoryBytes);
  R::map(0);
  R::disk(0);
  R::thread(1);
  State& s = Shared();
  {
    std::lock_guard lock(s.mu);
    s.limits = l;
    s.memory = R::memory();  // a system policy may have lowered it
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
  s.freed.notify_all();  // slot and memory waiters share the condition
}

MemoryShare::MemoryShare(Size decoded) {
  constexpr uint64_t kBytesPerPixel = 8, kImages = 2;
  const unsigned __int128 pixels = static_cast<unsigned __int128>(std::max<int64_t>(decoded.w, 0)) *
                                   static_cast<uint64_t>(std::max<int64_t>(decoded.h, 0));
  bytes_ = static_cast<uint64_t>(std::min<unsigned __int128>(pixels * kBytesPerPixel * kImages, UINT64_MAX / 2));
  State& s = Shared();
  std::unique_lock lock(s.mu);
  s.freed.wait(lock, [&] { return s.shared == 0 || s.shared + bytes_ <= s.memory; });
  s.shared += bytes_;
}

MemoryShare::~MemoryShare() {
  State& s = Shared();
  {
    std::lock_guard lock(s.mu);
    s.shared -= bytes_;
  }
  s.freed.notify_all();  // waiters need different amounts
}

std::optional<Source> Ping(std::string_view data, std::string_view type) {
  const char* coder = CoderOf(type);
  if (coder == nullptr) return std::nullopt;
  try {
    Source src{Magick::Blob(data.data(), data.size()), coder, {}};
    Magick::Image probe;
    probe.quiet(true);
    PrepareRead(probe, coder);
    probe.ping(src.blob);  // the header only
    if (!Fits(probe.columns(), probe.rows(), Current())) return std::nullopt;
    src.size = {static_cast<int64_t>(probe.columns()), static_cast<int64_t>(probe.rows())};
    return src;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Magick::Image> Decode(const Source& src, Size atLeast) {
  try {
    Magick::Image image;
    PrepareRead(image, src.coder);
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

}  // namespace pelkit::image
