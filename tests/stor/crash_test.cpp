// A child appends with sync on from several tasks while it compacts its full
// data files, and is killed with SIGKILL at random moments: while it appends
// and compacts, and while it starts (finishing the compaction the last kill
// interrupted). Each kill is then made a power cut: every byte of the data files
// that no flush of the child covered is put back to what the disk held before
// (power_cut.h), while the metadata store keeps everything. After each restart
// every acknowledged file reads back byte-identical, no read answers bytes that
// were never stored under its path or fails (metadata that named a record before
// it was flushed would read as damage here), no compaction is left unfinished,
// and every reference count equals the number of paths pointing at its content.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "common/paths.h"
#include "common/tempdir.h"
#include "crash_content.h"
#include "power_cut.h"
#include "stub/records.h"

extern char** environ;

namespace stor {
namespace {

constexpr int kRounds = 9;

std::string childPath() { return kivtest::BuildPath("tests/stor/stor_crash_child"); }

struct Round {
  std::map<std::string, long> acked;                // path -> n of its last acknowledged append
  std::map<std::string, std::set<long>> attempted;  // path -> every n begun on it
};

// Runs the child for a random while, kills it and collects its lines. With
// `early` the kill comes `ms` after the child began its start (most often
// while it finishes an interrupted compaction); else `ms` after it is ready.
void runChild(const std::string& backend, const std::string& dir, long base, int ms, bool early, Round& round) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string bin = childPath(), b = std::to_string(base);
  char* argv[] = {bin.data(), const_cast<char*>(backend.c_str()), const_cast<char*>(dir.c_str()), b.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ), 0) << bin;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);

  std::string out;
  char buf[65536];
  // Wait for the child to start or to be ready, then let it run.
  while (out.find(early ? "STARTING\n" : "READY\n") == std::string::npos) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "child ended before it was ready";
    out.append(buf, static_cast<size_t>(n));
  }
  ::usleep(static_cast<useconds_t>(ms) * 1000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);

  std::istringstream lines(out);
  std::string kind, task, path;
  long n;
  while (lines >> kind) {
    if (kind == "READY" || kind == "STARTING") continue;
    if (!(lines >> task >> path >> n)) break;  // a line cut by the kill
    if (kind == "B") round.attempted[path].insert(n);
    if (kind == "A") round.acked[path] = n;
  }
}

class CrashTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CrashTest, KilledAppendsLoseNothingAcknowledgedAndServeNoWrongBytes) {
  kivtest::TempDir dir;
  std::mt19937 rng(std::random_device{}());
  std::map<std::string, long> acked;
  std::map<std::string, std::set<long>> attempted;
  size_t total = 0;
  int64_t dropped = 0;
  for (int r = 0; r < kRounds; ++r) {
    Round round;
    const bool early = r % 3 == 2;  // every third kill aims at the start
    const int ms = early ? static_cast<int>(rng() % 30) : 150 + static_cast<int>(rng() % 350);
    const stortest::DiskImage before = stortest::imageOf(dir.str() + "/kivfile");
    runChild(GetParam(), dir.str(), (r + 1) * 10000000L, ms, early, round);
    if (HasFatalFailure()) return;
    const int64_t lost = stortest::dropUnflushed(dir.str() + "/kivfile", dir.str() + "/synced.log", before);
    ASSERT_GE(lost, 0) << "round " << r << ": the power cut could not be made";
    dropped += lost;
    for (auto& [p, n] : round.acked) acked[p] = n;
    for (auto& [p, ns] : round.attempted) attempted[p].insert(ns.begin(), ns.end());
    total += round.acked.size();

    auto db = New(stortest::crashStoreConfig(GetParam(), dir.str()));
    ASSERT_FALSE(db.status) << db.status.ToString();
    fileEg e(db.value, stortest::crashEngineConfig(dir.str()));
    ASSERT_FALSE(e.start());
    for (const auto& f : std::filesystem::directory_iterator(dir.str() + "/kivfile"))
      EXPECT_EQ(f.path().filename().string().find('_'), std::string::npos) << "round " << r << ": " << f.path();
    for (const auto& [path, ns] : attempted) {
      auto read = e.getData(path);
      EXPECT_TRUE(!read.status || read.status.IsNotFound()) << path << ": " << read.status.ToString();
      std::string got = read.value.ToString();
      auto a = acked.find(path);
      if (a == acked.end()) {
        // Never acknowledged: absent, or one of the contents begun on it.
        if (got.empty()) continue;
      } else if (got == stortest::crashContent(a->second)) {
        continue;
      }
      bool allowed = false;
      for (long n : ns) {
        if (a != acked.end() && n < a->second) continue;  // older than the last acknowledged
        allowed |= got == stortest::crashContent(n);
      }
      EXPECT_TRUE(allowed) << "round " << r << ": " << path << " read " << got.size() << " bytes";
    }
    // Reference counts equal the paths pointing at each content.
    std::map<std::string, int> refs, counts;
    int64_t paths = 0;
    ASSERT_FALSE(db.value->Scan("", [&](std::string_view k, std::string_view v) {
      if (k.size() != e.fingerprintLen()) return true;
      if (v.size() == e.fingerprintLen()) {
        ++refs[std::string(v)];
        ++paths;
      } else {
        stub::KivFileBean b;
        if (b.ParseFromString(std::string(v)) && b.has_storenode()) counts[std::string(k)] = b.refercount();
      }
      return true;
    }));
    for (const auto& [fp, n] : counts) EXPECT_EQ(refs[fp], n) << "round " << r;
    for (const auto& [fp, n] : refs) EXPECT_TRUE(counts.count(fp)) << "round " << r << ": a path names a missing content";
    EXPECT_EQ(e.count(), paths);
    e.close();
    CloseStores();
  }
  EXPECT_GT(total, 0u);
  EXPECT_GT(dropped, 0) << "no kill found a record written and not yet flushed";
}

INSTANTIATE_TEST_SUITE_P(Backends, CrashTest, ::testing::Values("leveldb", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace stor
