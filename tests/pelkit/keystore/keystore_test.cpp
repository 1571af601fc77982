// The key store: records and their encoding, the file's round trip across a
// reload, files written and read by the stock Python runtime, damaged files that
// must never be overwritten, and the atomic, private rewrite.
#include "pelkit/keystore/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/hex.h"
#include "common/paths.h"
#include "common/tempdir.h"
#include "pelkit/util/digest.h"
#include "pelkit/util/tcodec.h"
#include "pelkit/util/zlib.h"

namespace pelkit::keystore {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; if the file cannot be opened, the result is an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void WriteAll(const std::string& path, std::string_view bytes) {
  // Binary mode with truncation, so the file holds exactly `bytes` and nothing left over from
  // before.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The stat result is ignored, so a missing file gives the zero-initialised inode. Tests compare
// inodes before and after a change to tell whether the file was replaced rather than left alone.
ino_t Inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// Each test gets its own temporary directory. `keyStoreFile` and `adminStore` are process-wide, so
// whatever a test leaves in them must be undone in TearDown.
class KeyStore : public ::testing::Test {
 protected:
  void TearDown() override {
    // Dropped first, so the following Load finds no file and leaves the store empty for the next
    // test.
    keyStoreFile.reset();
    adminStore.Load();  // back to an empty store that writes nothing
  }
  // Opens <dir>/keystore.tdb as the process's key store and loads it.
  void Open() {
    // Calling Open again on the same directory is how the tests reload the store from disk.
    auto r = NewKeyStore(dir.str() + "/logs", "keystore.tdb");
    ASSERT_FALSE(r.err) << r.err.Text();
    keyStoreFile = r.value;
    adminStore.Load();
  }
  std::string File() const { return dir.str() + "/logs/keystore.tdb"; }
  // Opens a key store file that holds `bytes`.
  void OpenWith(const std::string& bytes) {
    // WriteAll creates no directories, so the parent must exist before the file is written.
    fs::create_directories(dir.str() + "/logs");
    WriteAll(File(), bytes);
    Open();
  }
  // Runs the Python helper; its standard output.
  std::string Python(const std::string& verb) {
    // Arguments are the helper script, the generated Python bindings, the verb and the store file.
    // Standard output goes to a file so it can be read back after `std::system` returns.
    std::string cmd = "/usr/bin/python3 " + kivtest::SourcePath("tests/pelkit/keystore/keystore_py.py") + " " +
                      kivtest::BuildPath("tests/pelkit/keystore/gen-py") + " " + verb + " " + File() + " > " +
                      dir.str() + "/py.out";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return ReadAll(dir.str() + "/py.out");
  }

  kivtest::TempDir dir{"keystore"};
};

TEST(KeyStoreRecords, EncodingAndRequiredFields) {
  // `KeyBean::Empty()` encodes four empty container fields before the stop byte, while a default
  // `KeyBean` sets none of them and encodes to the stop byte alone.
  EXPECT_EQ(kivtest::SpacedHex(util::TEncode(KeyBean::Empty())), "1B 00 1B 00 1B 00 1B 00 00");
  EXPECT_EQ(kivtest::SpacedHex(util::TEncode(KeyBean())), "00");
  UserBean u;
  u.name = "a";
  u.pwd = "B";
  u.type = 2;
  // Name and pwd are encoded as length-prefixed strings; type is encoded as a single byte.
  EXPECT_EQ(kivtest::SpacedHex(util::TEncode(u)), "18 01 61 18 01 42 13 02 00");

  // Each input lacks one required field. In the last one, field 1 carries the wrong type, so it is
  // skipped rather than taken as the name.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {std::string(1, '\0'), "Required field Name is not set"},
      {std::string("\x18\x01\x61\x00", 4), "Required field Pwd is not set"},
      {std::string("\x18\x01\x61\x18\x00\x00", 6), "Required field Type is not set"},
      {std::string("\x15\x02\x18\x00\x13\x01\x00", 7), "Required field Name is not set"},  // name as i32
  };
  for (const auto& c : cases) {
    UserBean r;
    thrift::Error err = util::TDecode(std::string_view(c.bytes.data(), c.bytes.size()), r);
    EXPECT_EQ(err.Text(), c.text) << kivtest::SpacedHex(c.bytes);
    // Every missing-field failure is reported under the same error type.
    EXPECT_EQ(err.TypeId(), thrift::INVALID_DATA);
  }
  // A 32-character digest like the ones the store keeps, used to check that String() never prints
  // the password field.
  u.pwd = "0CC175B9C0F1B6A831C399E269772661";
  EXPECT_EQ(u.String().find(u.pwd), std::string::npos) << "the digest is not rendered";
}

TEST_F(KeyStore, NewFileIsAnEmptyStore) {
  // A store opened on a missing file creates a zero-byte file and writes nothing more until
  // something changes.
  Open();
  EXPECT_TRUE(adminStore.AdminList().empty());
  EXPECT_FALSE(adminStore.GetOther("KIVUUID").second);
  EXPECT_FALSE(adminStore.LoadFailed());
  EXPECT_EQ(ReadAll(File()), "");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // Neither group nor other may hold any permission bit.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the key store is private";
}

TEST_F(KeyStore, AnExistingFileReadableByOthersIsMadePrivate) {
  fs::create_directories(dir.str() + "/logs");
  WriteAll(File(), "");
  ASSERT_EQ(::chmod(File().c_str(), 0664), 0);
  Open();
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // An existing file is narrowed to exactly owner read and write, not merely stripped of group and
  // other bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyStore, AccountsAndTextsSurviveAReload) {
  Open();
  // PutAdmin with an existing name overwrites that account, so two accounts remain after three
  // puts.
  adminStore.PutAdmin("admin", "secret", kAdministrator);
  adminStore.PutAdmin("viewer", "v", kObserver);
  adminStore.PutAdmin("admin", "secret2", kAdministrator);  // replaces
  adminStore.PutOther("webaddr", "6146");
  Open();
  auto a = adminStore.GetAdmin("admin");
  ASSERT_TRUE(a);
  // The password is kept as its MD5 hex digest, never as the plain text.
  EXPECT_EQ(a->pwd, util::Md5Str("secret2"));
  EXPECT_EQ(a->pwd.size(), 32u);
  EXPECT_EQ(a->type, kAdministrator);
  EXPECT_EQ(adminStore.GetAdmin("viewer")->type, kObserver);
  EXPECT_EQ(adminStore.AdminList().size(), 2u);
  EXPECT_EQ(adminStore.GetOther("webaddr"), std::make_pair(std::string("6146"), true));

  std::string content = ReadAll(File());
  ASSERT_GE(content.size(), 2u);
  // 0x78 is the first byte of a standard zlib header, so the file is stored compressed.
  EXPECT_EQ(static_cast<unsigned char>(content[0]), 0x78) << "a zlib stream";
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  // A rewrite leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(File() + ".tmp"));

  adminStore.DelAdmin("viewer");
  Open();
  EXPECT_FALSE(adminStore.GetAdmin("viewer"));
}

TEST_F(KeyStore, RewritesOnlyOnRealChanges) {
  Open();
  adminStore.PutOther("k", "v");
  ino_t before = Inode(File());
  // Deleting an absent name changes nothing, so the file is not touched. PutOther, by contrast,
  // replaces the file even when the value is the same, which shows up as a new inode.
  adminStore.DelAdmin("nobody");
  EXPECT_EQ(Inode(File()), before) << "removing nothing does not rewrite the file";
  adminStore.PutOther("k", "v");
  EXPECT_NE(Inode(File()), before) << "PutOther rewrites even an unchanged value";
}

TEST_F(KeyStore, FilesWithoutContentAreNewStoresWrittenAtTheFirstChange) {
  // Each of these inputs holds no records, so it loads as a new store without a load failure, and
  // the file is only replaced at the first change.
  const std::string empty[] = {
      std::string(),                                    // an empty file
      std::string("\x78\x9c", 2),                       // only the zlib header
      std::string("\x78\x9c\x03", 3),                   // the start of an empty stream
      util::Zlib("").value,                             // a whole empty stream
  };
  for (const std::string& bytes : empty) {
    OpenWith(bytes);
    EXPECT_FALSE(adminStore.LoadFailed()) << kivtest::SpacedHex(bytes);
    EXPECT_TRUE(adminStore.AdminList().empty());
    adminStore.PutAdmin("admin", "pw", kAdministrator);
    EXPECT_NE(ReadAll(File()), bytes) << "written at the first change: " << kivtest::SpacedHex(bytes);
    Open();
    EXPECT_TRUE(adminStore.GetAdmin("admin")) << "the account survives a reload: " << kivtest::SpacedHex(bytes);
  }
}

TEST_F(KeyStore, UndecodableFilesLoadEmptyAndAreNeverOverwritten) {
  // A store file that is valid until it is damaged or cut short.
  KeyBean one = KeyBean::Empty();
  (*one.other)["KIVUUID"] = "12345";
  const std::string whole = util::Zlib(util::TEncode(one)).value;
  const std::string damaged[] = {
      std::string("not a key store at all"),            // neither zlib nor an encoding
      std::string("\x78\x9c\xff\xff\xff\xff", 6),           // a zlib header, then damage
      whole.substr(0, whole.size() / 2),                // a stream cut inside its content
  };
  // After a failed load, changes are kept in memory only, so the unreadable file stays as it was
  // and can still be recovered.
  for (const std::string& bytes : damaged) {
    OpenWith(bytes);
    EXPECT_TRUE(adminStore.LoadFailed()) << kivtest::SpacedHex(bytes);
    EXPECT_TRUE(adminStore.AdminList().empty());
    adminStore.PutAdmin("admin", "pw", kAdministrator);
    adminStore.PutOther("KIVUUID", "7");
    EXPECT_TRUE(adminStore.GetAdmin("admin")) << "changes stay in memory";
    EXPECT_EQ(ReadAll(File()), bytes) << "the damaged file is kept as it was";
  }
}

// A file holding the encoding without zlib compression loads just like a compressed one.
TEST_F(KeyStore, UncompressedEncodingLoads) {
  KeyBean b = KeyBean::Empty();
  UserBean u;
  u.name = "root";
  u.pwd = util::Md5Str("x");
  u.type = kAdministrator;
  b.admin->emplace("root", u);
  fs::create_directories(dir.str() + "/logs");
  WriteAll(File(), util::TEncode(b));
  Open();
  EXPECT_FALSE(adminStore.LoadFailed());
  ASSERT_TRUE(adminStore.GetAdmin("root"));
  EXPECT_TRUE(adminStore.GetAdmin("root")->Equals(&u));
}

TEST_F(KeyStore, ChangesBeforeLoadWriteNothing) {
  fs::create_directories(dir.str() + "/logs");
  KeyBean b = KeyBean::Empty();
  (*b.other)["KIVUUID"] = "42";
  const std::string good = util::Zlib(util::TEncode(b)).value;
  WriteAll(File(), good);
  // LoadKeyStore opens the file without loading it.
  auto r = LoadKeyStore(dir.str() + "/logs", "keystore.tdb");
  ASSERT_FALSE(r.err);
  keyStoreFile = r.value;
  // A change made before Load neither reaches the file nor survives Load, because Load replaces
  // the in-memory state with what the file holds.
  adminStore.PutAdmin("early", "pw", kAdministrator);  // before Load
  EXPECT_EQ(ReadAll(File()), good);
  adminStore.Load();
  EXPECT_EQ(adminStore.GetOther("KIVUUID").first, "42");
  EXPECT_FALSE(adminStore.GetAdmin("early"));
}

TEST_F(KeyStore, AFailedRewriteKeepsTheOldFile) {
  Open();
  adminStore.PutAdmin("admin", "pw", kAdministrator);
  const std::string before = ReadAll(File());
  // A directory sitting at the temporary file's path makes the rewrite fail, and the old file must
  // stay in place when it does.
  fs::create_directories(File() + ".tmp/blocker");  // the temporary file cannot be made
  adminStore.PutAdmin("other", "pw", kAdministrator);
  EXPECT_EQ(ReadAll(File()), before);
  fs::remove_all(File() + ".tmp");
  // Once the path is clear, a change of any kind writes the whole in-memory state, including the
  // account whose own rewrite failed.
  adminStore.PutOther("k", "v");
  Open();
  EXPECT_EQ(adminStore.AdminList().size(), 2u) << "the next rewrite carries every change";
}

TEST_F(KeyStore, LoadKeyStoreDoesNotCreateTheDirectory) {
  // A missing directory makes LoadKeyStore fail with a null value, whereas NewKeyStore creates the
  // nested directories and the file.
  auto r = LoadKeyStore(dir.str() + "/missing", "keystore.tdb");
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.value, nullptr);
  auto n = NewKeyStore(dir.str() + "/a/b", "keystore.tdb");
  EXPECT_FALSE(n.err);
  EXPECT_TRUE(fs::exists(dir.str() + "/a/b/keystore.tdb"));
}

TEST_F(KeyStore, FilesOfTheStockPythonRuntimeLoad) {
  fs::create_directories(dir.str() + "/logs");
  // The Python helper writes the store file, which is then read with Open.
  Python("write");
  Open();
  EXPECT_FALSE(adminStore.LoadFailed());
  auto root = adminStore.GetAdmin("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->pwd, util::Md5Str("root-pw"));
  EXPECT_EQ(root->type, kAdministrator);
  EXPECT_EQ(adminStore.GetAdmin("watcher")->type, kObserver);
  // The KIVUUID value is held as text, negative sign and all.
  EXPECT_EQ(adminStore.GetOther("KIVUUID").first, "-1234567890123");
  // Kept and written back although never used.
  EXPECT_EQ(adminStore.Snapshot().GetMq().count("q"), 1u);
}

// The helper prints the store as JSON. Each account appears as a list of name, digest and type;
// here the administrator's type is 1 and the observer's is 2, and the empty client and mq
// collections still appear.
TEST_F(KeyStore, TheStockPythonRuntimeReadsOurFiles) {
  Open();
  adminStore.PutAdmin("root", "root-pw", kAdministrator);
  adminStore.PutAdmin("eve", "e", kObserver);
  adminStore.PutOther("KIVUUID", "-5");
  std::string json = Python("read");
  EXPECT_EQ(json,
            "{\"admin\": {\"eve\": [\"eve\", \"" + util::Md5Str("e") + "\", 2], \"root\": [\"root\", \"" +
                util::Md5Str("root-pw") + "\", 1]}, \"client\": [], \"mq\": [], \"other\": {\"KIVUUID\": \"-5\"}}\n");
}

}  // namespace
}  // namespace pelkit::keystore
