// The image library behind the transcoder: its one-time start, the limits and
// security policy it runs under, the admission of transforms, their CPU
// budget, and the decoder that reads only what the sniffed type names.
#pragma once

// Before Magick++.h, which would otherwise declare assert's handler inside
// its own namespace.
#include <cassert>

#include <Magick++.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "pelkit/image/geometry.h"
#include "pelkit/image/image.h"
#include "pelkit/image/sketch.h"

namespace pelkit::image::runtime {

// Starts the library once (with default limits when Register has not run).
void Start();

// The limits in force.
Limits Current();

// The largest pixel count of an image: maxpixel, or less where the system
// policy of the library says so.
uint64_t MaxPixels();

// Throws (a Magick::ErrorResourceLimit) when an image of `size` would pass
// MaxPixels(); images are made only after this check.
void CheckSize(Size size);

// Admission of one transform. Transforms queue in two lanes: small ones (at
// most kSmallWork operations and a slice of the small lane's memory, such as
// thumbnails of ordinary photographs) have slots and pixel memory of their
// own, so that they never wait behind large ones. In its lane a transform
// waits until a slot and its pixel memory are free together and then takes
// both: it never holds a slot while it waits for memory. A transform that
// fits may go ahead of the longest waiter of its lane while that one has
// waited less than the CPU budget; after that, only the longest waiter may go,
// so no transform waits for ever.
class Admission {
 public:
  // Waits for the slot and memory that `need` asks for. Admits nothing (and
  // does not wait) when `need` passes MaxPixels() or more memory than its
  // lane has.
  explicit Admission(const Footprint& need);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  explicit operator bool() const { return lane_ >= 0; }
  bool small() const { return lane_ == 0; }

 private:
  int lane_ = -1;
  uint64_t bytes_ = 0;
};

// Work of a transform that may take the small lane: about 50 ms of one core.
inline constexpr double kSmallWork = 16e6;

// Thrown when a transform has spent its CPU budget.
class OverBudget : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The CPU time that one transform may spend. The library runs every operation
// on the calling thread, so that thread's CPU clock measures the transform.
// A watched image has the budget as its progress monitor, which the library
// asks at each row it decodes, encodes or computes: once the time is spent
// the monitor stops the operation under way at its next row (the library's
// own time limit cannot serve: it counts from the process's first image and
// ends the process). Check() then throws.
class Budget {
 public:
  explicit Budget(std::chrono::nanoseconds cpu);
  // Watches `image` and the images that reading into it or any operation on
  // it makes. The budget must outlive them.
  void Watch(Magick::Image& image);
  // Throws OverBudget, naming the operation it stopped, once the time is spent.
  void Check();

 private:
  static MagickCore::MagickBooleanType Monitor(const char* text, MagickCore::MagickOffsetType,
                                               MagickCore::MagickSizeType, void* budget);
  bool Spent();

  std::chrono::nanoseconds cpu_;
  clockid_t clock_{};
  std::chrono::nanoseconds deadline_{};
  std::atomic<bool> recording_{false};  // the monitor that stops first writes stopped_
  std::atomic<bool> spent_{false};      // set after stopped_ is written
  char stopped_[64] = {};               // the operation the monitor stopped
};

// A source whose header was read: the coder of its sniffed type and its size.
struct Source {
  Magick::Blob blob;  // the data, as the library reads it
  const char* coder;
  Size size;
};

// Reads the header of `data` with the coder of the sniffed `type` ("png",
// "bmp", "jpeg", "gif", "tiff"), or with libwebp's header reader for "webp";
// nothing for any other type, for a header that cannot be read (each reader
// refuses sides its format cannot hold), and for more pixels than MaxPixels().
std::optional<Source> Ping(std::string_view data, std::string_view type);

// Decodes the first frame of `src` under `budget`; nothing for data the coder
// cannot read or reads only in part. The image has no metadata, no virtual
// canvas offset, and RGB or grey colours. A JPEG may be decoded at 1/2, 1/4 or
// 1/8 of its size (by its decoder, far cheaper than decoding whole) while both
// sides stay at least `atLeast`'s; a zero `atLeast` decodes whole.
std::optional<Magick::Image> Decode(const Source& src, Size atLeast, Budget& budget);

// Resets the virtual canvas after a step that moves it (crop, rotate).
void Repage(Magick::Image& image);

}  // namespace pelkit::image::runtime
