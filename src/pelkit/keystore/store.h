// The administrator key store: accounts and named texts kept in one file (the
// zlib stream of the compact encoding of a KeyBean), loaded once and rewritten
// whole on every change.
//
// The file is replaced atomically: written to a temporary file (mode 0600),
// synced, renamed over the old one, and the directory synced, so a crash leaves
// either the old or the new store. A file without content (empty, or a zlib
// stream or its beginning that holds nothing) is a new store, written at its
// first change. A file that exists but cannot be read or decoded is never
// overwritten: the store then starts empty and its changes stay in memory
// (LoadFailed tells). Before Load nothing is written either.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelkit/keystore/beans.h"
#include "tavrin/thrift/error.h"

namespace pelkit::keystore {

// The key store file.
class _keyStore {
 public:
  explicit _keyStore(std::string fname) : fname_(std::move(fname)) {}

  // Replaces the whole content with the zlib stream of `bytes` (the bytes as
  // they are when compression fails), atomically.
  thrift::Error Write(std::string_view bytes);
  // The decompressed content (the content as it is when it is no zlib stream),
  // empty for a stream without content; the error "empty file" for an empty
  // file, and an error for a stream damaged before any content.
  thrift::Result<std::string> Read();
  const std::string& Path() const noexcept { return fname_; }

 private:
  std::mutex mux;
  std::string fname_;
};

// Creates `dir` and its missing parents, then LoadKeyStore.
thrift::Result<std::shared_ptr<_keyStore>> NewKeyStore(const std::string& dir, const std::string& name);
// Opens <dir>/<name>, creating it (mode 0600) when absent, and takes every right
// of group and others from an existing file; the directory must exist.
thrift::Result<std::shared_ptr<_keyStore>> LoadKeyStore(const std::string& dir, const std::string& name);

// The store. Every operation holds one mutex for its whole duration, the file
// rewrite included.
class storeAdmin {
 public:
  // Reads and decodes keyStoreFile. A missing file handle, a read failure or an
  // undecodable content leaves an empty store; a file without content is a new
  // store.
  void Load();
  // Stores {name, Md5Str(pwd), type} under `name` and rewrites the file.
  void PutAdmin(const std::string& name, std::string_view pwd, int8_t type);
  // Removes the account and rewrites the file; nothing when there is none.
  void DelAdmin(const std::string& name);
  // A copy of the account, when there is one.
  std::optional<UserBean> GetAdmin(const std::string& name);
  // The account names.
  std::vector<std::string> AdminList();
  // Sets a named text and rewrites the file (also when it did not change).
  void PutOther(const std::string& key, const std::string& value);
  // The named text and whether it is there.
  std::pair<std::string, bool> GetOther(const std::string& key);

  // A number that changes whenever the accounts may have changed (a Load, a
  // PutAdmin, a DelAdmin): who checked an account may keep its verdict while
  // this stays the same. One atomic load.
  uint64_t AccountsVersion() const noexcept { return accountsVersion_.load(std::memory_order_acquire); }

  // True after a Load that found a file it could not read or decode.
  bool LoadFailed();
  // A copy of the whole record (for tests and diagnostics).
  KeyBean Snapshot();

 private:
  enum class State { kNotLoaded, kLoaded, kLoadFailed };
  // Load's work, under mu_.
  void load();
  // Raises the accounts version; under mu_, after the change.
  void changed();
  // Writes the record when the file is known good; failures are ignored.
  void save();

  std::mutex mu_;
  KeyBean bean_ = KeyBean::Empty();
  State state_ = State::kNotLoaded;
  std::atomic<uint64_t> accountsVersion_{0};  // raised under mu_ after each change
};

// The one store of the process.
extern storeAdmin adminStore;
// The open key store file; set once at start-up, before any store operation.
extern std::shared_ptr<_keyStore> keyStoreFile;

}  // namespace pelkit::keystore
