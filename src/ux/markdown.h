// Markdown to HTML for the client file service: CommonMark without extensions,
// raw HTML in the source passed through unchanged, each rendering bounded in
// memory and CPU time and stopped once its client has gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pelkit/util/shared_bytes.h"

namespace ux {

// '<html><body>' + fragment + '</body></html>'.
std::string addHtmlLabel(std::string_view fragment);

// What one rendering may spend.
struct RenderLimits {
  uint64_t memory = 0;                // bytes the renderer may hold at once, its bookkeeping included
  std::chrono::nanoseconds cpu{0};    // CPU time of the rendering thread
  int clientFd = -1;                  // the client's socket (none: -1); the rendering stops once
                                      // the client has closed it or its sending side
  std::chrono::nanoseconds tick = std::chrono::milliseconds(5);  // time between two checks of the bounds
};

// The limits of a document of `size` bytes: 256 KiB and 64 bytes a byte of it,
// at most 128 MiB; the CPU budget of one image transform.
RenderLimits markdownLimits(size_t size);

// The HTML fragment of `md` as the library renders it, or none when the
// rendering would pass a limit or its client has gone. A rendering that is
// stopped leaves nothing behind. Renderings on different threads run apart.
std::optional<std::string> renderBounded(std::string_view md, const RenderLimits& limits);

// The rendered HTML of `md`: the bare fragment when `flag` is exactly "1", a whole
// page (addHtmlLabel) for any other flag. The rendering takes a slot and its
// memory from the image transforms' admission (it waits for them). When the
// rendering is empty, fails, passes its limits or its client (`clientFd`, -1
// for none) has gone, `md` itself comes back.
pelkit::util::SharedBytes md2html(const pelkit::util::SharedBytes& md, std::string_view flag, int clientFd = -1);

}  // namespace ux
