// Slows password guessing on every login path: the console's form, header
// credentials, the export and import WebSocket endpoints and RPC Auth.
//
// An address is held back by its own failures only. From the fifth failure in
// a row from an address on, each further failure locks that address for a time
// that doubles, 1 s after the fifth up to 30 s. While locked, its attempts are
// refused at once without checking their password (the answer says so and
// when to try again): no thread is held waiting, and a refused attempt is not
// counted, so a lock ends at most 30 s after the last checked failure. A run
// is forgotten 15 minutes after its last failure. A success takes only its
// own account's failures out of its address's run (a run tells the failures
// of 8 accounts apart; those of others stay), so that logging into an account
// of one's own between guesses at another does not reset the bound.
//
// An account is never locked: no address's failures make the right password
// fail from another. Guessing spread over many addresses only slows it: the
// first five failures of each address's run also count against the account,
// and from the tenth such failure on (within 15 minutes of the last), a check
// of the account from an address it has not logged in from (in this process,
// within 30 days) first waits 1 s in the caller's thread, then the address's
// own rules apply. At most 32 attempts wait at once; when all places are
// taken the next is checked at once, so the wait never becomes a lock-out.
//
// Every checked failure is logged at WARN with the name and the address (never
// the password), and the first refused attempt of each lock and the first
// slowed check of an account too; past 120 such lines in a minute the rest of
// that minute's are only counted, and the count is logged with the next line.
//
// Once an address is one failure short of a lock, only one check from it is
// let through at a time: the others are refused for 1 s until that check ends,
// so parallel guesses cannot all pass before the failure that locks is counted.
//
// The tables are bounded (65536 addresses and as many names): a new entry
// finds room by forgetting old counts, else by dropping one of few failures
// (never one being checked). An attempt is never refused for want of room:
// when none can be made, it is checked uncounted. A name is counted by its
// first 128 bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sys/line_rate.h"

namespace sys {

class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstLock{1};
  static constexpr std::chrono::seconds kMaxLock{30};
  static constexpr std::chrono::minutes kForget{15};
  static constexpr std::chrono::hours kTrust{24 * 30};
  static constexpr int kSlowAfter = 10;                 // an account's failures before its checks wait
  static constexpr std::chrono::seconds kSlowWait{1};   // that wait
  static constexpr int kMaxWaiting = 32;                // attempts waiting at once
  static constexpr size_t kAccountsPerRun = 8;          // accounts a run tells apart
  static constexpr size_t kMaxTracked = 65536;
  static constexpr size_t kMaxTrusted = 4096;
  static constexpr size_t kMaxNameKey = 128;
  static constexpr int kMaxLinesPerMinute = 120;

  using Warn = std::function<void(const std::string& line)>;
  using Sleep = std::function<void(Clock::duration)>;
  // `now` is the clock and `sleep` waits on it; `warn` takes the log lines
  // (the server core's logger when none is given); `maxTracked` bounds each
  // table.
  explicit LoginGuard(std::function<Clock::time_point()> now = Clock::now, Warn warn = {},
                      size_t maxTracked = kMaxTracked, Sleep sleep = {});

  // One login attempt. When admitted (Wait() is zero) its password is checked
  // and the outcome reported once, by Failed or Succeeded; a ticket that goes
  // without either (an exception, an early return) only frees its place in
  // the checks of its address, uncounted. Move-only; must not outlive its
  // guard.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // Zero when the password may be checked now; otherwise the attempt was
    // refused unchecked, and this is how long its address must wait.
    std::chrono::seconds Wait() const { return wait_; }
    // Whether the attempt waited (kSlowWait) before it was admitted.
    bool Slowed() const { return slowed_; }
    void Failed();
    void Succeeded();

   private:
    friend class LoginGuard;
    explicit Ticket(std::chrono::seconds wait) : wait_(wait) {}
    LoginGuard* guard_ = nullptr;  // set while admitted and not yet reported
    std::chrono::seconds wait_{};
    bool slowed_ = false;
    std::string name_, account_, host_;  // as given, as counted, the address
    std::string_view via_;
    bool holdsHost_ = false;  // the one check in flight of its address
  };

  // The attempt of `name` from `addr` ("ip", "ip:port" or "[ip6]:port"); its
  // wait is in whole seconds, rounded up. May block kSlowWait (see above).
  // `via` names the login path in the log and must outlive the ticket.
  Ticket Admit(std::string_view name, std::string_view addr, std::string_view via);
  // Counts a wrong password (or an unknown name) checked without a ticket.
  void Failed(std::string_view name, std::string_view addr, std::string_view via);
  // Counts a login checked without a ticket.
  void Succeeded(std::string_view name, std::string_view addr);
  // Forgets every count, lock and trusted address, as a new guard would have
  // none. No attempt may be in flight (a test or a fuzz input starts afresh).
  void Reset();

 private:
  // The failures of one account in a run, by the keyed hash of its name.
  struct Guessed {
    uint64_t account = 0;
    int failures = 0;
  };
  // An address's failures in a row.
  struct Run {
    int failures = 0;
    Clock::time_point last;   // the last checked failure
    Clock::time_point until;  // locked before this
    bool refusalLogged = false;
    bool checking = false;  // one failure short of a lock, and a check from it is in flight
    std::array<Guessed, kAccountsPerRun> guessed{};
  };
  // An account's failures counted from every address.
  struct Spread {
    int failures = 0;
    Clock::time_point last;
    bool slowLogged = false;
  };
  using Runs = std::unordered_map<std::string, Run>;
  using Spreads = std::unordered_map<std::string, Spread>;

  // The address's lock left, logging its first refusal.
  Clock::duration locked(const std::string& host, Clock::time_point now, std::string_view name,
                         std::string_view via);
  // Whether a check of `account` from `host` must first wait, logging the
  // first such wait.
  bool slowed(const std::string& account, const std::string& host, Clock::time_point now, std::string_view name);
  // The address's run when it is one failure short of a lock, else null.
  Run* nearLock(const std::string& host, Clock::time_point now);
  // Makes room in `table` for `key` when it is full; false when none can be made.
  template <class Table>
  bool room(Table& table, const std::string& key, Clock::time_point now);
  // Ends the check that `t` holds. Caller holds mu_.
  void release(Ticket& t);
  void failed(std::string_view name, const std::string& host, std::string_view via, Clock::time_point now);
  void succeeded(const std::string& account, const std::string& host, Clock::time_point now);
  bool trusted(const std::string& pair, Clock::time_point now) const;
  // Forgets old counts (at most once a second).
  void sweep(Clock::time_point now);
  // Logs `line` within the lines allowed per minute.
  void log(const std::string& line, Clock::time_point now);

  std::function<Clock::time_point()> now_;
  Warn warn_;
  size_t maxTracked_;
  Sleep sleep_;
  std::mutex mu_;
  Runs hosts_;
  Spreads names_;
  int waiting_ = 0;  // attempts in their kSlowWait
  std::unordered_map<std::string, Clock::time_point> trusted_;  // name '\n' host -> last login
  Clock::time_point lastSweep_{};
  LineRate lines_{kMaxLinesPerMinute};  // the log lines about failed logins
};

// The process's one guard.
LoginGuard& loginGuard();

}  // namespace sys
