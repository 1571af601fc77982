// Markdown rendering compared with the cmark command-line tool (--unsafe), the
// fragment, page and fall-back answers, and the bounds of one rendering: its
// memory, its CPU time, its client, and the image admission it shares.
#include "ux/markdown.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pelkit/image/image.h"
#include "pelkit/image/runtime.h"

#include "common/command.h"
#include "common/tempdir.h"

namespace {

using pelkit::util::SharedBytes;

// What `cmark --unsafe` prints for `md`.
std::string cmarkTool(const std::string& md) {
  // Writing the text to a file lets the input holding a NUL byte reach the tool whole, which a
  // shell argument could not carry. The directory goes when the function returns.
  kivtest::TempDir dir("md");
  const std::string file = dir / "in.md";
  kivtest::WriteFile(file, md);
  kivtest::CommandResult r = kivtest::Capture("cmark --unsafe '" + file + "'");
  EXPECT_EQ(r.status, 0);
  return r.out;
}

// Each rendered fragment must match cmark --unsafe byte for byte. The NUL input is built with an
// explicit length of 9 so its NUL and the text after it are kept.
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

// Only the exact flag 1 gives the bare fragment. Every other flag, including lookalikes with a
// space, a slash or an extra digit, wraps it in html and body tags.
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

// These texts render to no HTML at all. md2html then hands back the stored SharedBytes itself, as
// the equal data pointers show.
TEST(Markdown, NothingRenderedGivesTheStoredBytes) {
  for (std::string md : {"", "   \n\n", "[ref]: /target\n"}) {
    SharedBytes stored = SharedBytes::Own(std::string(md));
    SharedBytes got = ux::md2html(stored, "0");
    EXPECT_EQ(got.view(), md);
    EXPECT_EQ(got.data(), stored.data()) << "the stored bytes themselves, not a copy";
  }
}

// `piece` repeated until the text holds `bytes` bytes.
std::string Repeat(std::string_view piece, size_t bytes) {
  // Reserving one extra piece covers the last append, which can pass the target. The result holds
  // whole pieces and at least bytes bytes.
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out.append(piece);
  return out;
}

// A long document of the everyday kinds: headings, prose with emphasis and
// links, lists, quotes, code, raw HTML, reference links.
std::string OrdinaryDocument(size_t bytes) {
  std::string md;
  // Each section's index goes into its code, link targets and reference labels, so every reference
  // label is defined once and no two sections render alike.
  for (int i = 0; md.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    md += "## Section " + n + "\n\nSome *emphasised* and **strong** text with `code " + n +
          "` and a [link](https://example.com/" + n + " \"title\") and ![an image](/img/" + n +
          ".png). A [reference][r" + n + "] too.\n\n- item one\n- item *two*\n  1. nested\n\n> quoted " + n +
          "\n\n```text\nline " + n + "\n```\n\n<div class=\"note\">raw " + n + "</div>\n\n[r" + n +
          "]: /ref/" + n + "\n\n";
  }
  return md;
}

// Two ends of a connection; the first plays the server's socket.
struct Connection {
  // -1 marks an end already closed, so the destructor skips it.
  int fds[2] = {-1, -1};
  Connection() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~Connection() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void ClientLeaves() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

// tick keeps its default; only StopsAtAnyMomentLeaveNothingBehind sets it.
ux::RenderLimits Bounds(uint64_t memory, std::chrono::nanoseconds cpu, int fd = -1) {
  ux::RenderLimits l;
  l.memory = memory;
  l.cpu = cpu;
  l.clientFd = fd;
  return l;
}

// 960000 bytes of nested image brackets and 5 MiB of emphasis, built once and shared by several
// tests.
const std::string kNestedBrackets = Repeat("![[]()", 6 * 160000);
const std::string kEmphasisFlood = Repeat("*a* ", 5 << 20);

// The memory cap is 256 KiB plus 64 bytes per byte of document, at most 128 MiB: 1000 bytes gives
// 262144 + 64000. From 3 MiB up, SIZE_MAX included, the cap stays at 128 MiB, so the product never
// wraps below it. The CPU budget is the image library's default.
TEST(MarkdownBounds, MemoryGrowsWithTheDocumentUpToACap) {
  EXPECT_EQ(ux::markdownLimits(0).memory, 256u << 10);
  EXPECT_EQ(ux::markdownLimits(1000).memory, (256u << 10) + 64000);
  EXPECT_EQ(ux::markdownLimits(size_t{1} << 20).memory, (256u << 10) + (64u << 20));
  for (size_t big : {size_t{3} << 20, size_t{1} << 40, SIZE_MAX}) {
    EXPECT_EQ(ux::markdownLimits(big).memory, 128u << 20) << big;
  }
  EXPECT_EQ(ux::markdownLimits(10).cpu, pelkit::image::Limits{}.cpuBudget);
}

// The 3 MiB document reaches the capped range yet still renders in full. ASSERT_NE rules out the
// stored-bytes fall-back, and EXPECT_TRUE on == keeps megabytes of text out of a failure message.
TEST(MarkdownBounds, OrdinaryDocumentsRenderAsTheLibraryDoes) {
  for (size_t bytes : {size_t{4} << 10, size_t{3} << 20}) {
    const std::string md = OrdinaryDocument(bytes);
    SharedBytes got = ux::md2html(SharedBytes::Own(std::string(md)), "1");
    ASSERT_NE(got.view(), md) << "rendered, not the stored bytes";
    EXPECT_TRUE(got.view() == cmarkTool(md)) << bytes << " bytes render differently";
  }
}

// 64 MiB is enough for the 64 KiB document and 32 KiB is not. The emphasis flood outgrows even its
// own computed cap of 128 MiB.
TEST(MarkdownBounds, ARenderingStopsAtItsMemoryCap) {
  const std::string md = OrdinaryDocument(64 << 10);
  const std::string whole = cmarkTool(md);
  EXPECT_EQ(ux::renderBounded(md, Bounds(64 << 20, std::chrono::seconds(60))), whole);
  EXPECT_EQ(ux::renderBounded(md, Bounds(32 << 10, std::chrono::seconds(60))), std::nullopt);
  EXPECT_EQ(ux::renderBounded(kEmphasisFlood, ux::markdownLimits(kEmphasisFlood.size())), std::nullopt);
  // Each stop freed what the library held: the next rendering has its whole cap.
  EXPECT_EQ(ux::renderBounded(md, Bounds(64 << 20, std::chrono::seconds(60))), whole);
}

// Stops at every moment of the library's work, its checks as often as the clock
// allows, on several threads at once: each comes back empty and leaves nothing
// behind, whenever a check comes (during the stop itself included).
TEST(MarkdownBounds, StopsAtAnyMomentLeaveNothingBehind) {
  const std::string md = OrdinaryDocument(64 << 10);
  const std::string whole = cmarkTool(md);
  std::vector<std::future<int>> runs;
  for (int t = 0; t < 4; ++t) {
    runs.push_back(std::async(std::launch::async, [&, t] {
      int stopped = 0;
      for (int i = 0; i < 1000; ++i) {
        // Caps start at 16 KiB and step 37 bytes per run within a 512 KiB span, each thread offset
        // by 1009, so the threads stop at different points. The 50 µs tick keeps checks frequent.
        // A result that is neither empty nor the whole output ends the thread with -1.
        ux::RenderLimits l = Bounds((16 << 10) + ((i * 37 + t * 1009) % (512 << 10)), std::chrono::seconds(60));
        l.tick = std::chrono::microseconds(50);
        std::optional<std::string> got = ux::renderBounded(md, l);
        if (!got) ++stopped;
        else if (*got != whole) return -1;
      }
      return stopped;
    }));
  }
  // Each thread must have been stopped at least once, and a full rendering afterwards must still
  // come out whole.
  for (auto& run : runs) EXPECT_GT(run.get(), 0);
  EXPECT_EQ(ux::renderBounded(md, Bounds(64 << 20, std::chrono::seconds(60))), whole);
}

// The bracket document cannot finish in 200 ms of CPU, while a tiny one finishes within the same
// budget.
TEST(MarkdownBounds, ARenderingStopsAtItsCpuBudget) {
  EXPECT_EQ(ux::renderBounded(kNestedBrackets, Bounds(128 << 20, std::chrono::milliseconds(200))), std::nullopt);
  EXPECT_EQ(ux::renderBounded("*a*\n", Bounds(1 << 20, std::chrono::milliseconds(200))), "<p><em>a</em></p>\n");
}

// Under the limits md2html applies itself, both documents fall back to the stored bytes in
// fragment and page form alike.
TEST(MarkdownBounds, PathologicalDocumentsComeBackAsTheStoredBytes) {
  for (const std::string* md : {&kNestedBrackets, &kEmphasisFlood}) {
    SharedBytes stored = SharedBytes::Own(std::string(*md));
    for (std::string_view flag : {"1", "0"}) {
      SharedBytes got = ux::md2html(stored, flag);
      EXPECT_EQ(got.data(), stored.data()) << md->substr(0, 8) << " flag " << flag;
    }
  }
}

TEST(MarkdownBounds, ARenderingStopsOnceItsClientHasGone) {
  Connection gone;
  gone.ClientLeaves();
  // The peer is closed before the rendering starts, so even a tiny document with a 600 s budget
  // gives nothing.
  EXPECT_EQ(ux::renderBounded("*a*\n", Bounds(1 << 20, std::chrono::seconds(600), gone.fds[0])), std::nullopt);

  Connection present;
  EXPECT_EQ(ux::renderBounded("*a*\n", Bounds(1 << 20, std::chrono::seconds(600), present.fds[0])),
            "<p><em>a</em></p>\n");

  // The client leaves while the library is busy: the rendering stops long before its
  // budget (the test's own time limit would end it otherwise).
  Connection leaving;
  auto rendering = std::async(std::launch::async, [&] {
    return ux::renderBounded(kNestedBrackets, Bounds(128 << 20, std::chrono::seconds(600), leaving.fds[0]));
  });
  // The pause lets the rendering get deep into the library before the peer shuts its writing side.
  // The server end then reads end of stream while both descriptors stay open.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::shutdown(leaving.fds[1], SHUT_WR);
  EXPECT_EQ(rendering.get(), std::nullopt);
}

// Even-numbered threads hit their CPU budget while odd ones render the 256 KiB document in full,
// so a stop reaches only the rendering whose budget ran out.
TEST(MarkdownBounds, RenderingsOnManyThreadsStopOnlyThemselves) {
  const std::string md = OrdinaryDocument(256 << 10);
  const std::string whole = cmarkTool(md);
  std::vector<std::future<std::optional<std::string>>> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      if (i % 2 == 0) return ux::renderBounded(kNestedBrackets, Bounds(128 << 20, std::chrono::milliseconds(300)));
      return ux::renderBounded(md, Bounds(128 << 20, std::chrono::seconds(600)));
    }));
  }
  for (int i = 0; i < 6; ++i) {
    std::optional<std::string> got = runs[i].get();
    if (i % 2 == 0) {
      EXPECT_EQ(got, std::nullopt) << i;
    } else {
      EXPECT_TRUE(got == whole) << i;
    }
  }
}

// With the single concurrent slot held by an image admission, md2html waits until the slot is
// released. A memory limit below any rendering's cap then makes admission fail, and the stored
// bytes come back. The limits are reset at the end for later tests.
TEST(MarkdownBounds, RenderingsTakeTheImageTransformsAdmission) {
  using namespace pelkit::image;
  Limits one;
  one.maxConcurrent = 1;
  SetLimits(one);
  {
    Footprint small;
    small.pixels = 1;
    small.bytes = 1;
    small.work = 1;
    // Held in an optional so the slot can be released mid-scope by reset.
    std::optional<runtime::Admission> held(std::in_place, small);
    ASSERT_TRUE(*held);
    std::atomic<bool> done{false};
    auto rendering = std::async(std::launch::async, [&] {
      SharedBytes html = ux::md2html(SharedBytes::Own("*a*\n"), "1");
      done = true;
      return html.ToString();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "the rendering went ahead while the only slot was taken";
    held.reset();
    EXPECT_EQ(rendering.get(), "<p><em>a</em></p>\n");
  }
  Limits tiny;
  tiny.memoryBytes = 64 << 10;  // less than any rendering needs: no admission
  SetLimits(tiny);
  SharedBytes stored = SharedBytes::Own("*a*\n");
  EXPECT_EQ(ux::md2html(stored, "1").data(), stored.data());
  SetLimits(pelkit::image::Limits{});
}

}  // namespace
