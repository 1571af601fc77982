// The server registry, the process object's stop walk, the pid file, the banner
// and the centred log line.
#include "sys/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/tempdir.h"
#include "sys/fmtlog.h"
#include "sys/pidfile.h"
#include "sys/startup.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records every Serve and Close it sees, in order, across services.
struct Journal {
  // The lock is needed because each Serve runs on its own thread.
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so callers compare it without holding the mutex.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
  void clear() {
    std::lock_guard lock(mu);
    events.clear();
  }
};

// Selects whether `act` returns no error, returns an error, or throws.
enum class Fault { kNone, kError, kThrow };

class FakeService : public sys::Server {
 public:
  FakeService(Journal& j, std::string name, Fault close_fault, Fault serve_fault = Fault::kNone)
      : j_(j), name_(std::move(name)), close_(close_fault), serve_(serve_fault) {}
  thrift::Error Close() override { return act("close " + name_, close_); }
  thrift::Error Serve() override { return act("serve " + name_, serve_); }

 private:
  // The event is journaled before the fault is applied, so a throwing call is still recorded. The
  // default `{}` is the empty error the tests read as success.
  thrift::Error act(std::string what, Fault f) {
    j_.add(what);
    if (f == Fault::kThrow) throw std::runtime_error(what);
    if (f == Fault::kError) return thrift::Error(what + " failed");
    return {};
  }
  Journal& j_;
  std::string name_;
  Fault close_, serve_;
};

class Registry : public ::testing::Test {
 protected:
  // Servers is process-wide, so every key a test may have put is removed to keep later tests
  // starting empty.
  void TearDown() override {
    for (int64_t k : {1, 3, 4, 5}) sys::Servers.Del(k);
  }
  // Keys put in an order that is neither ascending nor descending.
  void registerAll(Fault close3, Fault close4, Fault serve4 = Fault::kNone) {
    // The put order 4, 1, 5, 3 is what lets the tests see that the walks sort by key rather than
    // by insertion.
    sys::Servers.Put(4, std::make_shared<FakeService>(j_, "4", close4, serve4));
    sys::Servers.Put(1, std::make_shared<FakeService>(j_, "1", Fault::kNone));
    sys::Servers.Put(5, std::make_shared<FakeService>(j_, "5", Fault::kNone));
    sys::Servers.Put(3, std::make_shared<FakeService>(j_, "3", close3));
  }
  Journal j_;
};

// Service 3's Close throws and service 4's returns an error, yet the walk goes on to 1 and the
// overall Close result is still empty.
TEST_F(Registry, CloseWalksDescendingPastFailingServices) {
  registerAll(Fault::kThrow, Fault::kError);
  EXPECT_FALSE(sys::Service->Close());
  std::vector<std::string> want = {"close 5", "close 4", "close 3", "close 1"};
  EXPECT_EQ(j_.snapshot(), want);
}

TEST_F(Registry, CloseWithNothingRegisteredSucceeds) {
  EXPECT_FALSE(sys::Service->Close());
  EXPECT_TRUE(j_.snapshot().empty());
}

// The loop runs once with a returned error and once with a throw from service 4's Serve. The
// journal is cleared between rounds.
TEST_F(Registry, StartWalksAscendingAndAFailingServeStopsNothing) {
  for (Fault serve4 : {Fault::kError, Fault::kThrow}) {
    registerAll(Fault::kNone, Fault::kNone, serve4);
    // The order is seen from inside the Serves, whose threads a loaded machine
    // may be slow to run: the gap leaves each one time to begin before the next.
    sys::startServices(1s);
    // Each Serve runs in its own thread; the last one may still be on its way.
    for (int i = 0; i < 6000 && j_.snapshot().size() < 4; ++i) std::this_thread::sleep_for(5ms);
    std::vector<std::string> want = {"serve 1", "serve 3", "serve 4", "serve 5"};
    EXPECT_EQ(j_.snapshot(), want) << (serve4 == Fault::kThrow ? "thrown" : "returned");
    j_.clear();
  }
}

// A blank goes only between two neighbours that are both non-text. "a",1 gives "a1" but 1,2 gives
// "1 2". A thrift::Error counts as non-text, hence "xboom 7".
TEST(FmtLog, JoinsValuesWithBlanksOnlyBetweenNonTexts) {
  EXPECT_EQ(sys::Sprint("a", 1), "a1");
  EXPECT_EQ(sys::Sprint(1, 2), "1 2");
  EXPECT_EQ(sys::Sprint(1, "a", 2), "1a2");
  EXPECT_EQ(sys::Sprint("kiv", "1.0.8", " uuid[", int64_t{-42}, "]"), "kiv1.0.8 uuid[-42]");
  EXPECT_EQ(sys::Sprint(true, 1.5), "true 1.5");
  EXPECT_EQ(sys::Sprint(std::string("x"), thrift::Error("boom"), 7), "xboom 7");
  EXPECT_EQ(sys::Sprint(sys::ERR_NOTEXIST), "code:4106,info:not exist");
  EXPECT_EQ(sys::Sprint(), "");
}

TEST(FmtLog, CentresIn80Columns) {
  struct Case {
    size_t n;
    size_t left;
    size_t right;
  };
  // The padding is 80 minus n, with the odd one going to the right. For n=21, 59 is split into 29
  // left and 30 right. At 79, the single '=' is on the right.
  const Case cases[] = {
      {0, 40, 40}, {1, 39, 40}, {2, 39, 39}, {21, 29, 30}, {78, 1, 1}, {79, 0, 1}, {80, 0, 0},
  };
  for (const auto& tc : cases) {
    std::string text(tc.n, 'x');
    std::string line = sys::CenterLine(text);
    EXPECT_EQ(line, std::string(tc.left, '=') + text + std::string(tc.right, '=')) << tc.n;
    EXPECT_EQ(line.size(), 80u);
  }
  std::string longer(81, 'y');
  // Text longer than 80 comes back unchanged, with no padding.
  EXPECT_EQ(sys::CenterLine(longer), longer);
}

TEST(Banner, ShapeOfTheStartBanner) {
  std::string b = sys::Banner();
  // 492 is one leading newline, plus 7 lines of 70 (tab, 68-character body, newline), plus one
  // closing tab.
  ASSERT_EQ(b.size(), 492u);
  EXPECT_EQ(b.front(), '\n');
  EXPECT_EQ(b.substr(b.size() - 1), "\t");
  for (int line = 0; line < 7; ++line) {
    std::string l = b.substr(1 + line * 70, 70);
    EXPECT_EQ(l.front(), '\t');
    EXPECT_EQ(l.back(), '\n');
    std::string body = l.substr(1, 68);
    // The top and bottom rows are all '='. The middle rows have 10-character '=' borders around a
    // 48-character inner part made only of '=' and blanks.
    if (line == 0 || line == 6) {
      EXPECT_EQ(body, std::string(68, '='));
    } else {
      EXPECT_EQ(body.substr(0, 10), std::string(10, '='));
      EXPECT_EQ(body.substr(58), std::string(10, '='));
      EXPECT_EQ(body.substr(10, 48).find_first_not_of("= "), std::string::npos);
    }
  }
}

class DataDirs : public ::testing::Test {
 protected:
  kivtest::TempDir tmp_{"datadirs"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(DataDirs, PidFileHoldsOnlyDigitsAndIsNotWritableByOthers) {
  fs::create_directories(dir_ / "d" / "logs");
  auto pidfile = dir_ / "d" / "logs" / "kiv.pid";
  // Stale text and a 0666 mode go in first, so the test shows writePid leaves only the pid digits
  // and clears group and other write bits.
  std::ofstream(pidfile) << "999999999 stale";
  chmod(pidfile.c_str(), 0666);
  sys::writePid((dir_ / "d").string());
  std::ifstream in(pidfile);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, std::to_string(getpid()));
  struct stat st {};
  ASSERT_EQ(stat(pidfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);

  // The logs directory is created when missing.
  sys::writePid((dir_ / "fresh").string());
  EXPECT_TRUE(fs::exists(dir_ / "fresh" / "logs" / "kiv.pid"));
}

TEST_F(DataDirs, PidFileLockIsExclusiveAndLeavesTheContent) {
  fs::create_directories(dir_ / "d" / "logs");
  auto pidfile = dir_ / "d" / "logs" / "kiv.pid";
  std::ofstream(pidfile) << "4242";
  auto first = sys::PidFile::Lock((dir_ / "d").string());
  ASSERT_FALSE(first.err) << first.err.Text();
  // Another open file of the same pid file (another server) is refused and
  // told who runs; nothing is written.
  bool busy = false;
  // The `busy` out-parameter tells a lock held by another open file apart from other failures. The
  // message quotes the pid already in the file.
  auto second = sys::PidFile::Lock((dir_ / "d").string(), &busy);
  ASSERT_TRUE(second.err);
  EXPECT_TRUE(busy);
  EXPECT_NE(second.err.Text().find("in use by the running kiv process 4242"), std::string::npos)
      << second.err.Text();
  // While another PidFile holds the lock, writePid leaves the content as it is.
  sys::writePid((dir_ / "d").string());  // not this process's lock: no write either
  std::ifstream in(pidfile);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "4242");

  first.value->Write();
  std::ifstream again(pidfile);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), std::to_string(getpid()));
  // Destroying the PidFile releases the lock, so a fresh Lock succeeds.
  first.value.reset();  // the lock goes with the file
  EXPECT_FALSE(sys::PidFile::Lock((dir_ / "d").string()).err);

  // A pid file that cannot be opened is an error, not "busy".
  fs::create_directories(dir_ / "e" / "logs" / "kiv.pid");
  auto dir = sys::PidFile::Lock((dir_ / "e").string(), &busy);
  EXPECT_TRUE(dir.err);
  EXPECT_FALSE(busy);
}

// makeDataDirs returns "" on success, otherwise a message naming the part it could not make. A
// regular file as the data directory fails at logs. A regular file named kivdb inside c lets logs
// be made but not kivdb.
TEST_F(DataDirs, CreatesTheThreePartsOrNamesTheFailure) {
  EXPECT_EQ(sys::makeDataDirs((dir_ / "a" / "b").string()), "");
  for (const char* part : {"logs", "kivdb", "kivfile"}) {
    EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / part)) << part;
  }
  std::ofstream(dir_ / "file") << "x";
  std::string err = sys::makeDataDirs((dir_ / "file").string());
  EXPECT_NE(err.find("logs"), std::string::npos) << err;
  std::ofstream(dir_ / "c-kivdb") << "x";
  fs::create_directories(dir_ / "c");
  fs::rename(dir_ / "c-kivdb", dir_ / "c" / "kivdb");
  err = sys::makeDataDirs((dir_ / "c").string());
  EXPECT_NE(err.find("kivdb"), std::string::npos) << err;
}

TEST(Usage, TextAndExecutableName) {
  EXPECT_EQ(sys::exename(), "linux108_kiv");
  // The exact usage text, including the tab after the executable name and the closing blank line.
  EXPECT_EQ(sys::usageText(),
            "kiv version: kiv/1.0.8\nUsage: linux108_kiv\t\n\t-c: configuration file  e.g: "
            "linux108_kiv -c kiv.json\n\n");
}

}  // namespace
