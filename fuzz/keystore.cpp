// Fuzz target: the key store file as the server loads it at start: the file
// read whole, inflated (taken as it is when it is no zlib stream) and decoded
// as a compact-encoded KeyBean, then every account and named text looked up.
// A store that loaded must encode and decode back to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support.h"
#include "pelkit/keystore/store.h"
#include "pelkit/util/tcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ks = pelkit::keystore;
  static const bool opened = [] {
    auto f = ks::LoadKeyStore(fuzz::ScratchDir(), "keystore.tdb");
    if (f.err) abort();
    ks::keyStoreFile = f.value;
    return true;
  }();
  (void)opened;
  fuzz::WriteFile(ks::keyStoreFile->Path(), std::string_view(reinterpret_cast<const char*>(data), size));
  ks::storeAdmin store;
  store.Load();
  for (const std::string& name : store.AdminList()) {
    if (!store.GetAdmin(name)) abort();
  }
  store.GetOther("KIVUUID");
  store.GetOther("webaddr");
  if (store.LoadFailed()) return 0;
  const ks::KeyBean bean = store.Snapshot();
  ks::KeyBean back;
  if (pelkit::util::TDecode(pelkit::util::TEncode(bean), back) || !bean.Equals(&back)) abort();
  return 0;
}
