// The tool's console connection: host, TLS and account from the command line or
// from the local data directory's key store.
#include "ux/wsclient.h"

#include "keystore/keystore.h"
#include "pelkit/keystore/store.h"
#include "sys/conf.h"
#include "sys/flag.h"

namespace ux {

namespace {

namespace ks = pelkit::keystore;

// The account the tool uses on its own console: an administrator when there is
// one (imports need one), the first by name; none without accounts.
std::optional<ks::UserBean> localAccount() {
  // The ranking: an administrator beats any other type, and within one type the smaller name wins.
  // For example, admins "b" and "a" plus user "0" give "a", because the user never displaces an
  // administrator.
  std::optional<ks::UserBean> chosen;
  for (const std::string& name : ks::adminStore.AdminList()) {
    auto user = ks::adminStore.GetAdmin(name);
    // Listed names whose account cannot be read are skipped rather than failing the choice.
    if (!user) continue;
    bool better = !chosen || (user->type == ks::kAdministrator && chosen->type != ks::kAdministrator) ||
                  (user->type == chosen->type && user->name < chosen->name);
    if (better) chosen = std::move(user);
  }
  return chosen;
}

}  // namespace

thrift::Result<sys::WSRef> newAdminLocalWsClient(bool tls, const std::string& dir,
                                                 const std::string& host, const std::string& path,
                                                 const std::string& user,
                                                 const std::string& password) {
  sys::TlsCheck check;
  check.verify = !sys::Flags.insecure;
  std::string to = host;
  std::string name = user;
  std::string pwd = password;
  // Without a host, the address, the TLS choice and the account come from the local data
  // directory, overriding the arguments.
  if (host.empty()) {
    std::string base = dir.empty() ? sys::DataDir : dir;
    // The key store is read from <base>/logs. A missing directory fails here rather than creating
    // an empty store.
    if (thrift::Error err = keystore::LoadAdmin(base + "/logs")) {
      return {nullptr, thrift::Error("kiv data directory cannot be parsed:" + base)};
    }
    auto [addr, found] = ks::adminStore.GetOther("webaddr");
    if (!found || addr.empty()) {
      return {nullptr, thrift::Error("no console address (webaddr) in the key store of " + base)};
    }
    to = addr.starts_with(':') ? "127.0.0.1" + addr : addr;
    // The `tls` argument is overwritten here: the configured certificate and key decide, and that
    // certificate is pinned as the console's own.
    tls = !sys::Conf.Admin_Ssl_crt.empty() && !sys::Conf.Admin_Ssl_crt_key.empty();
    if (tls) check.pinnedCertFile = sys::Conf.Admin_Ssl_crt;
    // With no readable account, the `user` and `password` arguments stay in use.
    if (auto account = localAccount()) {
      name = account->name;
      pwd = account->pwd;
    }
  }
  std::string url = (tls ? "wss://" : "ws://") + to + path;
  auto dialled = sys::NewKivClient(url, "http://127.0.0.1", name, pwd, check);
  // Only connections to an explicit host get this detailed error, with the password masked. A
  // local dial's result, error included, is returned unchanged.
  if (dialled.err && !host.empty()) {
    return {nullptr, thrift::Error("kiv service cannot be connected, host[" + host + "],tls[" +
                                   (tls ? "true" : "false") + "],username[" + name + "],password[" +
                                   sys::MaskPassword(pwd) + "]: " + dialled.err.Text())};
  }
  return dialled;
}

void RegisterWsClient() { sys::AdminWsClient = newAdminLocalWsClient; }

}  // namespace ux
