// The icon encoder: header and entry bytes, offsets, the image's own entry, and
// whole files read back by icotool and by a small independent parser.
#include "favik/ico.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/command.h"
#include "common/hex.h"
#include "common/tempdir.h"

namespace favik {
namespace {

class MagickEnv : public ::testing::Environment {
 public:
  void SetUp() override { Magick::InitializeMagick(nullptr); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new MagickEnv);

Magick::Image Solid(size_t w, size_t h) { return Magick::Image(Magick::Geometry(w, h), Magick::Color("#3080c0")); }

// Encodes into a string; the test fails on an error.
std::string EncodeToString(const Magick::Image& image, std::vector<SizePair>* sizes) {
  std::string out;
  thrift::Error err = Encode(
      [&out](std::string_view b) {
        out.append(b);
        return thrift::Error();
      },
      image, sizes);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

uint32_t LE32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// An entry as listed by `icotool -l`.
std::string IcotoolLine(int index, int w, int h) {
  return "--icon --index=" + std::to_string(index) + " --width=" + std::to_string(w) +
         " --height=" + std::to_string(h) + " --bit-depth=32 --palette-size=0";
}

// Every entry's PNG, checked by a parser of our own in Python: signature, the
// IHDR size equal to the entry's, 8-bit RGBA, payloads back to back up to the
// end of the file. Prints one "WxH" per entry.
constexpr char kCheckIco[] = R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
res, typ, n = struct.unpack('<HHH', d[:6])
assert (res, typ) == (0, 1), (res, typ)
end = 6 + 16 * n
for i in range(n):
    w, h, cc, r, planes, bpp, size, off = struct.unpack('<BBBBHHII', d[6 + 16 * i: 22 + 16 * i])
    assert (cc, r, planes, bpp) == (0, 0, 1, 32)
    assert off == end, (off, end)
    png = d[off:off + size]
    assert png[:8] == b'\x89PNG\r\n\x1a\n'
    pw, ph, depth, ctype = struct.unpack('>IIBB', png[16:26])
    assert (pw, ph, depth, ctype) == (w, h, 8, 6), (pw, ph, depth, ctype, w, h)
    end = off + size
    print('%dx%d' % (w, h))
assert end == len(d)
)";

std::string CheckWithPython(const kivtest::TempDir& dir, const std::string& ico) {
  kivtest::WriteFile(dir / "check.py", kCheckIco);
  kivtest::WriteFile(dir / "t.ico", ico);
  kivtest::CommandResult r = kivtest::Capture("/usr/bin/python3 " + dir / "check.py" + " " + dir / "t.ico" + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST(IcoRecords, LittleEndianLayout) {
  icoHeader h;
  h.Count = 0x0203;
  EXPECT_EQ(kivtest::SpacedHex(h.Bytes()), "00 00 01 00 03 02");
  EXPECT_EQ(icoHeader::Size(), 6u);
  icoEntry e;
  e.Width = 16;
  e.Height = 255;
  e.SizeInBytes = 0x01020304;
  e.Offset = 0x0a0b0c0d;
  EXPECT_EQ(kivtest::SpacedHex(e.Bytes()), "10 FF 00 00 01 00 20 00 04 03 02 01 0D 0C 0B 0A");
  EXPECT_EQ(icoEntry::Size(), 16u);
}

TEST(IcoEncode, SmallImageHasOnlyItsOwnEntry) {
  kivtest::TempDir dir("ico");
  const std::string ico = EncodeToString(Solid(16, 16), nullptr);
  ASSERT_GE(ico.size(), 22u);
  EXPECT_EQ(kivtest::SpacedHex(ico.substr(0, 6)), "00 00 01 00 01 00");
  EXPECT_EQ(kivtest::SpacedHex(ico.substr(6, 8)), "10 10 00 00 01 00 20 00");
  EXPECT_EQ(LE32(ico, 14), ico.size() - 22);  // the PNG's length
  EXPECT_EQ(LE32(ico, 18), 22u);              // its offset
  EXPECT_EQ(CheckWithPython(dir, ico), "16x16\n");
  kivtest::CommandResult listed = kivtest::Capture("icotool -l " + dir / "t.ico");
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, IcotoolLine(1, 16, 16) + "\n");
}

TEST(IcoEncode, CallersListIsExtendedAndOffsetsFollowThePayloads) {
  kivtest::TempDir dir("ico");
  std::vector<SizePair> sizes{{16, 16}, {32, 32}};
  const std::string ico = EncodeToString(Solid(40, 40), &sizes);
  EXPECT_EQ(sizes, (std::vector<SizePair>{{16, 16}, {32, 32}, {40, 40}}));
  EXPECT_EQ(kivtest::SpacedHex(ico.substr(0, 6)), "00 00 01 00 03 00");
  // Entry i starts at 6 + 16 i: its PNG length at +8, its offset at +12.
  EXPECT_EQ(LE32(ico, 6 + 12), 54u);
  EXPECT_EQ(LE32(ico, 22 + 12), 54u + LE32(ico, 6 + 8));
  EXPECT_EQ(LE32(ico, 38 + 12), LE32(ico, 22 + 12) + LE32(ico, 22 + 8));
  EXPECT_EQ(CheckWithPython(dir, ico), "16x16\n32x32\n40x40\n");
  kivtest::CommandResult listed = kivtest::Capture("icotool -l " + dir / "t.ico");
  EXPECT_EQ(listed.out, IcotoolLine(1, 16, 16) + "\n" + IcotoolLine(2, 32, 32) + "\n" + IcotoolLine(3, 40, 40) + "\n");
}

TEST(IcoEncode, OwnEntryIsCappedAt255KeepingTheRatio) {
  kivtest::TempDir dir("ico");
  struct Case {
    size_t w, h;
    std::vector<SizePair> list;
    std::string entries;
  } cases[] = {
      {1000, 500, {}, "255x127\n"},
      {300, 100, {{16, 16}, {32, 32}, {48, 48}, {64, 64}}, "16x16\n32x32\n48x48\n64x64\n255x85\n"},
      {257, 1000, {}, "65x255\n"},
      {255, 255, {}, "255x255\n"},
      // 1000 x 1 scales to 255 x 0.255: kept at 1, since 0 in an entry means 256.
      {1000, 1, {}, "255x1\n"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(CheckWithPython(dir, EncodeToString(Solid(c.w, c.h), &c.list)), c.entries) << c.w << "x" << c.h;
  }
}

TEST(IcoEncode, WriteFailuresEndTheEncoding) {
  for (int failAt : {0, 1, 2}) {  // the header, the first entry, the data block
    int calls = 0;
    thrift::Error err =
        Encode([&](std::string_view) { return calls++ == failAt ? thrift::Error("disk full") : thrift::Error(); },
               Solid(20, 20), nullptr);
    EXPECT_EQ(err.Text(), "disk full") << failAt;
    EXPECT_EQ(calls, failAt + 1) << "nothing is written after a failure";
  }
}

TEST(IcoEncode, EmptyImageOrZeroEntryIsAnError) {
  EXPECT_TRUE(Encode([](std::string_view) { return thrift::Error(); }, Magick::Image(), nullptr));
  std::vector<SizePair> zero{{0, 16}};
  EXPECT_TRUE(Encode([](std::string_view) { return thrift::Error(); }, Solid(20, 20), &zero));
}

TEST(IcoThumbnail, ExactSizeRgbaPng) {
  Magick::Image src(Magick::Geometry(40, 20), Magick::Color("red"));
  thrift::Result<std::string> png = getImageByThumbnails(src, {17, 31});
  ASSERT_FALSE(png.err) << png.err.Text();
  ASSERT_GE(png.value.size(), 26u);
  EXPECT_EQ(kivtest::SpacedHex(png.value.substr(16, 10)), "00 00 00 11 00 00 00 1F 08 06");
}

}  // namespace
}  // namespace favik
