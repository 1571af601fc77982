// Markdown to HTML for the client file service: CommonMark without extensions,
// raw HTML in the source passed through unchanged.
#pragma once

#include <string>
#include <string_view>

#include "pelkit/util/shared_bytes.h"

namespace ux {

// '<html><body>' + fragment + '</body></html>'.
std::string addHtmlLabel(std::string_view fragment);

// The rendered HTML of `md`: the bare fragment when `flag` is exactly "1", a whole
// page (addHtmlLabel) for any other flag. When the rendering is empty (or the
// renderer fails), `md` itself comes back.
pelkit::util::SharedBytes md2html(const pelkit::util::SharedBytes& md, std::string_view flag);

}  // namespace ux
