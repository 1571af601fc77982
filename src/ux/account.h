// Console accounts: password checks, login, the accounts page's create, update
// and delete actions, the first administrator at start, and the data of the
// accounts page. Every change of an account is serialised by one mutex, and a
// change of an account's password or type ends its sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelkit/keystore/beans.h"
#include "ux/session.h"

namespace ux {

// The built-in value of the default administrator password (setting
// "init.password"), given to the account "admin" when "init" is on and no
// account exists.
inline constexpr std::string_view kBuiltinDefaultPassword = "123";

// The default administrator password: the setting, or the built-in value.
std::string defaultPassword();

// True when the key store holds at least one account.
bool hasAccounts();

// The account `name` when `secret` is its password; with `acceptDigest`, also
// when `secret` is its stored digest (letter case ignored in both comparisons).
std::optional<pelkit::keystore::UserBean> checkPassword(const std::string& name, std::string_view secret,
                                                        bool acceptDigest);

// A password check through the process's login guard (sys/login_guard.h) for a
// client at `addr` ("ip:port") on the login path `via`: the account, or none;
// `wait` is not zero when the attempt was refused unchecked after too many
// failures (try again after it).
struct LoginCheck {
  std::optional<pelkit::keystore::UserBean> user;
  std::chrono::seconds wait{0};
};
LoginCheck guardedCheck(const std::string& name, std::string_view secret, bool acceptDigest, std::string_view addr,
                        std::string_view via);

// Logs in with a password (never the digest) through the login guard: a new
// session's id, or none (with the guard's wait when it refused the attempt).
struct LoginOutcome {
  std::optional<std::string> id;
  std::chrono::seconds wait{0};
};
LoginOutcome login(const std::string& name, std::string_view pwd, std::string_view addr);

// What an account action asks the page to answer.
enum class AccountAnswer {
  kRedirect,        // back to the accounts page (done, or nothing to do)
  kDenied,          // "Permission Denied"
  kOnlyObservers,   // "failed,There cannot be only Observed users"
};

// Creates an account or replaces the password and type of one. `caller` is the
// request's session. Missing fields, a type other than 1 or 2, or a change of
// the caller's own type change nothing; only an administrator may act once an
// account exists. Sessions of an account whose password or type changed end.
AccountAnswer putAccount(const std::optional<Session>& caller, const std::string& name, std::string_view pwd,
                         std::string_view typeText);

// Deletes an account and ends its sessions; administrators only. The last
// administrator is kept while observers exist.
AccountAnswer delAccount(const std::optional<Session>& caller, const std::string& name);

// Creates the configured administrator ("adminusername"/"adminpassword"), or
// "admin" with the default password when "init" is on and no account exists;
// warns while "admin" still has the default password. Called once at start.
void initAccount();

// The accounts page's data.
struct AdminView {
  std::string Show;  // the notice shown while no account exists
  // Account name and its type label ("Admin", "Observed"), sorted by name: every
  // account for an administrator, the observers for an observer, none without
  // a session.
  std::vector<std::pair<std::string, std::string>> AdminUser;
  bool Init = false;        // no account exists
  bool ShowCreate = false;  // no account exists, or the caller is an administrator
};
AdminView adminView(const std::optional<Session>& caller);

}  // namespace ux
