// A child defragments a data file and is killed with SIGKILL at each step in
// turn (and a second child at a step of the restart that finishes or undoes
// it); after the final restart every file reads back byte-identical, no
// temporary file is left, the data file is compacted exactly (a file whose
// records are all live is cut to their length) and every reference count is
// right.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/paths.h"
#include "common/tempdir.h"
#include "defrag_crash.h"
#include "pelkit/util/bytes.h"
#include "stor/keys.h"
#include "stub/records.h"

extern char** environ;

namespace stor {
namespace {

std::string childPath() { return kivtest::BuildPath("tests/stor/stor_defrag_child"); }

// Runs the child to its end; answers whether it was killed.
bool runChild(const std::vector<std::string>& args) {
  std::string bin = childPath();
  std::vector<char*> argv{bin.data()};
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << bin;
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return false;
}

class DefragCrash : public ::testing::TestWithParam<std::string> {
 protected:
  // A store whose retired data file X holds live and, unless allLive_, dead
  // records of several batches, and whose current file holds a few more.
  void prepare(const std::string& dir) {
    auto db = New(stortest::crashStoreConfig(GetParam(), dir));
    ASSERT_FALSE(db.status) << db.status.ToString();
    fileEg e(db.value, stortest::defragEngineConfig(dir));
    ASSERT_FALSE(e.start());
    for (const auto& [p, f] : stortest::defragFiles()) ASSERT_FALSE(e.append(p, f.content, f.compress).status);
    for (const auto& [p, f] : stortest::defragFiles()) {
      if (dead(f)) {
        ASSERT_FALSE(e.delData(p));
      }
    }
    x_ = e.current()->Node;
    ASSERT_FALSE(e.next(x_));
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(e.append("y/" + std::to_string(i), stortest::crashContent(i), 0).status);
    e.close();
    CloseStores();
  }

  // Restarts over `dir` and checks everything. X is compacted by then, unless
  // no kill left a copy of it behind: then it compacts now, exactly.
  void verify(const std::string& dir, const std::string& what) {
    SCOPED_TRACE(what);
    auto db = New(stortest::crashStoreConfig(GetParam(), dir));
    ASSERT_FALSE(db.status) << db.status.ToString();
    fileEg e(db.value, stortest::defragEngineConfig(dir));
    ASSERT_FALSE(e.start());
    int64_t live = 0;
    for (const auto& [p, f] : stortest::defragFiles()) {
      if (dead(f)) {
        EXPECT_TRUE(e.getData(p).status.IsNotFound()) << p;
        continue;
      }
      EXPECT_EQ(e.getData(p).value.ToString(), f.content) << p;
      auto cr = db.value->Get(e.fingerprint(f.content));
      stub::KivFileBean b;
      ASSERT_TRUE(!cr.status && b.ParseFromString(cr.value)) << p;
      EXPECT_EQ(b.storenode(), x_);
      EXPECT_EQ(b.refercount(), 1);
      live += static_cast<int64_t>(e.headerLen()) + b.size();
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e.getData("y/" + std::to_string(i)).value.ToString(), stortest::crashContent(i));
    for (const auto& entry : std::filesystem::directory_iterator(dir + "/kivfile"))
      EXPECT_EQ(entry.path().filename().string().find('_'), std::string::npos) << entry.path();
    const std::string path = dir + "/kivfile/" + x_;
    if (std::filesystem::file_size(path) == static_cast<uintmax_t>(stortest::defragEngineConfig(dir).fileSize)) {
      EXPECT_FALSE(e.defragAndCover(x_));
    }
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), live);
    const int64_t id = *strToInt(x_);
    EXPECT_EQ(pelkit::util::BytesToInt64(db.value->Get(LengthKey(id)).value), live);
    stub::KivNodeBean nb;
    ASSERT_TRUE(nb.ParseFromString(db.value->Get(NodeKey(id)).value));
    EXPECT_EQ(nb.rmsize(), 0);
    for (const auto& [p, f] : stortest::defragFiles()) {
      if (!dead(f)) {
        EXPECT_EQ(e.getData(p).value.ToString(), f.content) << p;
      }
    }
    e.close();
    CloseStores();
  }

  bool dead(const stortest::DefragFile& f) const { return f.dead && !allLive_; }

  // Kills the child at each step of compacting X in turn; answers how many
  // kills there were.
  int killAtEachStep() {
    kivtest::TempDir root;
    const std::string tmpl = root / "template";
    prepare(tmpl);
    if (HasFatalFailure()) return 0;
    int kills = 0;
    for (int k = 1;; ++k) {
      const std::string dir = root / ("run" + std::to_string(k));
      std::filesystem::copy(tmpl, dir, std::filesystem::copy_options::recursive);
      const bool killed = runChild({GetParam(), dir, std::to_string(k), x_});
      if (HasFailure()) return kills;
      if (!killed) {
        verify(dir, "ran to its end");
        break;
      }
      ++kills;
      // The restart itself is killed at one of its steps, then restarted again.
      runChild({GetParam(), dir, std::to_string(k)});
      verify(dir, "killed at step " + std::to_string(k));
      std::filesystem::remove_all(dir);
      if (HasFailure()) return kills;
    }
    return kills;
  }

  std::string x_;
  bool allLive_ = false;
};

TEST_P(DefragCrash, KillAtEachStepThenRestartLeavesEveryFileReadable) {
  // Every step of the defragmentation was hit: its copy's creation, each
  // batch's write and store write, and the syncs, publication, commit and
  // rename after the walk.
  EXPECT_GE(killAtEachStep(), 12);
}

TEST_P(DefragCrash, KillAtEachStepOfACutThenRestartLeavesEveryFileReadable) {
  allLive_ = true;
  // The steps of the walk and its undo, and the cut.
  EXPECT_GE(killAtEachStep(), 12);
}

INSTANTIATE_TEST_SUITE_P(Backends, DefragCrash, ::testing::Values("leveldb", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace stor
