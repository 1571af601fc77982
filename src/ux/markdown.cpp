// Markdown rendering through cmark.
#include "ux/markdown.h"

#include <cmark.h>

#include <cstdlib>
#include <memory>

namespace ux {

namespace {

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

constexpr std::string_view kPageOpen = "<html><body>";
constexpr std::string_view kPageClose = "</body></html>";

}  // namespace

std::string addHtmlLabel(std::string_view fragment) {
  std::string page;
  page.reserve(kPageOpen.size() + fragment.size() + kPageClose.size());
  page.append(kPageOpen).append(fragment).append(kPageClose);
  return page;
}

pelkit::util::SharedBytes md2html(const pelkit::util::SharedBytes& md, std::string_view flag) {
  if (md.empty()) return md;
  // CMARK_OPT_UNSAFE: raw HTML and dangerous links pass through as written.
  std::unique_ptr<char, FreeDeleter> html(cmark_markdown_to_html(md.data(), md.size(), CMARK_OPT_UNSAFE));
  if (!html || html.get()[0] == '\0') return md;
  std::string_view fragment(html.get());
  if (flag == "1") return pelkit::util::SharedBytes::Own(std::string(fragment));
  return pelkit::util::SharedBytes::Own(addHtmlLabel(fragment));
}

}  // namespace ux
