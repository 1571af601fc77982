// The one-call codecs, and their agreement with tools we did not write: Python's
// zlib, python3-snappy and the zstd command.
#include "pelkit/compress/compress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/tempdir.h"
#include "pelkit/compress/codec.h"
#include "pelkit/compress/testdata.h"

namespace pelkit::compress {
namespace {

using testing::Compressible;
using testing::Random;

// The largest size_t, a cap that no output reaches.
constexpr size_t kNoCap = SIZE_MAX;

// Every level from 1 to 9 is read back with an exact cap, for empty, text-like and random input.
// The default-level Zlib output is then read back with no cap.
TEST(ZlibCodec, EveryLevelRoundTrips) {
  for (const std::string& in : {std::string(), Compressible(400), Random(5000)}) {
    for (int level = 1; level <= 9; ++level) {
      auto packed = ZlibLevel(in, level);
      ASSERT_FALSE(packed.err);
      auto back = UnZlib(packed.value, in.size());
      ASSERT_FALSE(back.err) << back.err.Text();
      EXPECT_EQ(back.value, in);
    }
    auto packed = Zlib(in);
    ASSERT_FALSE(packed.err);
    EXPECT_EQ(UnZlib(packed.value, kNoCap).value, in);
  }
}

// An out-of-range level is an error, and the value still holds the input unchanged.
TEST(ZlibCodec, RefusedLevelGivesInputBack) {
  for (int level : {10, -2, 100}) {
    auto r = ZlibLevel("abc", level);
    EXPECT_TRUE(r.err) << level;
    EXPECT_EQ(r.value, "abc");
  }
}

TEST(ZlibCodec, StreamCutShort) {
  const std::string in = Compressible(3000);
  const std::string packed = Zlib(in).value;
  // Dropping the last four bytes removes the trailer but leaves the compressed data whole.
  const std::string noTrailer = packed.substr(0, packed.size() - 4);

  // The strict reader needs the trailer. It returns no content on failure.
  auto strict = UnZlib(noTrailer, kNoCap);
  EXPECT_TRUE(strict.err);
  EXPECT_TRUE(strict.value.empty());

  // The lenient reader returns everything it could inflate, which here is all of the content.
  auto lenient = UnZlibPrefix(noTrailer, kNoCap);
  EXPECT_FALSE(lenient.err);
  EXPECT_EQ(lenient.value, in);

  // Cut in the middle: the lenient reader returns a prefix of the content.
  auto half = UnZlibPrefix(packed.substr(0, packed.size() / 2), kNoCap);
  EXPECT_FALSE(half.err);
  EXPECT_LT(half.value.size(), in.size());
  // Whatever the lenient reader returns must be an exact prefix of the input.
  EXPECT_EQ(half.value, in.substr(0, half.value.size()));
}

TEST(ZlibCodec, BadHeadersFailBothReaders) {
  const std::string packed = Zlib("hello").value;
  // Each case is a missing, truncated or broken two-byte header. Even the lenient reader must
  // refuse every one.
  const std::string bad[] = {
      "",
      std::string(1, '\x78'),
      "\x78\x9D" + packed.substr(2),          // check bits wrong
      "\x79\x9C" + packed.substr(2),          // method 9
      std::string("\x78\xBB\x00\x00", 4),     // preset dictionary wanted
      "plain text",
  };
  for (const std::string& b : bad) {
    EXPECT_TRUE(UnZlib(b, kNoCap).err);
    EXPECT_TRUE(UnZlibPrefix(b, kNoCap).err);
  }
}

TEST(ZstdCodec, AcceptsEmptyConcatenatedAndSkippableFrames) {
  EXPECT_EQ(UnZstd(Zstd("").value, kNoCap).value, "");
  // Input with no frames at all decodes to empty content without error.
  auto none = UnZstd("", kNoCap);
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());

  const std::string a = Compressible(5000), b = Random(3000);
  const std::string skippable("\x5A\x2A\x4D\x18\x03\x00\x00\x00xyz", 11);
  // The skippable frame between two data frames adds no bytes. The two frames' contents are joined
  // in order.
  auto both = UnZstd(Zstd(a).value + skippable + Zstd(b).value, kNoCap);
  ASSERT_FALSE(both.err) << both.err.Text();
  EXPECT_EQ(both.value, a + b);

  auto onlySkippable = UnZstd(skippable, kNoCap);
  EXPECT_FALSE(onlySkippable.err);
  EXPECT_TRUE(onlySkippable.value.empty());

  // Bytes after the last frame that do not form a frame are an error.
  EXPECT_TRUE(UnZstd(Zstd(a).value + "junk", kNoCap).err);
}

TEST(SnappyCodec, RoundTripsAndRefusesGarbage) {
  for (const std::string& in : {std::string(), Compressible(70000), Random(1000)}) {
    auto back = UnSnappy(Snappy(in), in.size());
    ASSERT_FALSE(back.err);
    EXPECT_EQ(back.value, in);
  }
  // Unlike the zstd reader, the snappy reader refuses empty input. It also refuses bytes left
  // after a whole block.
  EXPECT_TRUE(UnSnappy("", kNoCap).err);
  EXPECT_TRUE(UnSnappy("definitely not snappy", kNoCap).err);
  EXPECT_TRUE(UnSnappy(Snappy("abc") + "trailing", kNoCap).err);
}

// Runs the real tools over files in a private directory.
class ToolCrossCheck : public ::testing::Test {
 protected:
  // A missing tool fails the test through ASSERT rather than skipping it.
  void SetUp() override {
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import zlib, snappy' 2>/dev/null"), 0)
        << "scripts/setup installs python3-snappy";
    ASSERT_EQ(std::system("zstd --version >/dev/null 2>&1"), 0) << "scripts/setup installs zstd";
  }

  std::string Path(const char* name) const { return dir_ + "/" + name; }
  void Put(const char* name, const std::string& bytes) const {
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before a tool reads it.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Get(const char* name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Runs a Python snippet with IN and OUT bound to the files "in" and "out".
  void Python(const std::string& body) const {
    // The body goes inside a double-quoted shell argument, with real newlines between statements.
    // It must therefore avoid double quotes, '$' and backticks, which the shell would act on.
    const std::string cmd = "/usr/bin/python3 -c \"import sys, zlib, snappy\nIN='" + Path("in") +
                            "'\nOUT='" + Path("out") + "'\n" + body + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void Shell(const std::string& cmd) const { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  // tmp_ is declared before dir_, so the directory exists when dir_ copies its path. Swapping the
  // two would read tmp_ before it is built.
  kivtest::TempDir tmp_{"codec_tools"};
  const std::string dir_ = tmp_.str();
};

TEST_F(ToolCrossCheck, PythonZlibReadsOursAndWeReadPython) {
  const std::string in = Compressible(200000);
  // Levels 1, 5 and 9, each written by us and inflated by Python.
  for (int level = 1; level <= 9; level += 4) {
    Put("in", ZlibLevel(in, level).value);
    Python("open(OUT,'wb').write(zlib.decompress(open(IN,'rb').read()))");
    EXPECT_EQ(Get("out"), in) << level;
  }
  Put("in", in);
  // The reverse direction: Python compresses at level 9, and UnZlib must read it back under an
  // exact cap.
  Python("open(OUT,'wb').write(zlib.compress(open(IN,'rb').read(), 9))");
  auto back = UnZlib(Get("out"), in.size());
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value, in);
}

TEST_F(ToolCrossCheck, PythonSnappyReadsOursAndWeReadPython) {
  const std::string in = Compressible(100000) + Random(3000);
  Put("in", Snappy(in));
  Python("open(OUT,'wb').write(snappy.uncompress(open(IN,'rb').read()))");
  EXPECT_EQ(Get("out"), in);

  Put("in", in);
  // Python's snappy output must pass UnSnappy with a cap equal to the content size.
  Python("open(OUT,'wb').write(snappy.compress(open(IN,'rb').read()))");
  auto back = UnSnappy(Get("out"), in.size());
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value, in);
}

TEST_F(ToolCrossCheck, ZstdCommandReadsOursAndWeReadItsFrames) {
  const std::string a = Compressible(300000), b = Random(20000);
  Put("ours.zst", Zstd(a).value);
  // The zstd command must decode the frame we wrote to the same bytes.
  Shell("zstd -q -d -f '" + Path("ours.zst") + "' -o '" + Path("ours") + "'");
  EXPECT_EQ(Get("ours"), a);

  Put("a", a);
  Put("b", b);
  // From a file the frame records its size; from a pipe it cannot.
  Shell("zstd -q -f '" + Path("a") + "' -o '" + Path("a.zst") + "'");
  Shell("cat '" + Path("b") + "' | zstd -q -c > '" + Path("b.zst") + "'");
  const std::string sized = Get("a.zst"), unsized = Get("b.zst");
  // Both checks are ASSERTs because the cap checks below only test anything on a frame without a
  // stated size.
  ASSERT_EQ(DecodedSize(kTypeZstd, sized), a.size());
  ASSERT_FALSE(DecodedSize(kTypeZstd, unsized).has_value()) << "piped frames carry no size";

  auto one = UnZstd(unsized, b.size());
  ASSERT_FALSE(one.err) << one.err.Text();
  EXPECT_EQ(one.value, b);
  EXPECT_TRUE(UnZstd(unsized, b.size() - 1).err) << "the cap holds without a recorded size";

  // A sized frame followed by an unsized one, capped at their total, decodes to both contents in
  // order.
  auto both = UnZstd(sized + unsized, a.size() + b.size());
  ASSERT_FALSE(both.err) << both.err.Text();
  EXPECT_EQ(both.value, a + b);

  // Losing the last five bytes leaves an incomplete frame, which must fail even with no cap.
  EXPECT_TRUE(UnZstd(unsized.substr(0, unsized.size() - 5), kNoCap).err);
}

}  // namespace
}  // namespace pelkit::compress
