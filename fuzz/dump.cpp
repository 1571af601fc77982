// Fuzz target: a dump file as the import commands read it: the header, then
// record after record with the length field of the dump's kind, each record of
// a compressed file-data dump inflated (kept as it is when that fails), within
// the message limit, and each decoded as the console does on receiving it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support.h"
#include "pelkit/compress/compress.h"
#include "stub/records.h"
#include "sys/dump.h"
#include "sys/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::ScratchDir() + "/dump";
  fuzz::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto opened = sys::dump::Reader::Open(path);
  if (opened.err) abort();  // the file was just written
  sys::dump::Reader& r = opened.value;
  uint8_t kind = 0, compression = 0;
  if (!r.Header(kind, compression) || (kind != sys::dump::kMeta && kind != sys::dump::kFile)) return 0;
  const bool inflate = kind == sys::dump::kFile && compression == 1;
  const size_t limit = sys::MaxWireMessage();
  const size_t stored = inflate ? limit + limit / 1024 + 64 : limit;
  std::string rec;
  thrift::Error err;
  while (r.Next(kind, stored, rec, err)) {
    if (rec.size() > stored) abort();
    if (inflate) {
      auto plain = pelkit::compress::UnZlib(rec, limit);
      if (!plain.err) {
        if (plain.value.size() > limit) abort();
        rec = std::move(plain.value);
      }
    }
    if (kind == sys::dump::kMeta) {
      (void)stub::BytesToSnapshotBean(rec);
    } else {
      (void)stub::BytesToSnapshotFile(rec);
    }
  }
  return 0;
}
