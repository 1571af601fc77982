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
// is logged with the next line.
//
// Once a name or an address is one failure short of a lock, only one check of
// it is let through at a time: the others are refused as locked for 1 s until
// that check ends, so parallel guesses cannot all pass before the failure that
// locks is counted.
//
// The tables are bounded (65536 names and as many addresses): a new one finds
// room by forgetting old counts, else by dropping an unlocked count with few
// failures; when every count it looks at is locked or being checked, the
// attempt is refused as locked for 1 s. A name is counted by its first 128
// bytes.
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
  // when none is given); `maxTracked` bounds each table.
  explicit LoginGuard(std::function<Clock::time_point()> now = Clock::now, Warn warn = {},
                      size_t maxTracked = kMaxTracked);

  // One login attempt. When admitted (Wait() is zero) its password is checked
  // and the outcome reported once, by Failed or Succeeded; a ticket that goes
  // without either (an exception, an early return) only frees its place in
  // the checks of its name and address, uncounted. Move-only; must not
  // outlive its guard.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // Zero when the password may be checked now; otherwise how long to wait.
    std::chrono::seconds Wait() const { return wait_; }
    void Failed();
    void Succeeded();

   private:
    friend class LoginGuard;
    explicit Ticket(std::chrono::seconds wait) : wait_(wait) {}
    LoginGuard* guard_ = nullptr;  // set while admitted and not yet reported
    std::chrono::seconds wait_{};
    std::string name_, account_, host_;  // as given, as counted, the address
    std::string_view via_;
    bool holdsName_ = false, holdsHost_ = false;  // the one check in flight of each
  };

  // The attempt of `name` from `addr` ("ip", "ip:port" or "[ip6]:port"); its
  // wait is in whole seconds, rounded up. `via` names the login path in the
  // log and must outlive the ticket.
  Ticket Admit(std::string_view name, std::string_view addr, std::string_view via);
  // Counts a wrong password (or an unknown name) checked without a ticket.
  void Failed(std::string_view name, std::string_view addr, std::string_view via);
  // Counts a login checked without a ticket.
  void Succeeded(std::string_view name, std::string_view addr);
  // Forgets every count, lock and trusted address, as a new guard would have
  // none. No attempt may be in flight (a test or a fuzz input starts afresh).
  void Reset();

 private:
  struct Count {
    int failures = 0;
    Clock::time_point last;   // the last checked failure
    Clock::time_point until;  // locked before this
    bool refusalLogged = false;
    bool checking = false;  // one failure short of a lock, and a check of it is in flight
  };
  using Table = std::unordered_map<std::string, Count>;

  // The count of `key` when it is one failure short of a lock, else null.
  Count* nearLock(Table& table, const std::string& key, Clock::time_point now);
  // Whether `table` can take `key`, making room when it is full.
  bool room(Table& table, const std::string& key, Clock::time_point now);
  // Ends the check that `t` holds, counting its outcome. Caller holds mu_.
  void release(Ticket& t);
  void failed(std::string_view name, const std::string& host, std::string_view via, Clock::time_point now);
  void succeeded(const std::string& account, const std::string& host, Clock::time_point now);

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
  size_t maxTracked_;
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
