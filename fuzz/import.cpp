// Fuzz target: what the console does with an import's records and an export
// request's range. An engine holding a few local files takes imported pairs,
// one at a time and in batches (keys the input gives or picks among the
// store's own, so that peer-given data files, offsets, sizes and compression
// types reach the content records), imported files, and exports by range
// (start and limit read as the console reads a 16-byte request). What must hold:
// - an imported pair never replaces a local content record nor lowers a used
//   length;
// - a read answers only the content its path's record names;
// - the files an export by range gives, stored into a fresh engine, read back
//   as exported.
// Each input starts from an empty directory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "pelkit/util/bytes.h"
#include "stor/db.h"
#include "stor/engine.h"
#include "stor/export.h"
#include "stor/keys.h"
#include "stub/records.h"

namespace {

constexpr int64_t kFileSize = 8192;
const char* const kLocal[][2] = {{"/local/a", "the first local file"},
                                 {"/local/b", "another local file, a little longer than the first"},
                                 {"/local/c", "the first local file"}};

struct Program {
  std::string_view in;
  bool done() const { return in.empty(); }
  uint8_t byte() {
    if (in.empty()) return 0;
    const uint8_t b = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return b;
  }
  std::string_view bytes(size_t n) {
    n = std::min(n, in.size());
    std::string_view b = in.substr(0, n);
    in.remove_prefix(n);
    return b;
  }
  // A length-prefixed piece (one byte of length).
  std::string_view piece() { return bytes(byte()); }
};

// An engine over `dir`.
struct Engine {
  stor::DBPtr db;
  std::unique_ptr<stor::fileEg> e;
  explicit Engine(const std::string& dir) {
    sys::DBConfig c = stor::DefaultConfig(0);
    c.Path = dir + "/kivdb";
    auto r = stor::New(c);
    if (r.status) abort();
    db = r.value;
    stor::EngineConfig cfg;
    cfg.fileDir = dir + "/kivfile";
    cfg.fileSize = kFileSize;
    e = std::make_unique<stor::fileEg>(db, cfg);
    if (e->start()) abort();
  }
  ~Engine() {
    e->close();
    e.reset();
    db.reset();
  }
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    db->Scan("", [&](std::string_view k, std::string_view) {
      out.emplace_back(k);
      return true;
    });
    return out;
  }
};

class Harness {
 public:
  explicit Harness(const std::string& dir) : dir_(dir), a_(dir + "/a") {
    for (const auto& [path, data] : kLocal) {
      if (a_.e->append(path, data, 0).status) abort();
      local_.push_back(a_.e->fingerprint(data));
    }
  }

  void run(Program& p) {
    for (int steps = 0; steps < 48 && !p.done(); ++steps) {
      switch (p.byte() % 6) {
        case 0: importOne(p); break;
        case 1: importMany(p); break;
        case 2: {
          auto file = stub::BytesToSnapshotFile(p.piece());
          if (!file.err) (void)stor::importFile(*a_.e, file.value);
          break;
        }
        case 3: {
          auto [start, limit] = range(p);
          (void)stor::exportByIncr(*a_.e, start, limit, [](const stub::SnapshotBeans&) { return true; });
          break;
        }
        case 4: reads(); break;
        case 5: copyByExport(p); break;
      }
    }
    reads();
  }

 private:
  // A pair whose key is the input's or one of the store's (a content, path,
  // listing, length or node record), its value the input's or a store value.
  stub::SnapshotBean pair(Program& p, const std::vector<std::string>& keys) {
    stub::SnapshotBean bean;
    const uint8_t how = p.byte();
    std::string key = how % 3 == 0 || keys.empty() ? std::string(p.piece()) : keys[p.byte() % keys.size()];
    if (how % 3 == 1 && !key.empty()) key.back() = static_cast<char>(p.byte());  // a neighbour
    // The value: the input's, or that of a store key (another path's content, ...).
    std::string value = how & 0x10 && !keys.empty() ? a_.db->Get(keys[p.byte() % keys.size()]).value
                                                    : std::string(p.piece());
    stub::Copy(bean, key, value);
    return bean;
  }
  void importOne(Program& p) {
    const uint8_t cover = p.byte();
    auto before = snapshot();
    stub::SnapshotBean bean = pair(p, a_.keys());
    (void)stor::importData(*a_.e, bean, cover & 1);
    check(before);
  }
  void importMany(Program& p) {
    const uint8_t cover = p.byte();
    const size_t n = p.byte() % 6 + 1;
    auto keys = a_.keys();
    std::vector<stub::SnapshotBean> beans;
    for (size_t i = 0; i < n; ++i) beans.push_back(pair(p, keys));
    std::vector<const stub::SnapshotBean*> ptrs;
    for (const auto& b : beans) ptrs.push_back(&b);
    auto before = snapshot();
    (void)stor::importBatch(*a_.e, ptrs, cover & 1);
    check(before);
  }

  // The local content records and every used length.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> out;
    for (const std::string& c : local_) out[c] = a_.db->Get(c).value;
    a_.db->Scan(stor::preNodeLength, [&](std::string_view k, std::string_view v) {
      if (k.size() == 9) out[std::string(k)] = std::string(v);
      return true;
    });
    return out;
  }
  void check(const std::map<std::string, std::string>& before) {
    auto after = snapshot();
    for (const std::string& c : local_) {
      if (after[c] != before.at(c)) abort();  // a local content record replaced
    }
    for (const auto& [k, v] : before) {
      if (k.size() != 9 || v.size() != 8) continue;
      auto it = after.find(k);
      if (it == after.end() || pelkit::util::BytesToInt64(it->second) < pelkit::util::BytesToInt64(v)) {
        abort();  // a used length lowered or dropped
      }
    }
  }

  // Every stored path's read answers the content its path's record names.
  void reads() {
    std::vector<std::string> paths;
    for (const auto& [path, data] : kLocal) paths.emplace_back(path);
    auto listed = a_.e->findLike("");
    for (const sys::PathBean& b : listed.value) paths.push_back(b.Path);
    for (const std::string& path : paths) {
      auto r = a_.e->getData(path);
      if (r.status) continue;
      auto rec = a_.db->Get(a_.e->fingerprint(path));
      if (rec.status || rec.value != a_.e->fingerprint(r.value.view())) abort();
    }
  }

  // Start and limit as the console reads a range request.
  std::pair<int64_t, int64_t> range(Program& p) {
    std::string req(p.bytes(16));
    req.resize(16, '\0');
    return {pelkit::util::BytesToInt64(std::string_view(req).substr(0, 8)),
            pelkit::util::BytesToInt64(std::string_view(req).substr(8))};
  }

  // Files exported by range, stored into a fresh engine, read back as exported.
  void copyByExport(Program& p) {
    auto [start, limit] = range(p);
    if (copies_ >= 2) return;  // each copy opens a store
    std::map<std::string, stub::SnapshotFile> files;
    // Each unit as the export sends it: its frame around the data, which must
    // be the unit's own encoding.
    if (stor::exportFile(*a_.e, start, limit, nullptr, [&](const stub::SnapshotFile& unit, std::string_view data) {
          stub::SnapshotFile f = unit;
          f.set_data(data.data(), data.size());
          const stub::FileFrame frame = stub::FrameOf(unit, data.size());
          auto encoded = stub::ToBytes(f);
          if (encoded.err || encoded.value != frame.head + std::string(data) + frame.tail) abort();
          files[f.path()] = std::move(f);
          return true;
        })) return;
    const std::string dir = dir_ + "/b" + std::to_string(copies_++);
    Engine b(dir);
    for (const auto& [path, f] : files) {
      auto encoded = stub::ToBytes(f);
      if (encoded.err) abort();
      auto decoded = stub::BytesToSnapshotFile(encoded.value);
      if (decoded.err) abort();
      if (stor::importFile(*b.e, decoded.value)) continue;  // refused (a type that does not compress, ...)
      if (path.empty() || f.data().empty()) continue;
      auto r = b.e->getData(path);
      if (r.status || r.value.view() != f.data()) abort();
    }
  }

  std::string dir_;
  Engine a_;
  std::vector<std::string> local_;  // the local contents' fingerprints
  int copies_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzz::ScratchDir() + "/import";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  {
    Program p{std::string_view(reinterpret_cast<const char*>(data), size)};
    Harness h(dir);
    h.run(p);
  }
  stor::CloseStores();
  return 0;
}
