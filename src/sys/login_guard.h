// Slows password guessing on every login path: the console's form, header
// credentials, the export and import WebSocket endpoints and RPC Auth.
//
// Failed logins are counted per account name and per client address. From the
// fifth failure in a row on, each further failure locks that name and that
// address for a time that doubles, 1 s after the fifth up to 30 s. While
// locked, an attempt is refused at once without checking its password ("try
// again later"): no thread is held waiting, and a refused attempt is not
// counted, so a lock ends at most 30 s after the last checked failure and the
// right password then works. A count is forgotten 15 minutes after its last
// failure; a success clears the count of its address, and that of its account
// unless the account is locked (its owner got in past the lock, see below).
//
// So that failures from elsewhere cannot lock the real owner out, an address
// from which the account has logged in before (in this process, within 30 days)
// is not held back by the account's lock; the address's own lock still applies.
//
// Every checked failure is logged at WARN with the name and the address (never
// the password), and the first refused attempt of each lock too; past 120 such
// lines in a minute the rest of that minute's are only counted, and the count
// is logged with the next line. The tables are bounded: past 65536 names or
// addresses, new ones are not counted until old counts are forgotten, and a
// name is counted by its first 128 bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sys {

class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstLock{1};
  static constexpr std::chrono::seconds kMaxLock{30};
  static constexpr std::chrono::minutes kForget{15};
  static constexpr std::chrono::hours kTrust{24 * 30};
  static constexpr size_t kMaxTracked = 65536;
  static constexpr size_t kMaxTrusted = 4096;
  static constexpr size_t kMaxNameKey = 128;
  static constexpr int kMaxLinesPerMinute = 120;

  using Warn = std::function<void(const std::string& line)>;
  // `now` is the clock; `warn` takes the log lines (the server core's logger
  // when none is given).
  explicit LoginGuard(std::function<Clock::time_point()> now = Clock::now, Warn warn = {});

  // Zero when the attempt of `name` from `addr` ("ip", "ip:port" or
  // "[ip6]:port") may be checked now; otherwise how long to wait (whole
  // seconds, rounded up). `via` names the login path in the log.
  std::chrono::seconds Admit(std::string_view name, std::string_view addr, std::string_view via);
  // A checked attempt whose password was wrong (or whose name is unknown).
  void Failed(std::string_view name, std::string_view addr, std::string_view via);
  // A checked attempt that logged in.
  void Succeeded(std::string_view name, std::string_view addr);

 private:
  struct Count {
    int failures = 0;
    Clock::time_point last;   // the last checked failure
    Clock::time_point until;  // locked before this
    bool refusalLogged = false;
  };
  using Table = std::unordered_map<std::string, Count>;

  // The lock left on `key` of `table`, logging its first refusal.
  Clock::duration locked(Table& table, const std::string& key, Clock::time_point now, std::string_view name,
                         std::string_view host, std::string_view via);
  // Counts a failure on `key`; none when the table has no room for it.
  Count* count(Table& table, const std::string& key, Clock::time_point now);
  bool trusted(const std::string& pair, Clock::time_point now) const;
  // Forgets old counts (at most once a second).
  void sweep(Clock::time_point now);
  // Logs `line` within the lines allowed per minute.
  void log(const std::string& line, Clock::time_point now);

  std::function<Clock::time_point()> now_;
  Warn warn_;
  std::mutex mu_;
  Table names_, hosts_;
  std::unordered_map<std::string, Clock::time_point> trusted_;  // name '\n' host -> last login
  Clock::time_point lastSweep_{};
  Clock::time_point minute_{};  // start of the current minute of log lines
  int lines_ = 0;               // lines logged in it
  int64_t dropped_ = 0;         // lines not logged since the last one that was
};

// The process's one guard.
LoginGuard& loginGuard();

}  // namespace sys
