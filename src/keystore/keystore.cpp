// Opening the key store and establishing the node id.
#include "keystore/keystore.h"

#include <filesystem>
#include <iostream>
#include <optional>

#include "pelkit/keystore/store.h"
#include "pelkit/util/decimal.h"
#include "pelkit/util/uuid64.h"
#include "sys/conf.h"
#include "sys/exit.h"
#include "sys/fmtlog.h"
#include "sys/hooks.h"
#include "sys/logsink.h"
#include "sys/server.h"

namespace keystore {

// Set only by InitAdmin: the stored id, 0 when the stored text does not parse, or a freshly drawn
// one.
int64_t UUID = 0;

namespace {

constexpr const char* kFileName = "keystore.tdb";
constexpr const char* kNodeIdKey = "KIVUUID";

namespace ks = pelkit::keystore;

// Loads the opened file into the store; a file that cannot be used is reported
// once, and is then kept as it is.
void loadStore() {
  ks::adminStore.Load();
  // A failed load is only logged; InitAdmin and LoadAdmin still go on and report success.
  if (ks::adminStore.LoadFailed()) {
    sys::logWarn("key store " + ks::keyStoreFile->Path() +
                 " cannot be read or decoded: it is left as it is, and changes to accounts and "
                 "settings are kept in memory only until it is repaired or removed");
  }
}

}  // namespace

bool ParseNodeId(std::string_view text, int64_t& id) {
  const std::optional<int64_t> parsed = pelkit::util::ParseInt64(text);
  if (!parsed) return false;
  id = *parsed;
  return true;
}

thrift::Error InitAdmin(const std::string& dir) {
  auto opened = ks::NewKeyStore(dir, kFileName);
  if (opened.err) return opened.err;
  ks::keyStoreFile = opened.value;
  loadStore();
  // A stored id always wins, even one that does not parse, which becomes 0 rather than a new id.
  if (auto [text, found] = ks::adminStore.GetOther(kNodeIdKey); found) {
    int64_t id = 0;
    if (!ParseNodeId(text, id)) {
      sys::logWarn("stored node id \"" + text + "\" under " + kNodeIdKey + " does not parse: node id 0");
      id = 0;
    }
    UUID = id;
    return thrift::Error();
  }
  // Only when no id is stored: a fresh one is drawn and put under kNodeIdKey, so later look-ups in
  // this store find it.
  UUID = pelkit::util::UUID64();
  ks::adminStore.PutOther(kNodeIdKey, std::to_string(UUID));
  return thrift::Error();
}

// Unlike InitAdmin, neither reads nor sets UUID, so it stays 0 unless InitAdmin also ran.
thrift::Error LoadAdmin(const std::string& dir) {
  auto opened = ks::LoadKeyStore(dir, kFileName);
  if (opened.err) return opened.err;
  ks::keyStoreFile = opened.value;
  loadStore();
  return thrift::Error();
}

void Init(std::string_view dir) {
  std::string base(dir);
  // If the working directory cannot be read, ec is set and base stays empty, so the store path
  // becomes "/logs".
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::current_path(ec).string();
  }
  // The store lives in the logs subdirectory of the data directory, not in the directory itself.
  if (thrift::Error err = InitAdmin(base + "/logs")) {
    std::cout << "keystore init failed: " << err.Text() << std::endl;
    (void)sys::Service->Close();
    sys::Exit(1);
  }
  sys::FmtLog("kiv", sys::kVersion, " uuid[", UUID, "]");
}

// Only installs the hook; nothing opens the store until sys::KeyStoreInit is called.
void Register() { sys::KeyStoreInit = Init; }

}  // namespace keystore
