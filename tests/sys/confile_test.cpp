// Decoding of the JSON configuration file.
#include "sys/confile.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/tempdir.h"
#include "sys/flag.h"

namespace {

TEST(ConfFile, NotJsonOrNullGivesNone) {
  // Each text is either not JSON (truncated, trailing comma, a comment, trailing text) or JSON
  // null, and each gives no record at all.
  for (const char* text : {"", "{", "null", "{} x", "{\"a\":1,}", "// c\n{}"}) {
    EXPECT_FALSE(sys::DecodeConf(text).has_value()) << text;
  }
  // JSON that is not an object still gives a record, with every field empty.
  auto arr = sys::DecodeConf("[1,2]");
  ASSERT_TRUE(arr.has_value());
  // A plain number field reads 0 when empty, while optional fields like Mode stay unset.
  EXPECT_EQ(arr->FileSize, 0);
  EXPECT_FALSE(arr->Mode.has_value());
}

TEST(ConfFile, EveryKeyReachesItsField) {
  // Every known key is given a value that differs from its empty state, so a key wired to the
  // wrong field would show. The "unknown" object must be skipped without failing the decode.
  auto c = sys::DecodeConf(R"({
    "filesize": 100, "opaddr": ":7000", "webaddr": "", "listen": -1,
    "admin.ssl_certificate": "a.crt", "admin.ssl_certificate_key": "a.key",
    "ssl_certificate": "c.crt", "ssl_certificate_key": "c.key",
    "memlimit": 512, "data.maxsize": 2048, "init": true, "keystore": "k",
    "mode": 0, "sync": true, "compress": 2, "data.dir": "/tmp/d",
    "prefix.slash": true, "maxsigma": 2.5, "maxside": 300, "maxpixel": 9000,
    "resample": -3, "imgViewingRevProxy": "http://h/", "filehash": 3,
    "adminusername": "root", "adminpassword": "pw", "restrict": 80, "dbtype": 2,
    "unknown": {"x": 1},
    "db": {"Type": "sqlite", "Path": "/tmp/db",
           "leveldb": {"bloom_filter_bits": 10, "open_files_cache": 11,
                       "block_cache_size": 12, "write_buffer_size": 13},
           "sqlite": {"journal_mode": "WAL", "sync_mode": "NORMAL", "cache_size": 1,
                      "mmap_size": 2, "busy_timeout": 3, "auto_vacuum": "FULL",
                      "foreign_keys": true}}
  })");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->FileSize, 100);
  EXPECT_EQ(c->Opaddr, ":7000");
  // WebAddr is optional: a present empty string gives a value, unlike the null case further down.
  EXPECT_EQ(c->WebAddr, "");
  EXPECT_EQ(c->Listen, -1);
  EXPECT_EQ(c->Admin_Ssl_crt, "a.crt");
  EXPECT_EQ(c->Admin_Ssl_crt_key, "a.key");
  EXPECT_EQ(c->Ssl_crt, "c.crt");
  EXPECT_EQ(c->Ssl_crt_key, "c.key");
  EXPECT_EQ(c->Memlimit, 512);
  EXPECT_EQ(c->DataMaxsize, 2048);
  EXPECT_TRUE(c->Init);
  EXPECT_EQ(c->Keystore, "k");
  EXPECT_EQ(c->Mode, 0);
  EXPECT_EQ(c->Sync, true);
  EXPECT_EQ(c->Compress, 2);
  EXPECT_EQ(c->KivData, "/tmp/d");
  EXPECT_TRUE(c->SLASH);
  EXPECT_DOUBLE_EQ(c->MaxSigma, 2.5);
  EXPECT_EQ(c->MaxSide, 300);
  EXPECT_EQ(c->MaxPixel, 9000);
  EXPECT_EQ(c->Resample, -3);
  EXPECT_EQ(c->ImgViewingRevProxy, "http://h/");
  EXPECT_EQ(c->FileHash, 3);
  EXPECT_EQ(c->AdminUserName, "root");
  EXPECT_EQ(c->AdminPassword, "pw");
  EXPECT_EQ(c->Restrict, 80);
  EXPECT_EQ(c->DBType, 2);
  ASSERT_TRUE(c->DBConfig.has_value());
  EXPECT_EQ(c->DBConfig->Type, "sqlite");
  EXPECT_EQ(c->DBConfig->Path, "/tmp/db");
  ASSERT_TRUE(c->DBConfig->LevelDB.has_value());
  EXPECT_EQ(c->DBConfig->LevelDB->BloomFilterBits, 10);
  EXPECT_EQ(c->DBConfig->LevelDB->OpenFilesCache, 11);
  EXPECT_EQ(c->DBConfig->LevelDB->BlockCacheSize, 12);
  EXPECT_EQ(c->DBConfig->LevelDB->WriteBufferSize, 13);
  ASSERT_TRUE(c->DBConfig->SQLite.has_value());
  EXPECT_EQ(c->DBConfig->SQLite->JournalMode, "WAL");
  EXPECT_EQ(c->DBConfig->SQLite->SyncMode, "NORMAL");
  EXPECT_EQ(c->DBConfig->SQLite->CacheSize, 1);
  EXPECT_EQ(c->DBConfig->SQLite->MMapSize, 2);
  EXPECT_EQ(c->DBConfig->SQLite->BusyTimeout, 3);
  EXPECT_EQ(c->DBConfig->SQLite->AutoVacuum, "FULL");
  EXPECT_TRUE(c->DBConfig->SQLite->ForeignKeys);
}

TEST(ConfFile, KeysIgnoreCaseAndAnExactMatchWins) {
  // Matching ignores case at the top level and inside "db" and its sub-objects alike.
  auto c = sys::DecodeConf(R"({"FileSize": 7, "MODE": 3, "Data.Dir": "x",
                               "db": {"type": "leveldb", "PATH": "p", "LevelDB": {}}})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->FileSize, 7);
  EXPECT_EQ(c->Mode, 3);
  EXPECT_EQ(c->KivData, "x");
  EXPECT_EQ(c->DBConfig->Type, "leveldb");
  EXPECT_EQ(c->DBConfig->Path, "p");
  EXPECT_TRUE(c->DBConfig->LevelDB.has_value());
  EXPECT_FALSE(c->DBConfig->SQLite.has_value());

  // The exact key wins wherever it stands; among folded keys the last one.
  auto d = sys::DecodeConf(R"({"filesize": 1, "FILESIZE": 2, "Mode": 4, "MODE": 5})");
  // The exact key "filesize" wins even though "FILESIZE" comes later.
  EXPECT_EQ(d->FileSize, 1);
  // Neither "Mode" nor "MODE" is exactly "mode", so the last folded match, 5, wins.
  EXPECT_EQ(d->Mode, 5);
}

TEST(ConfFile, WrongTypedValuesLeaveTheirFieldEmpty) {
  // Each value here has the wrong JSON type or does not fit its field. The field stays empty (0,
  // false or unset), but decoding as a whole still succeeds.
  auto c = sys::DecodeConf(R"({
    "filesize": "100", "mode": 1.5, "sync": 1, "compress": 3000000000,
    "resample": 200, "opaddr": 5122, "webaddr": null, "listen": 1e3,
    "init": "true", "maxsigma": "2", "db": "leveldb", "memlimit": 18446744073709551615,
    "restrict": -2, "maxside": 12
  })");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->FileSize, 0);
  EXPECT_FALSE(c->Mode.has_value());
  EXPECT_FALSE(c->Sync.has_value());
  EXPECT_FALSE(c->Compress.has_value());  // beyond 32 bits
  EXPECT_EQ(c->Resample, 0);               // beyond 8 bits
  EXPECT_FALSE(c->Opaddr.has_value());
  EXPECT_FALSE(c->WebAddr.has_value());
  // 1e3 is a floating-point literal even though its value is whole, so it is not taken as an
  // integer.
  EXPECT_EQ(c->Listen, 0);
  // The string "true" is not a JSON boolean.
  EXPECT_FALSE(c->Init);
  EXPECT_EQ(c->MaxSigma, 0);
  EXPECT_FALSE(c->DBConfig.has_value());
  EXPECT_EQ(c->Memlimit, 0);  // beyond 64 bits signed
  // The other keys still apply.
  EXPECT_EQ(c->Restrict, -2);
  EXPECT_EQ(c->MaxSide, 12);

  // The same rule holds inside "db": a non-string Type gives "", and an array for leveldb gives no
  // LevelDB. An sqlite object still yields SQLite even though its only key is unusable.
  auto d = sys::DecodeConf(R"({"db": {"Type": 1, "leveldb": [], "sqlite": {"cache_size": "x"}}})");
  ASSERT_TRUE(d->DBConfig.has_value());
  EXPECT_EQ(d->DBConfig->Type, "");
  EXPECT_FALSE(d->DBConfig->LevelDB.has_value());
  ASSERT_TRUE(d->DBConfig->SQLite.has_value());
  EXPECT_EQ(d->DBConfig->SQLite->CacheSize, 0);
}

TEST(ConfFile, WhyTextGivesNoSettings) {
  // An empty reason means the text decodes into settings, even an empty object. Otherwise the
  // reason is either the parser's message with line, column and byte, or the JSON kind of a
  // non-object. An array is reported here although DecodeConf still returns an all-empty record
  // for it.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", ""},
      {R"({"filesize": 2})", ""},
      {"{\"a\": 1,\n}",
       "parse error at line 2, column 1 (byte 10): syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {"", "parse error at line 1, column 1 (byte 1): syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {"{\n\n  \"a\" 1}", "parse error at line 3, column 7 (byte 10): syntax error while parsing object separator - "
                            "unexpected number literal; expected ':'"},
      {"null", "it is JSON null, not an object"},
      {"[1,2]", "it is a JSON array, not an object"},
      {"\"x\"", "it is a JSON string, not an object"},
  };
  for (const auto& [text, why] : cases) EXPECT_EQ(sys::WhyTextGivesNoSettings(text), why) << text;
}

// The fixture restores Flags after each test and calls SetDefaults. As conf_test shows, that also
// clears Conf, which parsec fills from the file.
class ConfFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = sys::Flags;
  }
  void TearDown() override {
    sys::Flags = saved_;
    sys::SetDefaults();
  }
  kivtest::TempDir tmp_{"conffile"};
  const std::filesystem::path dir_ = tmp_.path();
  sys::Options saved_;
};

TEST_F(ConfFileOnDisk, ReadsTheFileNamedByTheOption) {
  auto file = dir_ / "k.json";
  std::ofstream(file) << R"({"filesize": 64})";
  // GetConfg reads and decodes the file named by Flags.c, and parsec stores that result in Conf.
  sys::Flags.c = file.string();
  auto c = sys::GetConfg();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->FileSize, 64);
  sys::parsec();
  EXPECT_EQ(sys::Conf.FileSize, 64);
}

TEST_F(ConfFileOnDisk, MissingDirectoryOrBrokenFileGivesAnEmptyConf) {
  std::ofstream(dir_ / "bad.json") << "{ not json";
  // A missing file, a directory and invalid JSON all give no record. Conf.FileSize is set to 9
  // first, so reading 0 afterwards proves parsec replaced Conf with an empty record rather than
  // leaving it.
  for (auto name : {dir_ / "absent.json", dir_, dir_ / "bad.json"}) {
    sys::Flags.c = name.string();
    EXPECT_FALSE(sys::GetConfg().has_value()) << name;
    sys::Conf.FileSize = 9;
    sys::parsec();
    EXPECT_EQ(sys::Conf.FileSize, 0) << name;
  }
}

TEST_F(ConfFileOnDisk, AFileThatExistsAndGivesNoSettingsIsReported) {
  std::ofstream(dir_ / "good.json") << R"({"filesize": 64})";
  std::ofstream(dir_ / "comma.json") << R"({"filesize": 64,})";
  const std::string abs = std::filesystem::absolute(dir_).lexically_normal().string();
  struct Case {
    std::filesystem::path file;
    std::string why;  // empty: nothing to report
  };
  // A missing file gives no reason, and neither does a good one. Reports name the file by its
  // absolute, normalised path.
  const Case cases[] = {
      {dir_ / "absent.json", ""},
      {dir_ / "good.json", ""},
      {dir_ / "comma.json",
       "the configuration file " + abs + "/comma.json gives no settings, so the built-in defaults are used: "
       "parse error at line 1, column 17 (byte 17): syntax error while parsing object key - unexpected '}'; "
       "expected string literal"},
      {dir_, "the configuration file " + abs + " gives no settings, so the built-in defaults are used: "
             "it cannot be read: "},
  };
  for (const auto& c : cases) {
    sys::Flags.c = c.file.string();
    std::string why = sys::WhyConfFileGivesNoSettings();
    // Reasons ending in ": " go on with a system error text that varies, so only their prefix is
    // checked.
    if (c.why.empty() || !c.why.ends_with(": ")) {
      EXPECT_EQ(why, c.why) << c.file;
    } else {
      EXPECT_TRUE(why.starts_with(c.why)) << c.file << ": " << why;
    }
  }
  // A relative name is reported by its absolute path.
  const auto here = std::filesystem::current_path();
  // The working directory is restored right after the call, so later tests and the temporary
  // directory's cleanup do not run inside dir_.
  std::filesystem::current_path(dir_);
  sys::Flags.c = "comma.json";
  std::string why = sys::WhyConfFileGivesNoSettings();
  std::filesystem::current_path(here);
  EXPECT_TRUE(why.starts_with("the configuration file " + abs + "/comma.json gives no settings")) << why;
}

}  // namespace
