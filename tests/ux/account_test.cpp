// Console accounts and sessions: logins, the account actions' rules, sessions
// that end with a password or type change, expiry, the first administrator and
// the accounts page's data.
#include "ux/account.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/tempdir.h"
#include "pelkit/keystore/store.h"
#include "pelkit/util/digest.h"
#include "sys/conf.h"

namespace ux {
namespace {

using pelkit::keystore::adminStore;

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::SetDefaults();
    auto made = pelkit::keystore::NewKeyStore(dir_.str(), "keystore.tdb");
    ASSERT_FALSE(made.err) << made.err.Text();
    pelkit::keystore::keyStoreFile = made.value;
    adminStore.Load();
    sessionMap.Clear();
  }
  void TearDown() override { sys::SetDefaults(); }

  // A login from one client address: the session's id, or none.
  static std::optional<std::string> Login(const std::string& name, std::string_view pwd) {
    return login(name, pwd, "127.0.0.1:40000").id;
  }
  // A session of a stored account.
  static std::optional<Session> SessionOf(const std::string& name) {
    std::optional<std::string> id = Login(name, Password(name));
    if (!id) return std::nullopt;
    return sessionMap.Get(*id);
  }
  static std::string Password(const std::string& name) { return name + "-pw"; }
  static void Put(const std::string& name, int8_t type) { adminStore.PutAdmin(name, Password(name), type); }
  static std::optional<int8_t> TypeOf(const std::string& name) {
    auto u = adminStore.GetAdmin(name);
    return u ? std::optional<int8_t>(u->type) : std::nullopt;
  }

  kivtest::TempDir dir_{"account"};
};

TEST_F(AccountTest, LoginTakesThePasswordAndHeadersAlsoTheDigest) {
  Put("root", 1);
  const std::string digest = pelkit::util::Md5Str(Password("root"));
  EXPECT_TRUE(Login("root", Password("root")));
  EXPECT_FALSE(Login("root", digest));
  EXPECT_FALSE(Login("root", "wrong"));
  EXPECT_FALSE(Login("nobody", Password("root")));
  EXPECT_TRUE(checkPassword("root", digest, /*acceptDigest=*/true));
  // Letter case of a digest does not matter.
  std::string lower = digest;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(checkPassword("root", lower, true));
  EXPECT_FALSE(checkPassword("root", lower, false));
  EXPECT_FALSE(checkPassword("root", "", true));
}

TEST_F(AccountTest, SessionIdsAreRandomAndExpire) {
  std::string a = newSessionId(), b = newSessionId();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  std::string lasting = sessionMap.Create("root", 1);
  std::string brief = sessionMap.Create("root", 1, std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(sessionMap.Get(lasting));
  EXPECT_FALSE(sessionMap.Get(brief));
  EXPECT_FALSE(sessionMap.Get("not-a-session"));
}

TEST_F(AccountTest, TheFirstAccountNeedsNoSessionAndMayBeAnObserver) {
  EXPECT_EQ(putAccount(std::nullopt, "watcher", "w", "2"), AccountAnswer::kRedirect);
  EXPECT_EQ(TypeOf("watcher"), 2);
  // From now on only an administrator may create accounts.
  EXPECT_EQ(putAccount(std::nullopt, "other", "o", "1"), AccountAnswer::kDenied);
  EXPECT_EQ(putAccount(SessionOf("watcher"), "other", "o", "1"), AccountAnswer::kDenied);
  EXPECT_FALSE(TypeOf("other"));
}

TEST_F(AccountTest, CreateAndUpdateRules) {
  Put("root", 1);
  Put("view", 2);
  const auto root = SessionOf("root");
  ASSERT_TRUE(root);
  struct Case {
    const char* name;
    const char* pwd;
    const char* type;
    std::optional<int8_t> stored;  // the type of `name` afterwards
  } cases[] = {
      {"new1", "p", "1", 1},      {"new2", "p", "2", 2},  {"new3", "p", "+02", 2},
      {"bad1", "p", "3", {}},     {"bad2", "p", "0", {}}, {"bad3", "p", "x", {}},
      {"bad4", "p", "", {}},      {"bad5", "", "1", {}},  {"", "p", "1", {}},
      {"bad6", "p", "-1", {}},    {"bad7", "p", "1.0", {}},
      {"root", "p", "2", 1},  // nobody changes his own type
      {"view", "p", "1", 1},  // but an administrator changes another's
  };
  for (const Case& c : cases) {
    EXPECT_EQ(putAccount(root, c.name, c.pwd, c.type), AccountAnswer::kRedirect) << c.name;
    EXPECT_EQ(TypeOf(c.name), c.stored) << c.name << " type " << c.type;
  }
  // The refused own-type change left the password alone too.
  EXPECT_TRUE(Login("root", Password("root")));
}

TEST_F(AccountTest, APasswordOrTypeChangeEndsTheAccountsSessions) {
  Put("root", 1);
  Put("view", 2);
  Put("keep", 2);
  std::string rootId = *Login("root", Password("root"));
  std::string viewId = *Login("view", Password("view"));
  std::string keepId = *Login("keep", Password("keep"));
  const auto root = sessionMap.Get(rootId);
  // The same password and type again: sessions stay.
  ASSERT_EQ(putAccount(root, "keep", Password("keep"), "2"), AccountAnswer::kRedirect);
  EXPECT_TRUE(sessionMap.Get(keepId));
  // A new type ends the observer's sessions.
  ASSERT_EQ(putAccount(root, "view", Password("view"), "1"), AccountAnswer::kRedirect);
  EXPECT_FALSE(sessionMap.Get(viewId));
  // A new password of one's own ends one's own sessions too.
  ASSERT_EQ(putAccount(root, "root", "new-pw", "1"), AccountAnswer::kRedirect);
  EXPECT_FALSE(sessionMap.Get(rootId));
  EXPECT_TRUE(sessionMap.Get(keepId));
  EXPECT_TRUE(Login("root", "new-pw"));
}

TEST_F(AccountTest, DeleteRules) {
  Put("root", 1);
  Put("view", 2);
  const auto root = SessionOf("root");
  const auto view = SessionOf("view");
  std::string viewId = *Login("view", Password("view"));
  EXPECT_EQ(delAccount(view, "view"), AccountAnswer::kDenied);
  EXPECT_EQ(delAccount(std::nullopt, "view"), AccountAnswer::kDenied);
  // The last administrator stays while an observer exists.
  EXPECT_EQ(delAccount(root, "root"), AccountAnswer::kOnlyObservers);
  EXPECT_TRUE(TypeOf("root"));
  EXPECT_EQ(delAccount(root, ""), AccountAnswer::kRedirect);
  EXPECT_EQ(delAccount(root, "nobody"), AccountAnswer::kRedirect);
  // Deleting an observer logs it out at once.
  EXPECT_EQ(delAccount(root, "view"), AccountAnswer::kRedirect);
  EXPECT_FALSE(TypeOf("view"));
  EXPECT_FALSE(sessionMap.Get(viewId));
  // One of two administrators, then the only one without observers.
  Put("second", 1);
  EXPECT_EQ(delAccount(root, "second"), AccountAnswer::kRedirect);
  EXPECT_EQ(delAccount(root, "root"), AccountAnswer::kRedirect);
  EXPECT_FALSE(hasAccounts());
}

TEST_F(AccountTest, InitAccountFromSettings) {
  // "init" on an empty store makes "admin" with the default password setting.
  sys::Conf.Init = true;
  sys::Conf.InitPassword = "456";
  initAccount();
  EXPECT_TRUE(Login("admin", "456"));
  // A second start does not reset it, and "init" does nothing once accounts exist.
  adminStore.PutAdmin("admin", "changed", 1);
  initAccount();
  EXPECT_TRUE(Login("admin", "changed"));
  // The configured administrator is (re)written at every start.
  sys::Conf.AdminUserName = "boss";
  sys::Conf.AdminPassword = "boss-pw";
  adminStore.PutAdmin("boss", "other", 2);
  std::string old = *Login("boss", "other");
  initAccount();
  EXPECT_EQ(TypeOf("boss"), 1);
  EXPECT_TRUE(Login("boss", "boss-pw"));
  EXPECT_FALSE(sessionMap.Get(old));
  // Empty configured values write nothing.
  sys::Conf.AdminUserName = "";
  initAccount();
  EXPECT_FALSE(TypeOf(""));
}

TEST_F(AccountTest, InitAccountWithoutSettingUsesTheBuiltInPassword) {
  sys::Conf.Init = true;
  initAccount();
  EXPECT_TRUE(Login("admin", std::string(kBuiltinDefaultPassword)));
}

TEST_F(AccountTest, AdminViewShowsWhatTheCallerMaySee) {
  AdminView empty = adminView(std::nullopt);
  EXPECT_TRUE(empty.Init);
  EXPECT_TRUE(empty.ShowCreate);
  EXPECT_EQ(empty.Show, "no user is created for admin, create a management user first");
  Put("zed", 1);
  Put("amy", 2);
  Put("bob", 2);
  using Rows = std::vector<std::pair<std::string, std::string>>;
  AdminView admin = adminView(SessionOf("zed"));
  EXPECT_FALSE(admin.Init);
  EXPECT_TRUE(admin.ShowCreate);
  EXPECT_EQ(admin.Show, "");
  EXPECT_EQ(admin.AdminUser, (Rows{{"amy", "Observed"}, {"bob", "Observed"}, {"zed", "Admin"}}));
  AdminView observer = adminView(SessionOf("amy"));
  EXPECT_FALSE(observer.ShowCreate);
  EXPECT_EQ(observer.AdminUser, (Rows{{"amy", "Observed"}, {"bob", "Observed"}}));
  AdminView nobody = adminView(std::nullopt);
  EXPECT_FALSE(nobody.ShowCreate);
  EXPECT_TRUE(nobody.AdminUser.empty());
}

}  // namespace
}  // namespace ux
