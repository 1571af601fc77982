// Markdown rendering compared with the cmark command-line tool (--unsafe), and the
// fragment, page and fall-back answers.
#include "ux/markdown.h"

#include <gtest/gtest.h>

#include <string>

#include "common/command.h"
#include "common/tempdir.h"

namespace {

using pelkit::util::SharedBytes;

// What `cmark --unsafe` prints for `md`.
std::string cmarkTool(const std::string& md) {
  kivtest::TempDir dir("md");
  const std::string file = dir / "in.md";
  kivtest::WriteFile(file, md);
  kivtest::CommandResult r = kivtest::Capture("cmark --unsafe '" + file + "'");
  EXPECT_EQ(r.status, 0);
  return r.out;
}

TEST(Markdown, FragmentEqualsTheCmarkTool) {
  const std::string inputs[] = {
      "# Title\n\nSome *emphasis* and `code`.\n",
      "<div class=\"x\"><script>alert(1)</script></div>\n\ninline <b>bold</b>\n",  // raw HTML passes
      "[link](javascript:alert(1)) ![img](data:image/png;base64,AA)\n",          // links kept as written
      "| a | b |\n|---|---|\n| 1 | 2 |\n",                                          // no table extension
      "~~strike~~ www.example.com https://example.com\n",                        // no GFM extensions
      "- one\n- two\n  1. nested\n\n> quote\n\n```c\nint x;\n```\n",
      "caf\xc3\xa9 & <\n\nline\\\nbreak\n",
      std::string("nul\0byte\n", 9),
  };
  for (const std::string& md : inputs) {
    SharedBytes got = ux::md2html(SharedBytes::Own(std::string(md)), "1");
    EXPECT_EQ(got.view(), cmarkTool(md)) << md;
  }
}

TEST(Markdown, FlagChoosesFragmentOrPage) {
  const std::string fragment = cmarkTool("hi\n");
  auto render = [](std::string_view flag) {
    return ux::md2html(SharedBytes::Own("hi\n"), flag).ToString();
  };
  EXPECT_EQ(render("1"), fragment);
  for (std::string_view flag : {"", "0", "2", "11", " 1", "/1"}) {
    EXPECT_EQ(render(flag), "<html><body>" + fragment + "</body></html>") << flag;
  }
}

TEST(Markdown, NothingRenderedGivesTheStoredBytes) {
  for (std::string md : {"", "   \n\n", "[ref]: /target\n"}) {
    SharedBytes stored = SharedBytes::Own(std::string(md));
    SharedBytes got = ux::md2html(stored, "0");
    EXPECT_EQ(got.view(), md);
    EXPECT_EQ(got.data(), stored.data()) << "the stored bytes themselves, not a copy";
  }
}

}  // namespace
