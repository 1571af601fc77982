// Metadata dropped before decoding: every kind a file may carry is gone, the
// pixels are those of the same file without it, files cut anywhere are
// followed safely, and floods or bombs of metadata cost no more than the
// image they carry.
#include "pelkit/image/strip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "crafted.h"
#include "fixtures.h"

namespace pelkit::image {
namespace {

using namespace std::string_literals;
using crafted::LE16;
using crafted::LE32;
using crafted::PngChunk;
using pelkit::util::Int16ToBytes;

// The pixels of an encoded image, as one digest.
std::string PixelDigest(std::string_view bytes) { return imgtest::Decoded(bytes).signature(); }

// `plain` with `extra` inserted at `at`.
std::string Inserted(std::string plain, size_t at, const std::string& extra) { return plain.insert(at, extra); }

std::string WebpChunk(const std::string& fourcc, const std::string& body) {
  return fourcc + LE32(static_cast<uint32_t>(body.size())) + body + (body.size() % 2 != 0 ? "\0"s : ""s);
}

// A whole WebP file of `chunks`.
std::string Riff(const std::string& chunks) { return "RIFF" + LE32(static_cast<uint32_t>(4 + chunks.size())) + "WEBP" + chunks; }

// A plain file and the same image with metadata of every kind its format holds.
struct Pair {
  std::string what;
  std::string plain;
  std::string decorated;
  std::vector<std::string> gone;  // byte strings that only the metadata holds
};

std::vector<Pair> Pairs() {
  const Magick::Image noise = imgtest::Noise(64, 48);
  std::vector<Pair> pairs;

  const std::string png = imgtest::Bytes(noise, "PNG");
  const size_t afterIhdr = 8 + 25;
  pairs.push_back({"PNG", png,
                   Inserted(png, afterIhdr,
                            PngChunk("tEXt", "Comment\0secret-text"s) + PngChunk("zTXt", "Z\0\0\x78\x9c\x03\0\0\0\0\x01"s) +
                                PngChunk("iTXt", "I\0\0\0\0\0secret-itxt"s) + PngChunk("iCCP", "P\0\0\x78\x9c\x03\0\0\0\0\x01"s) +
                                PngChunk("eXIf", "MM\0*secret-exif"s) + PngChunk("prVt", "secret-private") +
                                PngChunk("acTL", "\0\0\0\x02\0\0\0\0"s)) +
                       "trailing-secret",
                   {"tEXt", "zTXt", "iTXt", "iCCP", "eXIf", "prVt", "acTL", "trailing-secret"}});

  const std::string jpeg = imgtest::Bytes(noise, "JPEG");
  const std::string app1 = "Exif\0\0secret-exif"s;
  const std::string app2 = "ICC_PROFILE\0secret-icc"s;
  const std::string com = "secret-comment";
  pairs.push_back({"JPEG", jpeg,
                   Inserted(jpeg, 2,
                            "\xff\xe1"s + Int16ToBytes(static_cast<uint16_t>(app1.size() + 2)) + app1 + "\xff\xe2"s +
                                Int16ToBytes(static_cast<uint16_t>(app2.size() + 2)) + app2 + "\xff\xfe"s +
                                Int16ToBytes(static_cast<uint16_t>(com.size() + 2)) + com) +
                       "trailing-secret",
                   {"secret-exif", "secret-icc", "secret-comment", "trailing-secret"}});

  Magick::Image flat = imgtest::Solid(64, 48, {200, 30, 30, 255});
  const std::string gif = imgtest::Bytes(flat, "GIF");
  const size_t afterTable = 13 + ((static_cast<unsigned char>(gif[10]) & 0x80) != 0
                                      ? 3 * (size_t{2} << (static_cast<unsigned char>(gif[10]) & 7))
                                      : 0);
  std::string later = crafted::WithLyingGifFrames(gif, 3, 16000, 16000);
  pairs.push_back({"GIF", gif,
                   Inserted(later, afterTable,
                            "\x21\xfe\x0esecret-comment\x00"s + "\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"s +
                                "\x21\x01\x0c" + std::string(12, '\0') + "\x0bsecret-text\x00"s),
                   {"secret-comment", "NETSCAPE", "secret-text"}});

  // The encoder's chunks, its canvas header apart.
  const std::string webp = imgtest::Bytes(noise, "WEBP");
  std::string image;
  std::string canvas = std::string("\0\0\0\0"s) + LE16(63) + '\0' + LE16(47) + '\0';
  for (size_t at = 12; at + 8 <= webp.size();) {
    const uint32_t size = static_cast<unsigned char>(webp[at + 4]) | static_cast<unsigned char>(webp[at + 5]) << 8 |
                          static_cast<unsigned char>(webp[at + 6]) << 16;
    const std::string chunk = webp.substr(at, 8 + size + size % 2);
    if (chunk.substr(0, 4) == "VP8X") {
      canvas = chunk.substr(8, 10);
    } else {
      image += chunk;
    }
    at += chunk.size();
  }
  std::string flagged = canvas;
  flagged[0] = static_cast<char>(flagged[0] | 0x2c);  // ICC, EXIF, XMP
  pairs.push_back({"WebP", Riff(WebpChunk("VP8X", canvas) + image),
                   Riff(WebpChunk("VP8X", flagged) + WebpChunk("ICCP", "secret-icc") + image +
                        WebpChunk("EXIF", "secret-exif") + WebpChunk("XMP ", "secret-xmp") +
                        WebpChunk("prvt", "secret-private")) +
                       "trailing-secret",
                   {"secret-icc", "secret-exif", "secret-xmp", "secret-private", "trailing-secret"}});
  return pairs;
}

TEST(Strip, EveryKindOfMetadataIsDroppedAndThePixelsStay) {
  for (const Pair& p : Pairs()) {
    const std::string type = imageType(p.plain);
    const std::string bare = stripMetadata(p.decorated, type);
    EXPECT_EQ(bare, stripMetadata(p.plain, type)) << p.what << ": what places the pixels is kept byte for byte";
    for (const std::string& secret : p.gone) {
      EXPECT_EQ(bare.find(secret), std::string::npos) << p.what << " still holds " << secret;
    }
    EXPECT_EQ(PixelDigest(bare), PixelDigest(p.plain)) << p.what;
  }
}

TEST(Strip, FilesCutAnywhereAreFollowedSafely) {
  for (const Pair& p : Pairs()) {
    const std::string type = imageType(p.plain);
    for (size_t n = 0; n <= p.decorated.size(); ++n) {
      const std::string cut = p.decorated.substr(0, n);
      const std::string bare = stripMetadata(cut, type);
      ASSERT_LE(bare.size(), cut.size() + 1) << p.what << " cut at " << n;
    }
  }
  // Lengths that run past the end, and other types, come back as they are.
  const std::string lying = "\x89PNG\r\n\x1a\n\x7f\xff\xff\xffIDAT"s;
  EXPECT_EQ(stripMetadata(lying, "png"), lying);
  EXPECT_EQ(stripMetadata("BM-whatever", "bmp"), "BM-whatever");
}

// A 64 x 64 PNG holding `n` text chunks before its pixels.
std::string PngWithTextFlood(int n) {
  const std::string png = imgtest::Bytes(imgtest::Noise(64, 64), "PNG");
  std::string flood;
  for (int i = 0; i < n; ++i) flood += PngChunk("tEXt", "k\0" + std::to_string(i));
  return Inserted(png, 8 + 25, flood);
}

// A zTXt chunk whose text inflates to `bytes` zero bytes.
std::string InflatingText(size_t bytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, Z_BEST_SPEED), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (size_t left = bytes; left > 0;) {
    const size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof(buf);
      EXPECT_NE(deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH), Z_STREAM_ERROR);
      out.append(buf, sizeof(buf) - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return PngChunk("zTXt", "bomb\0\0"s + out);
}

// The peak resident memory of the process so far, in KiB.
long PeakKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

class MetadataBombs : public ::testing::Test {
 protected:
  void TearDown() override { SetLimits(Limits{}); }
};

// Before, the decoder read each chunk (tens of seconds for this one) and the
// budget answered the stored bytes; now the thumbnail is made.
TEST_F(MetadataBombs, FloodsOfMetadataAreThumbnailedUnderTheBudget) {
  kivtest::TempDir dir("strip");
  const std::string flood = PngWithTextFlood(200000);
  ASSERT_GT(flood.size(), 3u << 20);
  thrift::Result<util::SharedBytes> thumb = imgtest::Transform(flood, 32, 32, 1);
  ASSERT_FALSE(thumb.err) << thumb.err.Text();
  EXPECT_EQ(imgtest::Identify(dir, thumb.value.view()), "PNG 32 32");
}

TEST_F(MetadataBombs, InflatingMetadataIsNeverInflated) {
  kivtest::TempDir dir("strip");
  const std::string png = imgtest::Bytes(imgtest::Noise(64, 64), "PNG");
  const std::string bomb = Inserted(png, 8 + 25, InflatingText(size_t{1} << 30));
  const long before = PeakKib();
  thrift::Result<util::SharedBytes> thumb = imgtest::Transform(bomb, 32, 32, 1);
  ASSERT_FALSE(thumb.err) << thumb.err.Text();
  EXPECT_EQ(imgtest::Identify(dir, thumb.value.view()), "PNG 32 32");
  EXPECT_LT(PeakKib() - before, 256 << 10) << "the text was inflated";
}

}  // namespace
}  // namespace pelkit::image
