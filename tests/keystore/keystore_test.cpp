// Opening the key store at start: the node id across restarts, ids that do not
// parse, the working directory default, and the fatal failure to open.
#include "keystore/keystore.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/tempdir.h"
#include "pelkit/keystore/store.h"
#include "pelkit/util/tcodec.h"
#include "pelkit/util/zlib.h"
#include "sys/hooks.h"
#include "sys/server.h"

namespace keystore {
namespace {

namespace fs = std::filesystem;
namespace ks = pelkit::keystore;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Stores an otherwise empty KeyBean holding only KIVUUID, encoded and compressed, so a test fixes
// the stored node id text exactly.
void WriteStore(const std::string& dir, const std::string& node_id) {
  fs::create_directories(dir);
  ks::KeyBean b = ks::KeyBean::Empty();
  (*b.other)["KIVUUID"] = node_id;
  std::ofstream(dir + "/keystore.tdb", std::ios::binary) << pelkit::util::Zlib(pelkit::util::TEncode(b)).value;
}

class KeyStoreOpening : public ::testing::Test {
 protected:
  // The key store, adminStore and UUID are process-wide, so each test resets them here for the
  // next one.
  void TearDown() override {
    ks::keyStoreFile.reset();
    ks::adminStore.Load();
    UUID = 0;
  }
  kivtest::TempDir dir{"keystore"};
};

// The first InitAdmin makes an id and stores its decimal text. The second start must read that id
// back rather than make a new one.
TEST_F(KeyStoreOpening, NodeIdIsMadeOnceAndReadBack) {
  const std::string logs = dir.str() + "/logs";
  ASSERT_FALSE(InitAdmin(logs));
  const int64_t first = UUID;
  auto stored = ks::adminStore.GetOther("KIVUUID");
  ASSERT_TRUE(stored.second);
  EXPECT_EQ(stored.first, std::to_string(first));
  UUID = 0;
  ASSERT_FALSE(InitAdmin(logs));
  EXPECT_EQ(UUID, first);

  // The lowest int64 value round-trips through its text.
  WriteStore(logs, "-9223372036854775808");
  ASSERT_FALSE(InitAdmin(logs));
  EXPECT_EQ(UUID, INT64_MIN) << "a negative id reads back unchanged";
}

TEST_F(KeyStoreOpening, UnparsableNodeIdGivesZeroAndIsKept) {
  const std::string logs = dir.str() + "/logs";
  WriteStore(logs, "12ab");
  const std::string before = ReadAll(logs + "/keystore.tdb");
  // Set to 99 first, so the check proves InitAdmin itself writes 0. The unchanged file bytes show
  // the bad id is not rewritten.
  UUID = 99;
  ASSERT_FALSE(InitAdmin(logs));
  EXPECT_EQ(UUID, 0);
  EXPECT_EQ(ReadAll(logs + "/keystore.tdb"), before);
}

TEST_F(KeyStoreOpening, AStoreWithoutContentKeepsTheNodeIdItIsGiven) {
  const std::string logs = dir.str() + "/logs";
  fs::create_directories(logs);
  // A store file with two bytes and no content: the first start makes an id, and the second must
  // keep it.
  std::ofstream(logs + "/keystore.tdb", std::ios::binary) << std::string("\x78\x9c", 2);
  ASSERT_FALSE(InitAdmin(logs));
  const int64_t first = UUID;
  // An account added between starts must survive the second InitAdmin.
  ks::adminStore.PutAdmin("made-meanwhile", "pw", ks::kAdministrator);
  UUID = 0;
  ASSERT_FALSE(InitAdmin(logs));
  EXPECT_EQ(UUID, first) << "the node id made at the first start is kept";
  EXPECT_TRUE(ks::adminStore.GetAdmin("made-meanwhile")) << "accounts made meanwhile survive a restart";
}

// The table fixes the rules: one optional sign, then decimal digits with leading zeros allowed,
// within int64. Blanks, hex, exponents, a bare or doubled sign, and INT64_MAX + 1 are refused.
TEST(NodeIdText, ParsesSignedDecimalOnly) {
  struct {
    const char* text;
    bool ok;
    int64_t id;
  } cases[] = {
      {"0", true, 0},       {"-5", true, -5},     {"+7", true, 7},       {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},   {"9223372036854775808", false, 0},
      {"", false, 0},       {"-", false, 0},      {"+-1", false, 0},     {"++1", false, 0},
      {" 1", false, 0},     {"1 ", false, 0},     {"0x10", false, 0},    {"1e3", false, 0},
  };
  for (const auto& c : cases) {
    int64_t id = 0;
    EXPECT_EQ(ParseNodeId(c.text, id), c.ok) << c.text;
    // The output is checked only on success; on failure its value is left unchecked.
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.text;
    }
  }
}

TEST_F(KeyStoreOpening, LoadAdminNeedsTheDirectory) {
  // A missing directory is an error and is not created. On an existing store, loading leaves UUID
  // alone.
  EXPECT_TRUE(LoadAdmin(dir.str() + "/nothing"));
  EXPECT_FALSE(fs::exists(dir.str() + "/nothing"));
  WriteStore(dir.str() + "/logs", "31");
  ASSERT_FALSE(LoadAdmin(dir.str() + "/logs"));
  EXPECT_EQ(UUID, 0) << "the node id is not touched";
  EXPECT_EQ(ks::adminStore.GetOther("KIVUUID").first, "31");
}

TEST_F(KeyStoreOpening, InitWithoutDirectoryUsesTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  // KeyStoreInit("") is expected to use the working directory. The directory is restored before
  // the checks, so a failed check does not leave it changed.
  fs::current_path(dir.str());
  ::testing::internal::CaptureStdout();
  Register();
  sys::KeyStoreInit("");
  std::string out = ::testing::internal::GetCapturedStdout();
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir.str() + "/logs/keystore.tdb"));
  // The start line printed on standard output carries the node id just set.
  EXPECT_NE(out.find("kiv1.0.8 uuid[" + std::to_string(UUID) + "]"), std::string::npos) << out;
}

// Records that it was closed, in a file (the check runs in a child process).
class MarkingService : public sys::Server {
 public:
  explicit MarkingService(std::string mark) : mark_(std::move(mark)) {}
  // Closing is recorded in a file because EXPECT_EXIT runs its body in a child process, whose
  // memory the parent cannot see.
  thrift::Error Close() override {
    std::ofstream(mark_) << "closed";
    return {};
  }
  thrift::Error Serve() override { return {}; }

 private:
  std::string mark_;
};

TEST_F(KeyStoreOpening, UnopenableStoreEndsTheProcess) {
  // A plain file where logs/ should be makes the store impossible to open.
  std::ofstream(dir.str() + "/logs") << "a file where the directory should be";
  const std::string out = dir.str() + "/stdout";
  const std::string mark = dir.str() + "/closed";
  EXPECT_EXIT(
      {
        std::freopen(out.c_str(), "w", stdout);
        sys::Servers.Put(3, std::make_shared<MarkingService>(mark));
        Init(dir.str());
      },
      ::testing::ExitedWithCode(1), "");
  // rfind(..., 0) == 0 checks that the output starts with the failure text.
  EXPECT_EQ(ReadAll(out).rfind("keystore init failed: ", 0), 0u) << ReadAll(out);
  EXPECT_EQ(ReadAll(mark), "closed") << "every registered service is closed";
}

}  // namespace
}  // namespace keystore
