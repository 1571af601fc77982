// Console accounts: checks, login, account actions and the first administrator.
#include "ux/account.h"

#include <algorithm>
#include <mutex>

#include "pelkit/keystore/store.h"
#include "pelkit/util/decimal.h"
#include "pelkit/util/digest.h"
#include "quillo/logger/logger.h"
#include "sys/conf.h"
#include "sys/login_guard.h"
#include "sys/logsink.h"

namespace ux {

namespace {

using pelkit::keystore::adminStore;
using pelkit::keystore::kAdministrator;
using pelkit::keystore::kObserver;
using pelkit::keystore::UserBean;

// Serialises every change of an account, and logins against those changes, so
// that no session outlives the password or type it was made with.
std::mutex accountMu;

// Only ASCII capitals are folded and bytes above 0x7F pass unchanged, so digests compare equal
// across hex letter case, such as "AB" and "ab".
unsigned char lower(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + 32) : u;
}

// Equal ignoring ASCII letter case, in time that depends only on the lengths.
bool sameDigest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  // Every pair is visited and the differences are ORed instead of returning at the first mismatch,
  // so the time depends only on the length; diff stays zero only when all folded bytes match.
  for (size_t i = 0; i < a.size(); ++i) diff |= lower(a[i]) ^ lower(b[i]);
  return diff == 0;
}

bool isAdminSession(const std::optional<Session>& s) { return s && s->type == kAdministrator; }

// "1" or "2" (as a decimal integer: "+02" will do).
std::optional<int8_t> parseType(std::string_view text) {
  std::optional<int64_t> v = pelkit::util::ParseInt64(text);
  // A failed parse and any value other than the two account types both give nullopt.
  if (!v || (*v != kAdministrator && *v != kObserver)) return std::nullopt;
  return static_cast<int8_t>(*v);
}

// Stores the account and ends its sessions when its password or type changed.
// Caller holds accountMu.
void storeAccount(const std::string& name, std::string_view pwd, int8_t type) {
  // The old record is read before the write so its type and digest can be compared; a new account
  // has no record and so no sessions to end.
  std::optional<UserBean> before = adminStore.GetAdmin(name);
  adminStore.PutAdmin(name, pwd, type);
  // The new password is hashed and compared with the old digest; an unchanged password and type
  // leave the account's sessions alive.
  if (before && (before->type != type || !sameDigest(before->pwd, pelkit::util::Md5Str(pwd)))) {
    sessionMap.DropAccount(name);
  }
}

}  // namespace

std::string defaultPassword() {
  return sys::Conf.InitPassword ? *sys::Conf.InitPassword : std::string(kBuiltinDefaultPassword);
}

bool hasAccounts() { return !adminStore.AdminList().empty(); }

std::optional<UserBean> checkPassword(const std::string& name, std::string_view secret, bool acceptDigest) {
  std::optional<UserBean> user = adminStore.GetAdmin(name);
  if (!user) return std::nullopt;
  // The secret is hashed first; with acceptDigest it may also be the stored digest itself,
  // compared as it is.
  if (sameDigest(user->pwd, pelkit::util::Md5Str(secret))) return user;
  if (acceptDigest && sameDigest(user->pwd, secret)) return user;
  return std::nullopt;
}

namespace {

// Checks the password of an attempt the guard has answered, and reports the
// outcome to it.
LoginCheck checkAdmitted(sys::LoginGuard::Ticket& ticket, const std::string& name, std::string_view secret,
                         bool acceptDigest) {
  LoginCheck c;
  // A positive wait means the guard refuses this attempt for now: the password is not checked, no
  // outcome is reported to the ticket, and only the wait goes back.
  c.wait = ticket.Wait();
  if (c.wait.count() > 0) return c;
  c.user = checkPassword(name, secret, acceptDigest);
  if (c.user) {
    ticket.Succeeded();
  } else {
    ticket.Failed();
  }
  return c;
}

}  // namespace

LoginCheck guardedCheck(const std::string& name, std::string_view secret, bool acceptDigest, std::string_view addr,
                        std::string_view via) {
  sys::LoginGuard::Ticket ticket = sys::loginGuard().Admit(name, addr, via);
  return checkAdmitted(ticket, name, secret, acceptDigest);
}

LoginOutcome login(const std::string& name, std::string_view pwd, std::string_view addr) {
  // Admitted before the accounts' lock is taken: the guard may make it wait.
  sys::LoginGuard::Ticket ticket = sys::loginGuard().Admit(name, addr, "console form");
  // The lock covers both the check and the session's creation, so no account change can fall
  // between them and leave a session made with a stale password or type.
  std::lock_guard lock(accountMu);
  LoginCheck c = checkAdmitted(ticket, name, pwd, /*acceptDigest=*/false);
  // The wait goes back with the failure so the caller can show how long to hold off.
  if (!c.user) return {std::nullopt, c.wait};
  return {sessionMap.Create(c.user->name, c.user->type), {}};
}

AccountAnswer putAccount(const std::optional<Session>& caller, const std::string& name, std::string_view pwd,
                         std::string_view typeText) {
  if (name.empty() || pwd.empty()) return AccountAnswer::kRedirect;
  std::lock_guard lock(accountMu);
  // While no account exists anyone may create one, which is how the first administrator is made;
  // after that only an administrator's session may.
  if (hasAccounts() && !isAdminSession(caller)) return AccountAnswer::kDenied;
  std::optional<int8_t> type = parseType(typeText);
  if (!type) return AccountAnswer::kRedirect;
  // Nobody changes his own type.
  if (caller && caller->name == name && caller->type != *type) return AccountAnswer::kRedirect;
  storeAccount(name, pwd, *type);
  return AccountAnswer::kRedirect;
}

AccountAnswer delAccount(const std::optional<Session>& caller, const std::string& name) {
  if (!isAdminSession(caller)) return AccountAnswer::kDenied;
  if (name.empty()) return AccountAnswer::kRedirect;
  std::lock_guard lock(accountMu);
  std::optional<UserBean> target = adminStore.GetAdmin(name);
  // Deleting an administrator is refused only when it is the last one and observers remain; with
  // no observers even the last administrator can be deleted.
  if (target && target->type == kAdministrator) {
    int admins = 0, observers = 0;
    for (const std::string& n : adminStore.AdminList()) {
      std::optional<UserBean> u = adminStore.GetAdmin(n);
      if (!u) continue;
      if (u->type == kAdministrator) ++admins;
      if (u->type == kObserver) ++observers;
    }
    if (admins == 1 && observers > 0) return AccountAnswer::kOnlyObservers;
  }
  adminStore.DelAdmin(name);
  // The deleted account's sessions end at once, the caller's own included when it deleted itself.
  sessionMap.DropAccount(name);
  return AccountAnswer::kRedirect;
}

void initAccount() {
  std::lock_guard lock(accountMu);
  const sys::ConfBean& conf = sys::Conf;
  // Configured credentials are written at every start through storeAccount, so sessions end when
  // they change the password or type; the built-in "admin" is made only with Init and an empty
  // store.
  if (conf.AdminUserName && conf.AdminPassword) {
    if (conf.AdminUserName->empty() || conf.AdminPassword->empty()) {
      sys::Log().Warn("adminusername and adminpassword must not be empty: no account was written");
    } else {
      storeAccount(*conf.AdminUserName, *conf.AdminPassword, kAdministrator);
    }
  } else if (conf.Init && adminStore.AdminList().empty()) {
    adminStore.PutAdmin("admin", defaultPassword(), kAdministrator);
  }
  std::optional<UserBean> admin = adminStore.GetAdmin("admin");
  // The stored digest is checked against both the configured initial password and the built-in
  // one.
  if (admin && (sameDigest(admin->pwd, pelkit::util::Md5Str(defaultPassword())) ||
                sameDigest(admin->pwd, pelkit::util::Md5Str(kBuiltinDefaultPassword)))) {
    sys::Log().Warn("WARN the account \"admin\" still has the default password: change it on the console's "
                    "accounts page by creating the account \"admin\" again with a new password");
  }
}

AdminView adminView(const std::optional<Session>& caller) {
  AdminView view;
  std::vector<std::string> names = adminStore.AdminList();
  view.Init = names.empty();
  if (view.Init) view.Show = "no user is created for admin, create a management user first";
  view.ShowCreate = view.Init || isAdminSession(caller);
  // Anonymous callers and an empty store get only the flags; an observer sees only observer
  // accounts, while an administrator sees every account, sorted by name.
  if (!caller || view.Init) return view;
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::optional<UserBean> u = adminStore.GetAdmin(n);
    if (!u) continue;
    if (!isAdminSession(caller) && u->type != kObserver) continue;
    view.AdminUser.emplace_back(n, u->type == kAdministrator ? "Admin" : "Observed");
  }
  return view;
}

}  // namespace ux
