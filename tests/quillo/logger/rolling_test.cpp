// Tests of rolling log files: size rolls and backup numbering, files shared
// by two loggers, failed renames, gzip, pruning and time rolling.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <set>
#include <thread>

#include "log_test_util.h"
#include "quillo/logger/backup.h"
#include "quillo/logger/logger.h"
#include "quillo/logger/testing.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using testutil::CaptureStdout;
using testutil::Lines;
using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Returns the names of the entries directly inside the directory, without their paths;
// subdirectories are included.
std::set<std::string> Names(const TempDir& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir.str())) out.insert(e.path().filename().string());
  return out;
}

// Sets access and modification times to t seconds. ASSERT here ends only this helper on failure,
// not the calling test.
void SetMtime(const std::string& path, int64_t t) {
  struct timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// Returns a logger with no console and FORMAT_NULL, so files hold just each message and its
// newline and the byte counts below are exact.
std::unique_ptr<Logging> Quiet() {
  auto l = NewLogger();
  l->SetConsole(false);
  l->SetFormat(FORMAT_NULL);
  return l;
}

// A file already at 150 MB, over the 100 MB limit, is rolled to kiv_1.log before the first line is
// written, so the new kiv.log holds only that line. Growing it again and calling Write rolls it to
// kiv_2.log the same way.
TEST(RollingTest, OversizedFileRollsBeforeTheFirstWrite) {
  TempDir dir;
  {
    std::ofstream f(dir / "kiv.log");
    f << "old";
  }
  fs::resize_file(dir / "kiv.log", 150 * MB);  // sparse: quick to make
  auto l = Quiet();
  ASSERT_FALSE(l->SetRollingFile(dir.str(), "kiv.log", 100, MB));
  l->Info("first");
  l->Flush();
  EXPECT_EQ(ReadFile(dir / "kiv.log"), "first\n");
  // The backup keeps all 150 MB of the old file, the sparse zeros included.
  EXPECT_EQ(fs::file_size(dir / "kiv_1.log"), static_cast<uintmax_t>(150 * MB));

  // The raw write path rolls the same way.
  fs::resize_file(dir / "kiv.log", 150 * MB);
  ASSERT_FALSE(l->SetRollingFile(dir.str(), "kiv.log", 100, MB));
  auto w = l->Write("raw\n");
  EXPECT_FALSE(w.err);
  l->Flush();
  EXPECT_EQ(ReadFile(dir / "kiv.log"), "raw\n");
  EXPECT_TRUE(fs::exists(dir / "kiv_2.log"));
}

// The limit is 1 KB and no backup count is set. 35 lines of 100 bytes make three full backups of
// 11 lines each, and none is deleted.
TEST(RollingTest, RollsAtTheLimitAndNeverDeletes) {
  TempDir dir;
  auto l = Quiet();
  ASSERT_FALSE(l->SetRollingFile(dir.str(), "kiv.log", 1, KB));
  const std::string line(99, 'a');  // 100 bytes with its newline
  for (int i = 0; i < 35; ++i) l->Info(line);
  l->Flush();
  // 10 lines reach 1000 bytes, the 11th finds 1000 < 1024 and is written, the
  // 12th finds 1100 >= 1024 and rolls first: every backup holds 11 lines.
  EXPECT_EQ(Names(dir), (std::set<std::string>{"kiv.log", "kiv_1.log", "kiv_2.log", "kiv_3.log"}));
  for (const char* b : {"kiv_1.log", "kiv_2.log", "kiv_3.log"}) EXPECT_EQ(fs::file_size(dir / b), 1100u) << b;
  // 35 − 33 = 2 lines, which is 200 bytes, stay in kiv.log.
  EXPECT_EQ(fs::file_size(dir / "kiv.log"), 200u);
}

// The size check comes before each write. With a 1-byte limit the empty file takes x, and then its
// 2 bytes make y roll first.
TEST(RollingTest, EmptyFileNeverRolls) {
  TempDir dir;
  WriteFile(dir / "kiv.log", "");
  auto l = Quiet();
  ASSERT_FALSE(l->SetRollingFile(dir.str(), "kiv.log", 1, 1));  // a 1-byte limit
  l->Info("x");  // finds the file empty: written without a roll
  l->Flush();
  EXPECT_EQ(Names(dir), std::set<std::string>{"kiv.log"});
  l->Info("y");  // now the file holds bytes over the limit
  l->Flush();
  EXPECT_EQ(ReadFile(dir / "kiv_1.log"), "x\n");
  EXPECT_EQ(ReadFile(dir / "kiv.log"), "y\n");
}

// Going by the cases, the next number is the count of existing stem_N backups (compressed ones
// too) plus one, raised while that name is taken. Files that do not start with the stem and an
// underscore are not counted. The stem and extension split at the last dot, and a name whose only
// dot leads is all stem.
TEST(RollingTest, BackupNumbers) {
  struct Case {
    std::string name;
    std::vector<std::string> present;
    std::string want;
  };
  const Case cases[] = {
      {"kiv.log", {}, "kiv_1.log"},
      {"kiv.log", {"kiv_1.log", "kiv_3.log"}, "kiv_4.log"},  // count 2 gives 3, taken
      {"kiv.log", {"kiv_2.log"}, "kiv_3.log"},                // count 1 gives 2, taken
      {"kiv.log", {"kiv_1.log.gz"}, "kiv_2.log"},             // a compressed backup holds its number
      {"kiv.log", {"kivX1.log", "other_1.log"}, "kiv_1.log"},
      {"app", {}, "app_1"},
      {".log", {}, ".log_1"},
      {"a.b.log", {"a.b_1.log"}, "a.b_2.log"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& p : c.present) WriteFile(dir / p, "b");
    WriteFile(dir / c.name, "content");
    auto l = Quiet();
    // The existing 7 bytes already exceed the 1-byte limit, so the first line rolls them.
    ASSERT_FALSE(l->SetRollingFile(dir.str(), c.name, 1, 1));
    l->Info("new");
    l->Flush();
    EXPECT_EQ(ReadFile(dir / c.want), "content") << c.name << " -> " << c.want;
    EXPECT_EQ(ReadFile(dir / c.name), "new\n") << c.name;
  }
}

// Logger b names the same file through /./. After a's 11 lines (1100 bytes), its 12th line rolls,
// and b's next line lands in the new kiv.log beside it, not in the backup. The check flushes only
// a.
TEST(RollingTest, TwoLoggersOnOnePathShareTheRoll) {
  TempDir dir;
  auto a = Quiet();
  auto b = Quiet();
  ASSERT_FALSE(a->SetRollingFile(dir.str(), "kiv.log", 1, KB));
  ASSERT_FALSE(b->SetRollingFile(dir.str() + "/./", "kiv.log", 1, KB));  // the same file
  const std::string line(99, 'a');
  for (int i = 0; i < 11; ++i) a->Info(line);
  a->Info("a rolls");
  b->Info("b after the roll");
  a->Flush();
  EXPECT_EQ(Lines(ReadFile(dir / "kiv_1.log")).size(), 11u);
  EXPECT_EQ(ReadFile(dir / "kiv.log"), "a rolls\nb after the roll\n");
}

// Eight threads split between two loggers on one file, with a 16 KB limit and 12000 lines in all.
// Each (t, i) pair is unique, so every line counted exactly once across kiv.log and the backups
// means that rolls from either logger lost or duplicated nothing. Each backup is at least the
// limit in size, and more than five exist.
TEST(RollingTest, ConcurrentLoggersRollingOneFileLoseNothing) {
  TempDir dir;
  auto a = Quiet();
  auto b = Quiet();
  ASSERT_FALSE(a->SetRollingFile(dir.str(), "kiv.log", 16, KB));
  ASSERT_FALSE(b->SetRollingFile(dir.str(), "kiv.log", 16, KB));
  constexpr int kThreads = 8, kLines = 1500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Odd threads use a, even ones use b.
      Logging& l = t % 2 ? *a : *b;
      for (int i = 0; i < kLines; ++i) l.Info("line", t, i, std::string(static_cast<size_t>(i % 40), '.'));
    });
  }
  for (auto& t : ts) t.join();
  a->Flush();
  std::map<std::string, int> seen;
  int backups = 0;
  for (const auto& n : Names(dir)) {
    std::string text = ReadFile(dir / n);
    if (n != "kiv.log") {
      ++backups;
      EXPECT_GE(text.size(), 16u * 1024) << n;  // a backup ends at the limit or above it
    }
    for (const auto& line : Lines(text)) {
      EXPECT_TRUE(RE2::FullMatch(line, R"(line \d \d+ \.*)")) << n << ": " << line;
      seen[line]++;
    }
  }
  EXPECT_GT(backups, 5);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (auto& [line, n] : seen) EXPECT_EQ(n, 1) << line;
}

// Removing kiv.log after one makes the roll for two fail to rename. Sixteen failure reports reach
// standard output, then the file is created anew holding two, and no backup exists. The line one
// went with the removed file.
TEST(RollingTest, FailedRenameKeepsTheLineAndReopens) {
  TempDir dir;
  auto l = Quiet();
  ASSERT_FALSE(l->SetRollingFile(dir.str(), "kiv.log", 1, 1));
  l->Info("one");
  // Someone removes the file: the next roll cannot rename it, 16 times.
  fs::remove(dir / "kiv.log");
  std::string console;
  {
    // The capture file sits beside the temporary directory so that it does not show in Names. The
    // pid keeps concurrent runs apart.
    CaptureStdout out(dir.str() + "/../stdout-" + std::to_string(::getpid()) + ".txt");
    l->Info("two");
    console = out.Text();
  }
  EXPECT_EQ(Lines(console).size(), 16u) << console;
  EXPECT_NE(console.find("rename"), std::string::npos);
  l->Flush();
  // The file is open again (created anew) and the line that caused the roll is in it.
  EXPECT_EQ(ReadFile(dir / "kiv.log"), "two\n");
  EXPECT_EQ(Names(dir), std::set<std::string>{"kiv.log"});
  fs::remove(dir.str() + "/../stdout-" + std::to_string(::getpid()) + ".txt");
}

// Inflates a whole gzip file held in memory. Window bits 15 + 16 accept only a gzip wrapper, and
// inflateGetHeader stores the header's original file name in name. inflate runs until it stops
// returning Z_OK, which must happen at the end of the stream.
std::string Gunzip(const std::string& path, std::string* inner_name) {
  std::string in = ReadFile(path), out;
  z_stream zs{};
  gz_header h{};
  char name[256] = {};
  h.name = reinterpret_cast<Bytef*>(name);
  h.name_max = sizeof name;
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  inflateGetHeader(&zs, &h);
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  *inner_name = name;
  return out;
}

// The 200 old lines exceed 1 KB, so the first line rolls them. WaitBackground waits for the
// compression, after which only kiv_1.log.gz is left. It holds the same bytes under the inner name
// kiv_1.log and is smaller than them. The next roll counts it and makes kiv_2.log.gz.
TEST(RollingTest, GzipCompressesBackups) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 200; ++i) content += "old line " + std::to_string(i) + "\n";
  WriteFile(dir / "kiv.log", content);
  auto l = Quiet();
  l->SetGzip(true);
  ASSERT_FALSE(l->SetRollingFile(dir.str(), "kiv.log", 1, KB));
  l->Info("new");
  l->WaitBackground();
  EXPECT_EQ(Names(dir), (std::set<std::string>{"kiv.log", "kiv_1.log.gz"}));
  std::string inner;
  EXPECT_EQ(Gunzip(dir / "kiv_1.log.gz", &inner), content);
  EXPECT_EQ(inner, "kiv_1.log");
  EXPECT_LT(fs::file_size(dir / "kiv_1.log.gz"), content.size());
  // The next backup counts the compressed one.
  WriteFile(dir / "kiv.log", content);
  ASSERT_FALSE(l->SetRollingFile(dir.str(), "kiv.log", 1, KB));
  l->Info("again");
  l->WaitBackground();
  EXPECT_TRUE(fs::exists(dir / "kiv_2.log.gz"));
}

// Going by the calls, the arguments are the compressed path, the inner name and the source. A
// directory at the compressed path makes both calls fail, and the failed compression leaves the
// source file as it was.
TEST(RollingTest, GzipFailureKeepsTheBackup) {
  TempDir dir;
  fs::create_directory(dir / "kiv_1.log.gz");  // the compressed name cannot be written
  EXPECT_TRUE(internal::Lgzip(dir / "kiv_1.log.gz", "kiv_1.log", dir / "missing.log"));
  WriteFile(dir / "b.log", "keep me");
  EXPECT_TRUE(internal::Lgzip(dir / "kiv_1.log.gz", "b.log", dir / "b.log"));
  EXPECT_EQ(ReadFile(dir / "b.log"), "keep me");
}

// MaxBackup keeps the three newest backups of kiv.log by modification time, not by number. By age
// in seconds, kiv_4 (50), kiv_1 (100) and kiv_3 (300) are kept, while the .gz backup (400) and
// kiv_2 (500) are removed. Files whose names do not fit the backup form, and the directory, are
// left even though they are older.
TEST(RollingTest, PruningKeepsTheNewestBackups) {
  TempDir dir;
  const int64_t now = ::time(nullptr);
  // Backups with ages that do not follow their numbers; other files around.
  const std::vector<std::pair<std::string, int64_t>> files = {
      {"kiv_1.log", now - 100}, {"kiv_2.log", now - 500},     {"kiv_3.log", now - 300},
      {"kiv_4.log", now - 50},  {"kiv_20240101.log.gz", now - 400},
      {"other.log", now - 900}, {"kiv.txt", now - 900},        {"kiv_x.log", now - 900}};
  for (auto& [n, t] : files) {
    WriteFile(dir / n, "b");
    SetMtime(dir / n, t);
  }
  fs::create_directory(dir / "kiv_9.log");  // a directory is never a backup
  SetMtime(dir / "kiv_9.log", now - 1000);
  internal::MaxBackup(dir.str(), "kiv.log", 3);
  EXPECT_EQ(Names(dir), (std::set<std::string>{"kiv_1.log", "kiv_3.log", "kiv_4.log", "other.log",
                                               "kiv.txt", "kiv_x.log", "kiv_9.log"}));
}

// The limit is 1 byte and two backups are kept. The first line goes into the empty file and each
// of the five later lines rolls, making kiv_1 to kiv_5, of which only kiv_4 and kiv_5 may remain.
TEST(RollingTest, RollWithKeptBackupsPrunes) {
  TempDir dir;
  auto l = Quiet();
  ASSERT_FALSE(l->SetRollingFileLoop(dir.str(), "kiv.log", 1, 1, 2));
  for (int i = 0; i < 6; ++i) {
    l->Info("line", i);
    l->WaitBackground();
    // Backups made in the same second must still age in order.
    for (const auto& n : Names(dir)) {
      // stoi of the text after kiv_ reads the backup number and stops at the dot. So kiv_5 is made
      // one second newer than kiv_4, and pruning by time follows the numbers.
      if (n != "kiv.log") SetMtime(dir / n, ::time(nullptr) - 100 + std::stoi(n.substr(4)));
    }
  }
  l->WaitBackground();
  auto names = Names(dir);
  names.erase("kiv.log");
  EXPECT_EQ(names, (std::set<std::string>{"kiv_4.log", "kiv_5.log"}));
}

// SplitName splits at the last dot, and a name whose only dot leads has no extension. The time is
// 07:08:09 local on the day set here; tm_mon counts from 0, and tm_isdst -1 lets mktime pick DST.
TEST(RollingTest, NamePartsAndTimeTexts) {
  EXPECT_EQ(internal::SplitName("kiv.log").stem, "kiv");
  EXPECT_EQ(internal::SplitName("kiv.log").ext, ".log");
  EXPECT_EQ(internal::SplitName("app").ext, "");
  EXPECT_EQ(internal::SplitName(".log").stem, ".log");
  EXPECT_EQ(internal::SplitName("a.b.c").stem, "a.b");

  struct tm tm {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 6;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  const int64_t t = ::mktime(&tm);
  EXPECT_EQ(internal::BackupStr4Time(MODE_HOUR, t), "2024050607");
  EXPECT_EQ(internal::BackupStr4Time(MODE_DAY, t), "20240506");
  EXPECT_EQ(internal::BackupStr4Time(MODE_MONTH, t), "202405");
  // TimeUntilNextWholeHour aims one second past the next hour. From 07:08:09 to 08:00:01 is 51 min
  // 52 s, from 07:00:00 it is 3601 s, and from 08:00:01 it is exactly 3600 s.
  EXPECT_EQ(internal::TimeUntilNextWholeHour(t), 51 * 60 + 52);  // to 08:00:01
  tm.tm_min = 0;
  tm.tm_sec = 0;
  EXPECT_EQ(internal::TimeUntilNextWholeHour(::mktime(&tm)), 3601);
  tm.tm_sec = 1;
  tm.tm_hour = 8;
  EXPECT_EQ(internal::TimeUntilNextWholeHour(::mktime(&tm)), 3600);

  // IsCurrentTime tells whether a time falls in the current hour, day or month; an unknown mode
  // gives false.
  const int64_t now = ::time(nullptr);
  EXPECT_TRUE(internal::IsCurrentTime(MODE_DAY, now));
  EXPECT_FALSE(internal::IsCurrentTime(MODE_DAY, now - 2 * 86400));
  EXPECT_FALSE(internal::IsCurrentTime(MODE_HOUR, now - 2 * 3600));
  EXPECT_FALSE(internal::IsCurrentTime(MODE_MONTH, now - 40 * 86400));
  EXPECT_TRUE(internal::IsCurrentTime(MODE_MONTH, now));
  EXPECT_FALSE(internal::IsCurrentTime(static_cast<MODE_TIME>(7), now));
}

// A file last written a period ago rolls on the first line into a backup named by the time of that
// last write. When that name is taken, _1 is added before the extension. The second line falls in
// the same period and does not roll, and SetRollingDaily behaves as MODE_DAY.
TEST(RollingTest, TimeRollingNamesTheBackupByTheLastWrite) {
  struct Case {
    MODE_TIME mode;
    int64_t age;
  };
  for (const Case& c : {Case{MODE_HOUR, 2 * 3600}, Case{MODE_DAY, 2 * 86400}, Case{MODE_MONTH, 40 * 86400}}) {
    TempDir dir;
    const int64_t last = ::time(nullptr) - c.age;
    const std::string stamp = internal::BackupStr4Time(c.mode, last);
    WriteFile(dir / "kiv.log", "yesterday\n");
    SetMtime(dir / "kiv.log", last);
    WriteFile(dir / ("kiv_" + stamp + ".log"), "taken");  // the plain name is taken
    auto l = Quiet();
    ASSERT_FALSE(l->SetRollingByTime(dir.str(), "kiv.log", c.mode));
    l->Info("today");
    l->Info("same period: no roll");
    l->Flush();
    // The stamp comes from the old file's modification time, not from the time of the roll.
    EXPECT_EQ(ReadFile(dir / ("kiv_" + stamp + "_1.log")), "yesterday\n") << stamp;
    EXPECT_EQ(ReadFile(dir / "kiv.log"), "today\nsame period: no roll\n");
  }
  TempDir dir;
  WriteFile(dir / "d.log", "old\n");
  SetMtime(dir / "d.log", ::time(nullptr) - 3 * 86400);
  auto l = Quiet();
  ASSERT_FALSE(l->SetRollingDaily(dir.str(), "d.log"));
  l->Info("new");
  l->Flush();
  EXPECT_EQ(ReadFile(dir / ("d_" + internal::BackupStr4Time(MODE_DAY, ::time(nullptr) - 3 * 86400) + ".log")),
            "old\n");
}

// A test clock read by the logger, including its timer thread, hence atomic.
std::atomic<int64_t> fake_now{0};
int64_t FakeNow() { return fake_now.load(); }

// The clock is faked and the idle delay cut to 20 ms. The timer thread rolls once the hour has
// passed on the fake clock without any write. The backup carries the hour of the last write, and
// kiv.log is reopened empty.
TEST(RollingTest, IdleTimerRollsAfterAPause) {
  TempDir dir;
  fake_now = ::time(nullptr);
  internal::SetClockForTest(FakeNow);
  internal::SetIdleDelayForTest(std::chrono::milliseconds(20));
  {
    auto l = Quiet();
    ASSERT_FALSE(l->SetRollingByTime(dir.str(), "kiv.log", MODE_HOUR));
    l->Info("first");
    fake_now += 5;  // a pause of more than 2 seconds arms the idle timer
    l->Info("after a pause");
    // The stamp of the hour in which both lines were written, taken before the clock jumps.
    const std::string stamp = internal::BackupStr4Time(MODE_HOUR, fake_now.load());
    fake_now += 2 * 3600;  // the hour passes without any write
    const std::string backup = dir / ("kiv_" + stamp + ".log");
    // The timer thread rolls when the machine lets it: the wait is generous.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(backup) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The backup appears at the roll's rename, before the log file is opened
    // again; a flush waits for the roll under way to end.
    l->Flush();
    EXPECT_EQ(ReadFile(backup), "first\nafter a pause\n");
    std::error_code ec;
    // The reopened file is empty, because no line came after the roll.
    EXPECT_EQ(fs::file_size(dir / "kiv.log", ec), 0u) << ec.message();
  }
  // Puts the real clock and the default delay back after the block has destroyed the logger, so
  // later tests are unaffected.
  internal::SetClockForTest(nullptr);
  internal::SetIdleDelayForTest(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace logger
