// Failed-login counts, locks and their log lines.
#include "sys/login_guard.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "quillo/logger/logger.h"
#include "sys/logsink.h"
#include "tavrin/thrift/net.h"

namespace sys {

namespace {

constexpr size_t kMaxLoggedName = 64;
// How many counts a full table looks at for one to drop.
constexpr size_t kEvictScan = 64;

// The name as it goes into a log line: quoted, printable ASCII kept, anything
// else (and the quote and backslash) as \xHH, at most 64 bytes of it.
std::string quoted(std::string_view name) {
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

std::string seconds(LoginGuard::Clock::duration d) {
  return std::to_string(std::chrono::ceil<std::chrono::seconds>(d).count()) + " s";
}

// The lock after `failures` failures in a row.
LoginGuard::Clock::duration lockAfter(int failures) {
  if (failures < LoginGuard::kFreeFailures) return {};
  const int doublings = std::min(failures - LoginGuard::kFreeFailures, 5);  // 2^5 s passes the cap
  return std::min<LoginGuard::Clock::duration>(LoginGuard::kFirstLock * (1 << doublings), LoginGuard::kMaxLock);
}

}  // namespace

LoginGuard::LoginGuard(std::function<Clock::time_point()> now, Warn warn, size_t maxTracked)
    : now_(std::move(now)), warn_(std::move(warn)), maxTracked_(maxTracked) {
  if (!warn_) warn_ = [](const std::string& line) { Log().Warn(line); };
}

LoginGuard::Clock::duration LoginGuard::locked(Table& table, const std::string& key, Clock::time_point now,
                                               std::string_view name, std::string_view host,
                                               std::string_view via) {
  auto it = table.find(key);
  if (it == table.end() || it->second.until <= now) return {};
  Count& c = it->second;
  if (!c.refusalLogged) {
    c.refusalLogged = true;
    log("WARN login of " + quoted(name) + " from " + std::string(host) + " by " + std::string(via) +
            " refused: " + std::to_string(c.failures) + " failed logins in a row " +
            (&table == &names_ ? "for that account" : "from that address") + "; try again in " +
            seconds(c.until - now),
        now);
  }
  return c.until - now;
}

LoginGuard::Ticket::Ticket(Ticket&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)),
      wait_(other.wait_),
      name_(std::move(other.name_)),
      account_(std::move(other.account_)),
      host_(std::move(other.host_)),
      via_(other.via_),
      holdsName_(other.holdsName_),
      holdsHost_(other.holdsHost_) {}

LoginGuard::Ticket::~Ticket() {
  if (!guard_) return;
  std::lock_guard lock(guard_->mu_);
  guard_->release(*this);
}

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

LoginGuard::Ticket LoginGuard::Admit(std::string_view name, std::string_view addr, std::string_view via) {
  std::string host(thrift::HostOf(addr));
  std::string account = nameKey(name);
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  const bool owner = trusted(account + '\n' + host, now);
  Clock::duration wait = locked(hosts_, host, now, name, host, via);
  if (!owner) wait = std::max(wait, locked(names_, account, now, name, host, via));
  if (wait.count() > 0) return Ticket(std::chrono::ceil<std::chrono::seconds>(wait));
  // A failure must find room to be counted (the owner's account needs none),
  // and one failure short of a lock only one check at a time goes on.
  if (!room(hosts_, host, now) || (!owner && !room(names_, account, now))) return Ticket(kFirstLock);
  Count* byHost = nearLock(hosts_, host, now);
  Count* byName = owner ? nullptr : nearLock(names_, account, now);
  if ((byHost && byHost->checking) || (byName && byName->checking)) return Ticket(kFirstLock);
  Ticket t(std::chrono::seconds{0});
  t.guard_ = this;
  t.name_ = std::string(name);
  t.account_ = std::move(account);
  t.host_ = std::move(host);
  t.via_ = via;
  if (byHost) byHost->checking = t.holdsHost_ = true;
  if (byName) byName->checking = t.holdsName_ = true;
  return t;
}

LoginGuard::Count* LoginGuard::nearLock(Table& table, const std::string& key, Clock::time_point now) {
  auto it = table.find(key);
  if (it == table.end() || now - it->second.last > kForget || it->second.failures < kFreeFailures - 1) return nullptr;
  return &it->second;
}

bool LoginGuard::room(Table& table, const std::string& key, Clock::time_point now) {
  if (table.size() < maxTracked_ || table.contains(key)) return true;
  sweep(now);
  if (table.size() < maxTracked_) return true;
  // Drops, of the first few counts, the one least worth keeping: neither
  // locked nor being checked, the fewest failures, the oldest.
  auto drop = table.end();
  size_t looked = 0;
  for (auto it = table.begin(); it != table.end() && looked < kEvictScan; ++it, ++looked) {
    const Count& c = it->second;
    if (c.checking || c.until > now) continue;
    if (drop == table.end() || std::pair(c.failures, c.last) < std::pair(drop->second.failures, drop->second.last)) {
      drop = it;
    }
  }
  if (drop == table.end()) return false;
  table.erase(drop);
  return true;
}

void LoginGuard::release(Ticket& t) {
  auto clear = [](Table& table, const std::string& key, bool held) {
    if (!held) return;
    if (auto it = table.find(key); it != table.end()) it->second.checking = false;
  };
  clear(hosts_, t.host_, t.holdsHost_);
  clear(names_, t.account_, t.holdsName_);
  t.holdsHost_ = t.holdsName_ = false;
  t.guard_ = nullptr;
}

LoginGuard::Count* LoginGuard::count(Table& table, const std::string& key, Clock::time_point now) {
  if (!room(table, key, now)) return nullptr;
  auto it = table.try_emplace(key).first;
  Count& c = it->second;
  if (now - c.last > kForget) c.failures = 0;
  c.failures = c.failures < INT32_MAX ? c.failures + 1 : c.failures;
  c.last = now;
  if (Clock::duration d = lockAfter(c.failures); d.count() > 0) {
    c.until = now + d;
    c.refusalLogged = false;
  }
  return &c;
}

void LoginGuard::Failed(std::string_view name, std::string_view addr, std::string_view via) {
  const std::string host(thrift::HostOf(addr));
  std::lock_guard lock(mu_);
  failed(name, host, via, now_());
}

void LoginGuard::failed(std::string_view name, const std::string& host, std::string_view via,
                        Clock::time_point now) {
  const Count* byName = count(names_, nameKey(name), now);
  const Count* byHost = count(hosts_, host, now);
  std::string line = "WARN failed login of " + quoted(name) + " from " + host + " by " + std::string(via) +
                     ": failures in a row " + std::to_string(byName ? byName->failures : 0) +
                     " for the account, " + std::to_string(byHost ? byHost->failures : 0) + " from the address";
  const Clock::duration wait = std::max(byName ? byName->until - now : Clock::duration{},
                                        byHost ? byHost->until - now : Clock::duration{});
  if (wait.count() > 0) line += "; further logins wait " + seconds(wait);
  log(line, now);
}

void LoginGuard::Succeeded(std::string_view name, std::string_view addr) {
  const std::string host(thrift::HostOf(addr));
  const std::string account = nameKey(name);
  std::lock_guard lock(mu_);
  succeeded(account, host, now_());
}

void LoginGuard::succeeded(const std::string& account, const std::string& host, Clock::time_point now) {
  hosts_.erase(host);
  // An owner let in past the account's lock leaves it on for the others.
  if (auto it = names_.find(account); it != names_.end() && it->second.until <= now) names_.erase(it);
  std::string pair = account + '\n' + host;
  if (trusted_.size() >= kMaxTrusted && !trusted_.contains(pair)) {
    auto oldest = std::min_element(trusted_.begin(), trusted_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    trusted_.erase(oldest);
  }
  trusted_[std::move(pair)] = now;
}

bool LoginGuard::trusted(const std::string& pair, Clock::time_point now) const {
  auto it = trusted_.find(pair);
  return it != trusted_.end() && now - it->second <= kTrust;
}

void LoginGuard::sweep(Clock::time_point now) {
  if (lastSweep_ != Clock::time_point{} && now - lastSweep_ < std::chrono::seconds(1)) return;
  lastSweep_ = now;
  for (Table* table : {&names_, &hosts_}) {
    std::erase_if(*table, [&](const auto& e) { return now - e.second.last > kForget && e.second.until <= now; });
  }
  std::erase_if(trusted_, [&](const auto& e) { return now - e.second > kTrust; });
}

void LoginGuard::log(const std::string& line, Clock::time_point now) {
  if (now - minute_ >= std::chrono::minutes(1)) {
    minute_ = now;
    lines_ = 0;
  }
  if (lines_ >= kMaxLinesPerMinute) {
    ++dropped_;
    return;
  }
  ++lines_;
  if (dropped_ > 0) {
    warn_("WARN " + std::to_string(dropped_) + " lines about failed logins were not logged (more than " +
          std::to_string(kMaxLinesPerMinute) + " a minute)");
    dropped_ = 0;
  }
  warn_(line);
}

void LoginGuard::Reset() {
  std::lock_guard lock(mu_);
  names_.clear();
  hosts_.clear();
  trusted_.clear();
  lastSweep_ = minute_ = Clock::time_point{};
  lines_ = 0;
  dropped_ = 0;
}

LoginGuard& loginGuard() {
  static LoginGuard guard;
  return guard;
}

}  // namespace sys
