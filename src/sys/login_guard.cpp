// Failed-login counts, per-address locks, the wait of guessed accounts and their log lines.
#include "sys/login_guard.h"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>

#include "pelkit/util/hash.h"
#include "quillo/logger/logger.h"
#include "sys/logsink.h"
#include "tavrin/thrift/net.h"

namespace sys {

namespace {

// Caps how much of a client-sent name reaches a log line, so a line stays bounded whatever name is
// sent.
constexpr size_t kMaxLoggedName = 64;
// How many counts a full table looks at for one to drop.
constexpr size_t kEvictScan = 64;

// The name as it goes into a log line: quoted, printable ASCII kept, anything
// else (and the quote and backslash) as \xHH, at most 64 bytes of it.
std::string quoted(std::string_view name) {
  // Each byte is kept or written as \xHH: a name a"b becomes "a\x22b", and a byte 0xff becomes
  // \xff.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < name.size() && i < kMaxLoggedName; ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (name.size() > kMaxLoggedName) out += "...";
  out += '"';
  return out;
}

// The key of a name in the table of names.
std::string nameKey(std::string_view name) { return std::string(name.substr(0, LoginGuard::kMaxNameKey)); }

// Rounds up, so a wait of 1.2 s shows as "2 s" and never as "0 s" while time remains.
std::string seconds(LoginGuard::Clock::duration d) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count()) + " s";
}

// The lock after `failures` failures in a row.
LoginGuard::Clock::duration lockAfter(int failures) {
  // At kFreeFailures the lock is kFirstLock, and it doubles with each further failure:
  // kFreeFailures+2 failures give four times kFirstLock, bounded by five doublings and by
  // kMaxLock.
  if (failures < LoginGuard::kFreeFailures) return {};
  const int doublings = std::min(failures - LoginGuard::kFreeFailures, 5);  // 2^5 s passes the cap
  return std::min<LoginGuard::Clock::duration>(LoginGuard::kFirstLock * (1 << doublings), LoginGuard::kMaxLock);
}

}  // namespace

// Empty warn or sleep functions fall back to the logger's Warn and a real sleep; maxTracked_
// bounds hosts_ and names_ each on its own.
LoginGuard::LoginGuard(std::function<Clock::time_point()> now, Warn warn, size_t maxTracked, Sleep sleep)
    : now_(std::move(now)), warn_(std::move(warn)), maxTracked_(maxTracked), sleep_(std::move(sleep)) {
  if (!warn_) warn_ = [](const std::string& line) { Log().Warn(line); };
  if (!sleep_) sleep_ = [](Clock::duration d) { std::this_thread::sleep_for(d); };
}

// Returns zero when the address has no lock or its lock has run out. The refusal is logged once
// per lock, because failed() clears refusalLogged each time it sets a new `until`.
LoginGuard::Clock::duration LoginGuard::locked(const std::string& host, Clock::time_point now,
                                               std::string_view name, std::string_view via) {
  auto it = hosts_.find(host);
  if (it == hosts_.end() || it->second.until <= now) return {};
  Run& r = it->second;
  if (!r.refusalLogged) {
    r.refusalLogged = true;
    log("WARN login of " + quoted(name) + " from " + host + " by " + std::string(via) + " refused unchecked: " +
            std::to_string(r.failures) + " failed logins in a row from that address; try again in " +
            seconds(r.until - now),
        now);
  }
  return r.until - now;
}

// Slows an account with at least kSlowAfter failures, the last within kForget, except from an
// address it logged in from within kTrust. The line is logged once per Spread; slowLogged is
// cleared when failed() starts a new Spread after kForget.
bool LoginGuard::slowed(const std::string& account, const std::string& host, Clock::time_point now,
                        std::string_view name) {
  auto it = names_.find(account);
  if (it == names_.end() || it->second.failures < kSlowAfter || now - it->second.last > kForget) return false;
  if (trusted(account + '\n' + host, now)) return false;
  Spread& s = it->second;
  if (!s.slowLogged) {
    s.slowLogged = true;
    log("WARN logins of " + quoted(name) + " from addresses it has not logged in from wait " + seconds(kSlowWait) +
            ": " + std::to_string(s.failures) + " failed logins of that account from other addresses",
        now);
  }
  return true;
}

// The moved-from ticket loses its guard, so only the new one releases the address's check slot or
// records an outcome.
LoginGuard::Ticket::Ticket(Ticket&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)),
      wait_(other.wait_),
      slowed_(other.slowed_),
      name_(std::move(other.name_)),
      account_(std::move(other.account_)),
      host_(std::move(other.host_)),
      via_(other.via_),
      holdsHost_(other.holdsHost_) {}

// A ticket that is dropped without an outcome records nothing, but it still frees the address's
// check slot, so an abandoned login cannot keep the address blocked.
LoginGuard::Ticket::~Ticket() {
  if (!guard_) return;
  std::lock_guard lock(guard_->mu_);
  guard_->release(*this);
}

// Counting and release happen under one lock, so no other check of the address starts between
// them; a second call does nothing because release clears guard_.
void LoginGuard::Ticket::Failed() {
  if (!guard_) return;
  LoginGuard& g = *guard_;
  std::lock_guard lock(g.mu_);
  g.failed(name_, host_, via_, g.now_());
  g.release(*this);
}

void LoginGuard::Ticket::Succeeded() {
  if (!guard_) return;
  LoginGuard& g = *guard_;
  std::lock_guard lock(g.mu_);
  g.succeeded(account_, host_, g.now_());
  g.release(*this);
}

// Only the admitted ticket gets guard_ set. A refused one carries its wait, rounded up to whole
// seconds, and its outcome calls do nothing.
LoginGuard::Ticket LoginGuard::Admit(std::string_view name, std::string_view addr, std::string_view via) {
  std::string host(thrift::HostOf(addr));
  std::string account = nameKey(name);
  std::unique_lock lock(mu_);
  Clock::time_point now = now_();
  if (Clock::duration wait = locked(host, now, name, via); wait.count() > 0) {
    return Ticket(std::chrono::ceil<std::chrono::seconds>(wait));
  }
  // Guessing spread over addresses: a wait before the check, in this thread,
  // for a bounded number of attempts at once; then the address's rules again.
  bool slow = waiting_ < kMaxWaiting && slowed(account, host, now, name);
  if (slow) {
    ++waiting_;
    lock.unlock();
    // mu_ is released during the sleep so other logins go on; the address may have been locked
    // meanwhile, hence the second check.
    sleep_(kSlowWait);
    lock.lock();
    --waiting_;
    now = now_();
    if (Clock::duration wait = locked(host, now, name, via); wait.count() > 0) {
      Ticket refused(std::chrono::ceil<std::chrono::seconds>(wait));
      refused.slowed_ = true;
      return refused;
    }
  }
  // One failure short of a lock, only one check at a time goes on.
  Run* near = nearLock(host, now);
  // A second attempt from an address one failure short of its lock is refused while another is
  // being checked, so parallel guesses cannot all be checked before the lock is set.
  if (near && near->checking) {
    Ticket refused(kFirstLock);
    refused.slowed_ = slow;
    return refused;
  }
  Ticket t(std::chrono::seconds{0});
  t.guard_ = this;
  t.slowed_ = slow;
  t.name_ = std::string(name);
  t.account_ = std::move(account);
  t.host_ = std::move(host);
  t.via_ = via;
  // The ticket holds the address's check slot until release() clears `checking`.
  if (near) near->checking = t.holdsHost_ = true;
  return t;
}

// Answers a run only when it was seen within kForget and has at least kFreeFailures-1 failures.
LoginGuard::Run* LoginGuard::nearLock(const std::string& host, Clock::time_point now) {
  auto it = hosts_.find(host);
  if (it == hosts_.end() || now - it->second.last > kForget || it->second.failures < kFreeFailures - 1) return nullptr;
  return &it->second;
}

// Answers true when `key` exists or the table is under maxTracked_; otherwise it sweeps (at most
// once a second) and evicts one of the first kEvictScan entries. Answers false only when every
// scanned Run is being checked, and the failure then goes unrecorded in that table.
template <class Table>
bool LoginGuard::room(Table& table, const std::string& key, Clock::time_point now) {
  if (table.size() < maxTracked_ || table.contains(key)) return true;
  sweep(now);
  if (table.size() < maxTracked_) return true;
  // Drops, of the first few entries, the one least worth keeping: not being
  // checked, the fewest failures, the oldest.
  auto drop = table.end();
  size_t looked = 0;
  for (auto it = table.begin(); it != table.end() && looked < kEvictScan; ++it, ++looked) {
    const auto& c = it->second;
    if constexpr (std::is_same_v<Table, Runs>) {
      if (c.checking) continue;
    }
    // The fewest failures are dropped first, and on a tie the oldest last failure.
    if (drop == table.end() || std::pair(c.failures, c.last) < std::pair(drop->second.failures, drop->second.last)) {
      drop = it;
    }
  }
  if (drop == table.end()) return false;
  table.erase(drop);
  return true;
}

void LoginGuard::release(Ticket& t) {
  if (t.holdsHost_) {
    if (auto it = hosts_.find(t.host_); it != hosts_.end()) it->second.checking = false;
  }
  t.holdsHost_ = false;
  t.guard_ = nullptr;
}

void LoginGuard::Failed(std::string_view name, std::string_view addr, std::string_view via) {
  const std::string host(thrift::HostOf(addr));
  std::lock_guard lock(mu_);
  failed(name, host, via, now_());
}

// The address's run is updated before the account's Spread, because whether the account counts
// depends on the run's new failure count.
void LoginGuard::failed(std::string_view name, const std::string& host, std::string_view via,
                        Clock::time_point now) {
  const std::string account = nameKey(name);
  // The address's run, and in it the account's share.
  Run* run = nullptr;
  if (room(hosts_, host, now)) {
    run = &hosts_[host];
    // A run idle longer than kForget starts again from zero, so old failures never add to a new
    // lock.
    if (now - run->last > kForget) *run = Run{};
    run->failures = run->failures < INT32_MAX ? run->failures + 1 : run->failures;
    run->last = now;
    // A new lock replaces `until` and re-arms its refusal line.
    if (Clock::duration d = lockAfter(run->failures); d.count() > 0) {
      run->until = now + d;
      run->refusalLogged = false;
    }
    // Records, by the account's hash, how many of the run's failures came from that account. When
    // every Guessed slot is taken by other accounts, its share is not kept, and a later success
    // cannot subtract it.
    const uint64_t h = pelkit::util::Hash64(account);
    Guessed *own = nullptr, *free = nullptr;
    for (Guessed& g : run->guessed) {
      if (g.failures > 0 && g.account == h) own = &g;
      if (g.failures == 0 && !free) free = &g;
    }
    Guessed* slot = own ? own : free;
    if (slot) {
      slot->account = h;
      slot->failures += slot->failures < INT32_MAX ? 1 : 0;
    }
  }
  // The first failures of each run count against the account.
  const Spread* spread = nullptr;
  if ((!run || run->failures <= kFreeFailures) && room(names_, account, now)) {
    Spread& s = names_[account];
    if (now - s.last > kForget) s = Spread{};
    s.failures = s.failures < INT32_MAX ? s.failures + 1 : s.failures;
    s.last = now;
    spread = &s;
  } else if (auto it = names_.find(account); it != names_.end()) {
    spread = &it->second;
  }
  std::string line = "WARN failed login of " + quoted(name) + " from " + host + " by " + std::string(via) +
                     ": failures in a row " + std::to_string(run ? run->failures : 0) + " from the address, " +
                     std::to_string(spread ? spread->failures : 0) + " for the account";
  if (run && run->until > now) line += "; further logins from that address wait " + seconds(run->until - now);
  log(line, now);
}

void LoginGuard::Succeeded(std::string_view name, std::string_view addr) {
  const std::string host(thrift::HostOf(addr));
  const std::string account = nameKey(name);
  std::lock_guard lock(mu_);
  succeeded(account, host, now_());
}

// A success removes from the address's run only this account's failures: a run of 4 with 3 from
// this account drops to 1. A run that reaches 0 is erased, which lifts its lock.
void LoginGuard::succeeded(const std::string& account, const std::string& host, Clock::time_point now) {
  if (auto it = hosts_.find(host); it != hosts_.end()) {
    Run& r = it->second;
    const uint64_t h = pelkit::util::Hash64(account);
    for (Guessed& g : r.guessed) {
      if (g.failures == 0 || g.account != h) continue;
      r.failures -= std::min(g.failures, r.failures);
      g = Guessed{};
    }
    if (r.failures == 0) hosts_.erase(it);
  }
  std::string pair = account + '\n' + host;
  // When trusted_ is full, the pair with the oldest success is dropped, found by a linear scan.
  if (trusted_.size() >= kMaxTrusted && !trusted_.contains(pair)) {
    auto oldest = std::min_element(trusted_.begin(), trusted_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    trusted_.erase(oldest);
  }
  trusted_[std::move(pair)] = now;
}

// The key is the account, a newline, then the host, as built by succeeded().
bool LoginGuard::trusted(const std::string& pair, Clock::time_point now) const {
  auto it = trusted_.find(pair);
  return it != trusted_.end() && now - it->second <= kTrust;
}

// An old host entry stays while its lock is running or a check holds it.
void LoginGuard::sweep(Clock::time_point now) {
  if (lastSweep_ != Clock::time_point{} && now - lastSweep_ < std::chrono::seconds(1)) return;
  lastSweep_ = now;
  std::erase_if(hosts_, [&](const auto& e) {
    return now - e.second.last > kForget && e.second.until <= now && !e.second.checking;
  });
  std::erase_if(names_, [&](const auto& e) { return now - e.second.last > kForget; });
  std::erase_if(trusted_, [&](const auto& e) { return now - e.second > kTrust; });
}

// Every caller holds mu_, which serialises the LineRate as it requires; a line over the budget is
// dropped, and the next admitted line is preceded by the count of those dropped.
void LoginGuard::log(const std::string& line, Clock::time_point now) {
  int64_t dropped = 0;
  if (!lines_.Admit(now, &dropped)) return;
  if (dropped > 0) {
    warn_("WARN " + std::to_string(dropped) + " lines about failed logins were not logged (more than " +
          std::to_string(lines_.PerMinute()) + " a minute)");
  }
  warn_(line);
}

// waiting_ is left as it is, since it counts threads still sleeping inside Admit.
void LoginGuard::Reset() {
  std::lock_guard lock(mu_);
  names_.clear();
  hosts_.clear();
  trusted_.clear();
  lastSweep_ = Clock::time_point{};
  lines_.Reset();
}

// A function-local static, constructed on the first call with the constructor's default arguments,
// with initialisation done once even when the first calls race.
LoginGuard& loginGuard() {
  static LoginGuard guard;
  return guard;
}

}  // namespace sys
