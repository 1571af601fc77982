// Server-core utilities: addresses, URLs, timestamps, node ids and file opening.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/tempdir.h"
#include "pelkit/util/bytes.h"
#include "util/addr.h"
#include "util/file.h"
#include "util/nodeid.h"
#include "util/timefmt.h"

namespace {

TEST(ParseAddr, PortsAddressesAndRefusals) {
  struct Case {
    std::string in;
    std::string out;
    bool ok;
  };
  // By these cases, a bare 4- or 5-digit port gets a leading ':', and host:port stays as is, even
  // with an empty port. Other digit counts, no colon, empty input, letters, a leading space or a
  // sign are refused, and the value echoes the input.
  const Case cases[] = {
      {"6146", ":6146", true},      {"51220", ":51220", true},
      {":6146", ":6146", true},     {"0.0.0.0:6146", "0.0.0.0:6146", true},
      {"[::1]:80", "[::1]:80", true}, {"localhost:", "localhost:", true},
      {"61", "61", false},          {"614", "614", false},
      {"614600", "614600", false},  {"localhost", "localhost", false},
      {"", "", false},              {"61a6", "61a6", false},
      {" 6146", " 6146", false},    {"+614", "+614", false},
  };
  for (const auto& tc : cases) {
    auto r = util::ParseAddr(tc.in);
    EXPECT_EQ(r.value, tc.out) << tc.in;
    EXPECT_EQ(!r.err, tc.ok) << tc.in;
    if (r.err) {
      EXPECT_EQ(r.err.Text(), "error format :" + tc.in);
    }
  }
}

TEST(IsURL, SchemeAndHostRequired) {
  struct Case {
    const char* in;
    bool want;
  };
  // By these cases, a URL needs a scheme and a non-empty host. A bare path, a host:port, or a host
  // with a space is refused.
  const Case cases[] = {
      {"http://example.com:8080/a/b", true},
      {"https://h", true},
      {"http://127.0.0.1/img?x=1", true},
      {"/a/b", false},
      {"localhost:8080", false},
      {"localhost:8080/x", false},
      {"http://", false},
      {"http:///path", false},
      {"", false},
      {"http://a b/", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(util::IsURL(tc.in), tc.want) << tc.in;
}

TEST(TimestrampFormat, UtcAndLocalZone) {
  // A fixed zone makes the local time predictable.
  const char* old = std::getenv("TZ");
  // TZ is saved so that it can be restored, or unset again, at the end.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(util::TimestrampFormat(0), "1970-01-01 00:00:00");
  // The argument is in nanoseconds: 1715000000123456789 becomes second 1715000000, and the
  // fraction is dropped.
  EXPECT_EQ(util::TimestrampFormat(1715000000123456789), "2024-05-06 12:53:20");
  // -1 ns falls into the second before the epoch.
  EXPECT_EQ(util::TimestrampFormat(-1), "1969-12-31 23:59:59");
  setenv("TZ", "EST5", 1);
  tzset();
  // EST5 is five hours behind UTC, so the epoch shows as 19:00 the day before.
  EXPECT_EQ(util::TimestrampFormat(0), "1969-12-31 19:00:00");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(NodeId, CreatedIdsCheckAndEveryBitFlipBreaksThem) {
  for (int n = 0; n < 64; ++n) {
    int64_t id = util::CreateNodeId();
    ASSERT_TRUE(util::CheckNodeId(id)) << id;
    for (int bit = 0; bit < 64; ++bit) {
      // Each of the 64 single-bit flips of a valid id must fail the check.
      int64_t flipped = static_cast<int64_t>(static_cast<uint64_t>(id) ^ (uint64_t{1} << bit));
      EXPECT_FALSE(util::CheckNodeId(flipped)) << id << " bit " << bit;
    }
  }
}

TEST(NodeId, KnownValues) {
  // Seven zero bytes check to 0, so only 0 itself is valid among 0..255.
  EXPECT_TRUE(util::CheckNodeId(0));
  for (int last = 1; last < 256; ++last) EXPECT_FALSE(util::CheckNodeId(last)) << last;
  // CRC-8/SMBUS of "1234567" is 0x78.
  EXPECT_TRUE(util::CheckNodeId(pelkit::util::BytesToInt64(std::string("1234567") + '\x78')));
  EXPECT_FALSE(util::CheckNodeId(pelkit::util::BytesToInt64(std::string("1234567") + '\x79')));
}

TEST(OpenFile, PermissionBitsAreAppliedAsTheUmaskLeavesThemAndErrorsNameTheFile) {
  kivtest::TempDir tmp("openfile");
  const std::filesystem::path& dir = tmp.path();
  const std::string a = (dir / "a").string();
  // With umask 022, each file must end with mode perm & ~022, whether that adds bits to or removes
  // bits from its former mode.
  mode_t old = umask(022);
  struct Case {
    const char* what;
    mode_t before;  // 0: the file does not exist yet
    int flags;
    unsigned perm;
    mode_t after;
  } cases[] = {
      {"a new file", 0, O_RDWR | O_CREAT, 0666, 0644},
      {"an existing file with fewer bits", 0600, O_RDWR, 0666, 0644},
      {"an existing file with more bits", 0666, O_RDONLY, 0600, 0600},
      {"an existing file that already has them", 0640, O_RDWR, 0640, 0640},
  };
  for (const Case& c : cases) {
    // Only the later cases chmod first; the first case creates the file they reuse.
    if (c.before != 0) chmod(a.c_str(), c.before);
    auto r = util::OpenFile(a, c.flags, c.perm);
    ASSERT_FALSE(r.err) << c.what << ": " << r.err.Text();
    EXPECT_TRUE(r.value.is_open());
    struct stat st {};
    ASSERT_EQ(fstat(r.value.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.after) << c.what;
    EXPECT_FALSE(r.value.Close());
    EXPECT_FALSE(r.value.is_open());
  }
  umask(old);

  // A missing directory fails the open; the error text names the path, and no file is left open.
  auto missing = util::OpenFile((dir / "none" / "b").string(), O_RDONLY, 0666);
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err.Text().find("none/b"), std::string::npos) << missing.err.Text();
  EXPECT_FALSE(missing.value.is_open());
}

}  // namespace
