// The login guard on a clock the test moves: doubling locks after five
// failures, per account and per address, unchecked refusals that do not count,
// the owner's address kept out of the account's lock, one check at a time at
// the threshold, forgetting, and bounds.
#include "sys/login_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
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
  LoginGuard guard_{[this] { return now_; }, [this](const std::string& line) { lines_.push_back(line); }};

  // An attempt with a wrong password: its wait when refused, 0 when checked (and counted).
  seconds Fail(const std::string& name, const std::string& addr) {
    LoginGuard::Ticket attempt = guard_.Admit(name, addr, "test");
    if (attempt.Wait().count() == 0) attempt.Failed();
    return attempt.Wait();
  }
};

TEST_F(LoginGuardTest, LocksDoubleAfterFiveFailuresUpToThirtySeconds) {
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Fail("root", "10.0.0.1:1000"), 0s);
    ASSERT_EQ(guard_.Admit("root", "10.0.0.1:1001", "test").Wait(), 0s) << "after failure " << i + 1;
  }
  // The fifth failure locks for 1 s, each further checked one for twice as long.
  const seconds locks[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (seconds lock : locks) {
    ASSERT_EQ(Fail("root", "10.0.0.1:1000"), 0s);
    EXPECT_EQ(guard_.Admit("root", "10.0.0.1:2000", "test").Wait(), lock);
    // Refused attempts are not checked and do not count.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Fail("root", "10.0.0.1:3000"), lock);
    now_ += lock - 1s;
    EXPECT_EQ(guard_.Admit("root", "10.0.0.1:2000", "test").Wait(), 1s);
    now_ += 1s;
    EXPECT_EQ(guard_.Admit("root", "10.0.0.1:2000", "test").Wait(), 0s);
  }
  // The right password after the lock: counts cleared.
  guard_.Succeeded("root", "10.0.0.1:4000");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Fail("root", "10.0.0.1:1000"), 0s);
  EXPECT_EQ(guard_.Admit("root", "10.0.0.1:1000", "test").Wait(), 0s);
}

TEST_F(LoginGuardTest, AResetForgetsLocksAndCounts) {
  for (int i = 0; i < 7; ++i) Fail("root", "10.0.0.1:1000");
  ASSERT_GT(guard_.Admit("root", "10.0.0.2:1000", "test").Wait(), 0s);
  ASSERT_GT(guard_.Admit("other", "10.0.0.1:1000", "test").Wait(), 0s);
  guard_.Reset();
  EXPECT_EQ(guard_.Admit("root", "10.0.0.2:1000", "test").Wait(), 0s);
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

TEST_F(LoginGuardTest, AnAccountIsLockedForNewAddressesButNotForItsOwners) {
  guard_.Succeeded("root", "10.0.0.9:1");  // the owner's address
  for (int i = 0; i < 10; ++i) {
    const std::string attacker = Named("10.1.0.", i) + ":7";
    ASSERT_EQ(Fail("root", attacker), 0s);
    now_ += 31s;  // one failure per address, each after the last lock
  }
  ASSERT_EQ(Fail("root", "10.1.1.1:7"), 0s);
  EXPECT_EQ(guard_.Admit("root", "10.2.0.1:1", "test").Wait(), 30s);  // a new address waits
  EXPECT_EQ(guard_.Admit("root", "10.0.0.9:2", "test").Wait(), 0s);   // the owner's does not
  EXPECT_EQ(guard_.Admit("other", "10.2.0.1:1", "test").Wait(), 0s);  // other accounts do not
  // The owner's login leaves the account locked for the others.
  guard_.Succeeded("root", "10.0.0.9:2");
  EXPECT_EQ(guard_.Admit("root", "10.2.0.1:1", "test").Wait(), 30s);
  // The owner's address still has a lock of its own.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Fail("root", "10.0.0.9:3"), 0s);
  EXPECT_EQ(guard_.Admit("root", "10.0.0.9:2", "test").Wait(), 1s);
}

TEST_F(LoginGuardTest, CountsAreForgottenAfterFifteenQuietMinutes) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Fail("root", "10.0.0.4:1"), 0s);
  now_ += 15min + 1s;
  ASSERT_EQ(Fail("root", "10.0.0.4:1"), 0s);  // the first of a new run
  EXPECT_EQ(guard_.Admit("root", "10.0.0.4:1", "test").Wait(), 0s);
}

TEST_F(LoginGuardTest, OneFailureShortOfALockOnlyOneCheckGoesOn) {
  guard_.Succeeded("root", "10.6.9.9:1");  // the owner's address
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Fail("root", Named("10.6.0.", i)), 0s);
  {
    LoginGuard::Ticket first = guard_.Admit("root", "10.6.1.1:1", "test");
    LoginGuard::Ticket second = guard_.Admit("root", "10.6.1.2:1", "test");
    EXPECT_EQ(first.Wait(), 0s);
    EXPECT_EQ(second.Wait(), 1s);                                  // refused while the first is checked
    EXPECT_EQ(guard_.Admit("root", "10.6.9.9:2", "test").Wait(), 0s);  // the owner is not held back
    first.Failed();
  }
  EXPECT_EQ(guard_.Admit("root", "10.6.1.3:1", "test").Wait(), 1s);  // that failure locked the account
  now_ += 1s;
  {
    LoginGuard::Ticket first = guard_.Admit("root", "10.6.1.4:1", "test");
    ASSERT_EQ(first.Wait(), 0s);
    EXPECT_EQ(guard_.Admit("root", "10.6.1.5:1", "test").Wait(), 1s);
    first.Succeeded();
  }
  EXPECT_EQ(guard_.Admit("root", "10.6.1.5:1", "test").Wait(), 0s);
  // A ticket dropped unreported (an exception on the way) frees its place uncounted.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Fail("admin", Named("10.6.2.", i)), 0s);
  { LoginGuard::Ticket dropped = guard_.Admit("admin", "10.6.3.1:1", "test"); }
  ASSERT_EQ(Fail("admin", "10.6.3.2:1"), 0s);  // the fifth failure: the lock
  EXPECT_EQ(guard_.Admit("admin", "10.6.3.3:1", "test").Wait(), 1s);
}

TEST_F(LoginGuardTest, ParallelGuessesAtTheThresholdGetOneCheck) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Fail("root", Named("10.8.0.", i)), 0s);
  constexpr int kThreads = 8;
  std::latch admitted(kThreads);
  std::atomic<int> checked = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      LoginGuard::Ticket t = guard_.Admit("root", Named("10.8.1.", i), "test");
      admitted.arrive_and_wait();  // every attempt admitted or refused before any is reported
      if (t.Wait().count() == 0) {
        ++checked;
        t.Failed();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(checked, 1);
  EXPECT_EQ(guard_.Admit("root", "10.8.2.1", "test").Wait(), 1s);
}

TEST_F(LoginGuardTest, AFullTableMakesRoomOrRefuses) {
  LoginGuard small{[this] { return now_; }, [](const std::string&) {}, 4};
  auto fail = [&](const std::string& name, const std::string& addr) {
    LoginGuard::Ticket t = small.Admit(name, addr, "test");
    if (t.Wait().count() == 0) t.Failed();
    return t.Wait();
  };
  // A full table: one locked name, three with a failure each.
  for (int i = 0; i < 5; ++i) small.Failed("locked", "10.9.0.1", "test");
  for (int i = 0; i < 3; ++i) small.Failed(Named("once", i), Named("10.9.1.", i), "test");
  // A new name is counted in place of an unlocked count; the lock stays.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(fail("late", Named("10.9.2.", i)), 0s);
  EXPECT_EQ(small.Admit("late", "10.9.3.1", "test").Wait(), 1s);
  EXPECT_EQ(small.Admit("locked", "10.9.3.1", "test").Wait(), 1s);
  // With every count locked, a new name is refused as locked, unchecked.
  for (int n = 0; n < 2; ++n) {
    for (int i = 0; i < 5; ++i) small.Failed(Named("more", n), "10.9.4.1", "test");
  }
  EXPECT_EQ(small.Admit("new", "10.9.3.1", "test").Wait(), 1s);
  now_ += 1s;  // the locks are over: there is room again
  EXPECT_EQ(fail("new", "10.9.3.1"), 0s);
}

TEST_F(LoginGuardTest, FailuresAndTheFirstRefusalOfALockAreLogged) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Fail("ro\"ot\n", "10.0.0.10:9"), 0s);
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_EQ(lines_[0],
            "WARN failed login of \"ro\\x22ot\\x0a\" from 10.0.0.10 by test: failures in a row 1 for the "
            "account, 1 from the address");
  EXPECT_EQ(lines_[4],
            "WARN failed login of \"ro\\x22ot\\x0a\" from 10.0.0.10 by test: failures in a row 5 for the "
            "account, 5 from the address; further logins wait 1 s");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Fail("ro\"ot\n", "10.0.0.10:9"), 1s);
  ASSERT_EQ(lines_.size(), 7u);  // one refusal line per table, once per lock
  EXPECT_EQ(lines_[5],
            "WARN login of \"ro\\x22ot\\x0a\" from 10.0.0.10 by test refused: 5 failed logins in a row from "
            "that address; try again in 1 s");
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
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Fail(prefix + std::to_string(i), Named("10.5.0.", i)), 0s);
  EXPECT_EQ(guard_.Admit(prefix + "x", "10.5.1.1", "test").Wait(), 1s);
  EXPECT_EQ(guard_.Admit(prefix.substr(1), "10.5.1.1", "test").Wait(), 0s);
}

}  // namespace
}  // namespace sys
