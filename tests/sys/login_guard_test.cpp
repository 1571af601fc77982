// The login guard on a clock the test moves: doubling locks per address after
// five failures, unchecked refusals that do not count, no lock of an account
// however many addresses guess it (only a short wait from new addresses), a
// success that clears only its own account's failures, one check at a time at
// the threshold, forgetting, and bounds.
#include "sys/login_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sys {
namespace {

// A text and a number joined (g++ 12 misreads "literal" + std::string as an
// overlapping copy and warns).
std::string Named(std::string_view text, size_t n) {
  std::string s(text);
  s.append(std::to_string(n));
  return s;
}

using namespace std::chrono_literals;
using std::chrono::seconds;

class LoginGuardTest : public ::testing::Test {
 protected:
  LoginGuard::Clock::time_point now_ = LoginGuard::Clock::time_point{} + 1000h;
  std::vector<std::string> lines_;
  std::vector<LoginGuard::Clock::duration> sleeps_;  // the waits of slowed attempts
  LoginGuard guard_{[this] { return now_; }, [this](const std::string& line) { lines_.push_back(line); },
                    LoginGuard::kMaxTracked, [this](LoginGuard::Clock::duration d) {
                      sleeps_.push_back(d);
                      now_ += d;
                    }};

  // An attempt with a wrong password: its wait when refused, 0 when checked (and counted).
  seconds Fail(const std::string& name, const std::string& addr) {
    LoginGuard::Ticket attempt = guard_.Admit(name, addr, "test");
    if (attempt.Wait().count() == 0) attempt.Failed();
    return attempt.Wait();
  }
  // An attempt with the right password: its wait when refused, 0 when let in.
  seconds Login(const std::string& name, const std::string& addr) {
    LoginGuard::Ticket attempt = guard_.Admit(name, addr, "test");
    if (attempt.Wait().count() == 0) attempt.Succeeded();
    return attempt.Wait();
  }
  // Guesses from `addr` until `failures` were checked, waiting out each lock.
  void Guess(const std::string& name, const std::string& addr, int failures) {
    for (int checked = 0; checked < failures;) {
      if (seconds wait = Fail(name, addr); wait.count() > 0) {
        now_ += wait;
      } else {
        ++checked;
      }
    }
  }
};

TEST_F(LoginGuardTest, AnAddressIsLockedDoublingAfterFiveFailuresUpToThirtySeconds) {
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Fail("root", "10.0.0.1:1000"), 0s);
    ASSERT_EQ(guard_.Admit("root", "10.0.0.1:1001", "test").Wait(), 0s) << "after failure " << i + 1;
  }
  // The fifth failure locks for 1 s, each further checked one for twice as long.
  const seconds locks[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (seconds lock : locks) {
    ASSERT_EQ(Fail("root", "10.0.0.1:1000"), 0s);
    EXPECT_EQ(guard_.Admit("root", "10.0.0.1:2000", "test").Wait(), lock);
    EXPECT_EQ(guard_.Admit("other", "10.0.0.1:2000", "test").Wait(), lock);  // every name from there
    // Refused attempts are not checked and do not count.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Fail("root", "10.0.0.1:3000"), lock);
    now_ += lock - 1s;
    EXPECT_EQ(guard_.Admit("root", "10.0.0.1:2000", "test").Wait(), 1s);
    now_ += 1s;
    EXPECT_EQ(guard_.Admit("root", "10.0.0.1:2000", "test").Wait(), 0s);
  }
  EXPECT_TRUE(sleeps_.empty());  // one address never slows the account
  // The right password after the lock: the run is cleared.
  ASSERT_EQ(Login("root", "10.0.0.1:4000"), 0s);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Fail("root", "10.0.0.1:1000"), 0s);
  EXPECT_EQ(guard_.Admit("root", "10.0.0.1:1000", "test").Wait(), 0s);
}

TEST_F(LoginGuardTest, OneAddressGuessingNeverKeepsAnotherOut) {
  // A guess about once a second for ten minutes from one address, the right
  // password from other addresses throughout: each is let in at once, unslowed.
  for (int second = 0; second < 600; ++second) {
    Fail("admin", "10.7.0.1:5");
    if (second % 60 == 30) {
      const std::string other = Named("10.7.1.", static_cast<size_t>(second / 60)) + ":9";
      LoginGuard::Ticket t = guard_.Admit("admin", other, "test");
      ASSERT_EQ(t.Wait(), 0s) << second;
      EXPECT_FALSE(t.Slowed()) << second;
      t.Succeeded();
    }
    now_ += 1s;
  }
  EXPECT_GT(guard_.Admit("admin", "10.7.0.1:6", "test").Wait(), 0s);  // the guessing address waits
  // A fresh guard (the server restarted) knows no address: the same holds.
  LoginGuard restarted{[this] { return now_; }, [](const std::string&) {}, LoginGuard::kMaxTracked,
                       [](LoginGuard::Clock::duration) {}};
  for (int i = 0; i < 7; ++i) {
    LoginGuard::Ticket t = restarted.Admit("admin", "10.7.0.1", "test");
    if (t.Wait().count() == 0) t.Failed();
  }
  EXPECT_GT(restarted.Admit("admin", "10.7.0.1", "test").Wait(), 0s);  // the bound holds
  for (const char* other : {"10.7.2.1", "10.7.2.2"}) {
    LoginGuard::Ticket t = restarted.Admit("admin", other, "test");
    EXPECT_EQ(t.Wait(), 0s) << other;
    EXPECT_FALSE(t.Slowed()) << other;
  }
}

TEST_F(LoginGuardTest, AResetForgetsLocksAndCounts) {
  for (int i = 0; i < 10; ++i) Fail("root", Named("10.0.1.", i) + ":7");
  for (int i = 0; i < 5; ++i) Fail("root", "10.0.0.1:1000");
  ASSERT_GT(guard_.Admit("other", "10.0.0.1:1000", "test").Wait(), 0s);
  ASSERT_TRUE(guard_.Admit("root", "10.0.0.2:1000", "test").Slowed());
  guard_.Reset();
  EXPECT_FALSE(guard_.Admit("root", "10.0.0.2:1000", "test").Slowed());
  EXPECT_EQ(guard_.Admit("other", "10.0.0.1:1000", "test").Wait(), 0s);
  // Counting starts again from nothing: four failures lock nothing.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Fail("root", "10.0.0.1:1000"), 0s);
  EXPECT_EQ(guard_.Admit("root", "10.0.0.1:1000", "test").Wait(), 0s);
}

TEST_F(LoginGuardTest, AnAddressIsLockedForEveryName) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Fail(Named("name", i), "10.0.0.2:5"), 0s);
  EXPECT_EQ(guard_.Admit("someone", "10.0.0.2:6", "test").Wait(), 1s);
  EXPECT_EQ(guard_.Admit("someone", "10.0.0.3:6", "test").Wait(), 0s);  // another address
  EXPECT_EQ(guard_.Admit("name0", "10.0.0.3:6", "test").Wait(), 0s);    // each name failed once only
}

TEST_F(LoginGuardTest, GuessingSpreadOverAddressesSlowsTheAccountAndRefusesNothing) {
  ASSERT_EQ(Login("root", "10.1.9.9:1"), 0s);  // the owner's address
  // Each address's first five failures count against the account, no more.
  Guess("root", "10.1.0.1:7", 20);
  EXPECT_FALSE(guard_.Admit("root", "10.2.0.1:1", "test").Slowed());
  // From the tenth such failure on, a new address waits before its check.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Fail("root", Named("10.1.1.", i)), 0s);
  for (const char* addr : {"10.2.0.1:1", "10.2.0.2:1"}) {
    sleeps_.clear();
    LoginGuard::Ticket t = guard_.Admit("root", addr, "test");
    EXPECT_EQ(t.Wait(), 0s) << addr;  // then checked: never refused for the account
    EXPECT_TRUE(t.Slowed()) << addr;
    EXPECT_EQ(sleeps_, std::vector<LoginGuard::Clock::duration>{LoginGuard::kSlowWait}) << addr;
    t.Succeeded();
  }
  // Not the owner's address (nor the one that just logged in), nor other accounts.
  for (auto [name, addr] : {std::pair{"root", "10.1.9.9:2"}, {"root", "10.2.0.1:3"}, {"view", "10.2.0.3:1"}}) {
    LoginGuard::Ticket t = guard_.Admit(name, addr, "test");
    EXPECT_EQ(t.Wait(), 0s) << name << " " << addr;
    EXPECT_FALSE(t.Slowed()) << name << " " << addr;
  }
  // A slowed address is still bound by its own failures.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Fail("root", "10.2.0.4:1"), 0s);
  EXPECT_EQ(guard_.Admit("root", "10.2.0.4:1", "test").Wait(), 1s);
  // Fifteen quiet minutes end the wait.
  now_ += 15min + 1s;
  EXPECT_FALSE(guard_.Admit("root", "10.2.0.5:1", "test").Slowed());
}

TEST_F(LoginGuardTest, ASuccessClearsOnlyItsOwnAccountsFailuresFromTheRun) {
  // Logging into an account of one's own between guesses at another keeps the bound.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Fail("admin", "10.3.1.1"), 0s);
  ASSERT_EQ(Login("mallory", "10.3.1.1"), 0s);
  ASSERT_EQ(Fail("admin", "10.3.1.1"), 0s);
  EXPECT_EQ(guard_.Admit("mallory", "10.3.1.1", "test").Wait(), 1s);
  // An owner's own mistakes are taken out, the others' stay.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Fail("carol", "10.3.2.1"), 0s);
  ASSERT_EQ(Fail("admin", "10.3.2.1"), 0s);
  ASSERT_EQ(Login("carol", "10.3.2.1"), 0s);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Fail("admin", "10.3.2.1"), 0s);
  EXPECT_EQ(guard_.Admit("admin", "10.3.2.1", "test").Wait(), 0s);  // four in the run
  ASSERT_EQ(Fail("admin", "10.3.2.1"), 0s);
  EXPECT_EQ(guard_.Admit("carol", "10.3.2.1", "test").Wait(), 1s);
  // Failures of more accounts than a run tells apart stay in it.
  for (size_t i = 0; i < LoginGuard::kAccountsPerRun + 2; ++i) guard_.Failed(Named("u", i), "10.3.4.1", "test");
  now_ += 30s;
  ASSERT_EQ(Login("u9", "10.3.4.1"), 0s);  // not told apart: nothing taken out
  EXPECT_EQ(Fail("u0", "10.3.4.1"), 0s);
  EXPECT_EQ(guard_.Admit("u0", "10.3.4.1", "test").Wait(), 30s);
}

TEST_F(LoginGuardTest, CountsAreForgottenAfterFifteenQuietMinutes) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Fail("root", "10.0.0.4:1"), 0s);
  now_ += 15min + 1s;
  ASSERT_EQ(Fail("root", "10.0.0.4:1"), 0s);  // the first of a new run
  EXPECT_EQ(guard_.Admit("root", "10.0.0.4:1", "test").Wait(), 0s);
}

TEST_F(LoginGuardTest, OneFailureShortOfALockOnlyOneCheckFromTheAddressGoesOn) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Fail(Named("n", i), "10.6.0.1:1"), 0s);
  {
    LoginGuard::Ticket first = guard_.Admit("root", "10.6.0.1:2", "test");
    LoginGuard::Ticket second = guard_.Admit("root", "10.6.0.1:3", "test");
    EXPECT_EQ(first.Wait(), 0s);
    EXPECT_EQ(second.Wait(), 1s);                                       // refused while the first is checked
    EXPECT_EQ(guard_.Admit("root", "10.6.9.9:2", "test").Wait(), 0s);  // other addresses are not held back
    first.Failed();
  }
  EXPECT_EQ(guard_.Admit("root", "10.6.0.1:4", "test").Wait(), 1s);  // that failure locked the address
  // A ticket dropped unreported (an exception on the way) frees its place uncounted.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Fail("admin", "10.6.2.1"), 0s);
  { LoginGuard::Ticket dropped = guard_.Admit("admin", "10.6.2.1", "test"); }
  ASSERT_EQ(Fail("admin", "10.6.2.1"), 0s);  // the fifth failure: the lock
  EXPECT_EQ(guard_.Admit("admin", "10.6.2.1", "test").Wait(), 1s);
}

TEST_F(LoginGuardTest, ParallelGuessesFromAnAddressAtTheThresholdGetOneCheck) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Fail("root", "10.8.0.1"), 0s);
  constexpr int kThreads = 8;
  std::latch admitted(kThreads);
  std::atomic<int> checked = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      LoginGuard::Ticket t = guard_.Admit(Named("n", i), "10.8.0.1", "test");
      admitted.arrive_and_wait();  // every attempt admitted or refused before any is reported
      if (t.Wait().count() == 0) {
        ++checked;
        t.Failed();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(checked, 1);
  EXPECT_EQ(guard_.Admit("root", "10.8.0.1", "test").Wait(), 1s);
}

TEST_F(LoginGuardTest, AtMostThirtyTwoAttemptsWaitAndTheNextIsCheckedAtOnce) {
  // A wait that lasts until the test ends it.
  std::mutex mu;
  std::condition_variable cv;
  bool over = false;
  int asleep = 0;
  LoginGuard guard{LoginGuard::Clock::now, [](const std::string&) {}, LoginGuard::kMaxTracked,
                   [&](LoginGuard::Clock::duration) {
                     std::unique_lock lock(mu);
                     ++asleep;
                     cv.notify_all();
                     cv.wait(lock, [&] { return over; });
                   }};
  for (int i = 0; i < LoginGuard::kSlowAfter; ++i) guard.Failed("root", Named("10.9.0.", i), "test");
  std::vector<std::jthread> waiting;
  std::atomic<int> admitted = 0;
  for (int i = 0; i < LoginGuard::kMaxWaiting; ++i) {
    waiting.emplace_back([&, i] {
      LoginGuard::Ticket t = guard.Admit("root", Named("10.9.1.", i), "test");
      if (t.Wait().count() == 0 && t.Slowed()) ++admitted;
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asleep == LoginGuard::kMaxWaiting; });
  }
  // Every place taken: the next attempt is checked at once.
  LoginGuard::Ticket next = guard.Admit("root", "10.9.2.1", "test");
  EXPECT_EQ(next.Wait(), 0s);
  EXPECT_FALSE(next.Slowed());
  {
    std::lock_guard lock(mu);
    over = true;
  }
  cv.notify_all();
  waiting.clear();
  EXPECT_EQ(admitted, LoginGuard::kMaxWaiting);
  // The places are free again.
  over = false;
  asleep = 0;
  std::jthread again([&] { EXPECT_TRUE(guard.Admit("root", "10.9.3.1", "test").Slowed()); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asleep == 1; });
    over = true;
  }
  cv.notify_all();
}

TEST_F(LoginGuardTest, AFullTableMakesRoomAndNeverRefuses) {
  LoginGuard small{[this] { return now_; }, [](const std::string&) {}, 4, [](LoginGuard::Clock::duration) {}};
  auto fail = [&](const std::string& name, const std::string& addr) {
    LoginGuard::Ticket t = small.Admit(name, addr, "test");
    if (t.Wait().count() == 0) t.Failed();
    return t.Wait();
  };
  // A full table of locked addresses: a new address is still checked and counted.
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < 5; ++i) small.Failed("x", Named("10.4.0.", a), "test");
  }
  for (int i = 0; i < 5; ++i) ASSERT_EQ(fail("late", "10.4.1.1"), 0s);
  EXPECT_EQ(small.Admit("late", "10.4.1.1", "test").Wait(), 1s);
  // Every address one failure short of a lock with a check in flight: a new
  // one is checked uncounted, never refused.
  now_ += 1h;
  std::vector<LoginGuard::Ticket> inFlight;
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < 4; ++i) small.Failed("y", Named("10.4.2.", a), "test");
    inFlight.push_back(small.Admit("y", Named("10.4.2.", a), "test"));
    ASSERT_EQ(inFlight.back().Wait(), 0s);
  }
  for (int i = 0; i < 10; ++i) ASSERT_EQ(fail("new", "10.4.3.1"), 0s);
  inFlight.clear();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(fail("new", "10.4.3.1"), 0s);  // counted once there is room
  EXPECT_EQ(small.Admit("new", "10.4.3.1", "test").Wait(), 1s);
}

TEST_F(LoginGuardTest, FailuresRefusalsAndWaitsAreLogged) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Fail("ro\"ot\n", "10.0.0.10:9"), 0s);
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_EQ(lines_[0],
            "WARN failed login of \"ro\\x22ot\\x0a\" from 10.0.0.10 by test: failures in a row 1 from the "
            "address, 1 for the account");
  EXPECT_EQ(lines_[4],
            "WARN failed login of \"ro\\x22ot\\x0a\" from 10.0.0.10 by test: failures in a row 5 from the "
            "address, 5 for the account; further logins from that address wait 1 s");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Fail("ro\"ot\n", "10.0.0.10:9"), 1s);
  ASSERT_EQ(lines_.size(), 6u);  // one refusal line per lock
  EXPECT_EQ(lines_[5],
            "WARN login of \"ro\\x22ot\\x0a\" from 10.0.0.10 by test refused unchecked: 5 failed logins in a row "
            "from that address; try again in 1 s");
  // The first slowed check of an account.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Fail("ro\"ot\n", Named("10.0.1.", i)), 0s);
  lines_.clear();
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(guard_.Admit("ro\"ot\n", "10.0.2.1", "test").Slowed());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0],
            "WARN logins of \"ro\\x22ot\\x0a\" from addresses it has not logged in from wait 1 s: 10 failed "
            "logins of that account from other addresses");
  // A long name is cut.
  Fail(std::string(100, 'n'), "10.0.0.11:1");
  const std::string cut = std::string("\"").append(64, 'n').append("...\"");
  EXPECT_NE(lines_.back().find(cut), std::string::npos) << lines_.back();
}

TEST_F(LoginGuardTest, LogLinesAreBoundedPerMinute) {
  for (int i = 0; i < 200; ++i) guard_.Failed(Named("n", i), Named("10.3.0.", i), "test");
  EXPECT_EQ(lines_.size(), static_cast<size_t>(LoginGuard::kMaxLinesPerMinute));
  now_ += 1min;
  guard_.Failed("next", "10.4.0.1", "test");
  ASSERT_EQ(lines_.size(), static_cast<size_t>(LoginGuard::kMaxLinesPerMinute) + 2);
  EXPECT_EQ(lines_[lines_.size() - 2], "WARN 80 lines about failed logins were not logged (more than 120 a minute)");
}

TEST_F(LoginGuardTest, ANameCountsByItsFirst128Bytes) {
  const std::string prefix(LoginGuard::kMaxNameKey, 'p');
  for (int i = 0; i < LoginGuard::kSlowAfter; ++i) {
    ASSERT_EQ(Fail(prefix + std::to_string(i), Named("10.5.0.", i)), 0s);
  }
  EXPECT_TRUE(guard_.Admit(prefix + "x", "10.5.1.1", "test").Slowed());
  EXPECT_FALSE(guard_.Admit(prefix.substr(1), "10.5.1.1", "test").Slowed());
}

}  // namespace
}  // namespace sys
