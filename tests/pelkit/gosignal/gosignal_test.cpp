// The one-shot signal listener, each case in a forked child so that the
// signals and handlers stay out of the test runner.
#include "pelkit/gosignal/gosignal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pelkit::gosignal {
namespace {

using namespace std::chrono_literals;

struct ChildResult {
  bool exited = false;  // ended by _exit, not by a signal or the time limit
  int code = -1;
  std::vector<std::string> lines;  // what the child wrote, one entry a line
};

// Runs body(out) in a forked child; the child writes its report lines to `out`
// and its exit code is body's result. A child still running after 10 s is
// killed and reported as not exited.
ChildResult RunInChild(const std::function<int(int out)>& body) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    _exit(body(fds[1]));
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return result;
  }
  std::thread killer_guard;
  std::atomic<bool> reaped{false};
  killer_guard = std::thread([&] {
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline && !reaped.load();) {
      std::this_thread::sleep_for(10ms);
    }
    if (!reaped.load()) kill(pid, SIGKILL);
  });
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  reaped = true;
  killer_guard.join();
  result.exited = WIFEXITED(status);
  result.code = result.exited ? WEXITSTATUS(status) : -1;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.lines.push_back(line);
  return result;
}

// Waits up to 5 s for `count` to reach `want`.
bool WaitFor(const std::atomic<int>& count, int want) {
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline;) {
    if (count.load() >= want) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Two interrupts and a terminate: the callback runs once, for the first, and
// the process keeps running.
TEST(ListenSignalEventTest, RunsOnceForTheFirstSignalAndKeepsTheProcess) {
  auto r = RunInChild([](int out) {
    std::atomic<int> calls{0};
    auto err = ListenSignalEvent(
        [&](int s) {
          dprintf(out, "signal %d\n", s);
          ++calls;
        },
        {SIGTERM, SIGINT, SIGUSR1});
    if (err) return 10;
    kill(getpid(), SIGINT);
    if (!WaitFor(calls, 1)) return 11;
    kill(getpid(), SIGINT);
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(200ms);
    dprintf(out, "alive after %d call(s)\n", calls.load());
    return 0;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"signal 2", "alive after 1 call(s)"}));
}

TEST(ListenSignalEventTest, EachListenerRunsItsOwnCallbackOnce) {
  auto r = RunInChild([](int out) {
    std::atomic<int> calls{0};
    for (const char* name : {"first", "second"}) {
      auto err = ListenSignalEvent(
          [&, name](int s) {
            dprintf(out, "%s %d\n", name, s);
            ++calls;
          },
          {SIGUSR1});
      if (err) return 10;
    }
    kill(getpid(), SIGUSR1);
    if (!WaitFor(calls, 2)) return 11;
    kill(getpid(), SIGUSR1);
    std::this_thread::sleep_for(200ms);
    return calls.load() == 2 ? 0 : 12;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  std::sort(r.lines.begin(), r.lines.end());
  EXPECT_EQ(r.lines, (std::vector<std::string>{"first 10", "second 10"}));
}

// The empty list subscribes to every catchable asynchronous signal.
TEST(ListenSignalEventTest, EmptyListTakesAnySignal) {
  auto r = RunInChild([](int out) {
    std::atomic<int> calls{0};
    auto err = ListenSignalEvent([&](int s) {
      dprintf(out, "signal %d\n", s);
      ++calls;
    });
    if (err) return 10;
    kill(getpid(), SIGUSR2);
    if (!WaitFor(calls, 1)) return 11;
    kill(getpid(), SIGHUP);  // would end the process without the subscription
    std::this_thread::sleep_for(100ms);
    return calls.load() == 1 ? 0 : 12;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"signal 12"}));
}

// Refused lists subscribe nothing, so these run in the test process itself.
TEST(ListenSignalEventTest, RefusesSignalsThatCannotBeCaught) {
  for (int s : {SIGKILL, SIGSTOP, 0, -1, 64, 999}) {
    auto err = ListenSignalEvent([](int) {}, {SIGUSR1, s});
    ASSERT_TRUE(err) << "signal " << s;
    EXPECT_EQ(err.Text(), "signal " + std::to_string(s) + " cannot be caught");
  }
  EXPECT_TRUE(ListenSignalEvent(nullptr, {SIGUSR1}));
}

}  // namespace
}  // namespace pelkit::gosignal
