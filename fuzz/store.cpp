// Fuzz target: the storage engine driven by a program of appends, deletes,
// renames, reads, listings, analyses, compactions and restarts, over a store
// whose metadata records and data files the input damages while the engine is
// stopped (the start-up scans, the reads at the offsets and sizes the records
// name and the compaction scan then read them). What must hold:
// - a read serves only the content its path's record names: the bytes it
//   answers have the fingerprint the path's record holds, never other bytes;
// - until the first damage, the store agrees with a model of the program
//   across restarts and compactions, and a listing names exactly its paths.
// Each input starts from an empty directory.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "stor/db.h"
#include "stor/engine.h"
#include "stor/keys.h"

namespace {

constexpr int64_t kFileSize = 4096;

// Reads the program: bytes taken from the front, zero once it is used up.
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
};

std::string PathOf(uint8_t b) { return "/p" + std::to_string(b % 6) + (b & 0x40 ? "/x.txt" : ""); }

class Harness {
 public:
  explicit Harness(std::string dir) : dir_(std::move(dir)) {
    cfg_.fileDir = dir_ + "/kivfile";
    cfg_.fileSize = kFileSize;
    cfg_.defragBatch = 3;
  }
  ~Harness() { stop(); }

  bool start() {
    sys::DBConfig c = stor::DefaultConfig(0);
    c.Path = dir_ + "/kivdb";
    auto db = stor::New(c);
    if (db.status) return false;
    db_ = db.value;
    e_ = std::make_unique<stor::fileEg>(db_, cfg_);
    if (e_->start()) {
      stop();
      return false;
    }
    return true;
  }
  void stop() {
    if (e_) e_->close();
    e_.reset();
    db_.reset();
    stor::CloseStores();
  }

  void run(Program& p) {
    for (int steps = 0; steps < 64 && !p.done(); ++steps) {
      if (!e_ && !start()) return;  // a store damaged past opening
      const uint8_t op = p.byte();
      switch (op % 9) {
        case 0: case 1: append(p); break;
        case 2: remove(p); break;
        case 3: rename(p); break;
        case 4: for (int i = 0; i < 6; ++i) read(PathOf(static_cast<uint8_t>(i | (op & 0x40)))); break;
        case 5: listing(); break;
        case 6: compact(p); break;
        case 7: stop(); break;  // the next step starts it again
        case 8: damage(p); break;
      }
    }
    if (!e_ && !start()) return;
    for (int i = 0; i < 128; ++i) read(PathOf(static_cast<uint8_t>(i)));
    listing();
  }

 private:
  void append(Program& p) {
    const std::string path = PathOf(p.byte());
    const uint8_t ctype = p.byte();
    const size_t len = p.byte() * 9 % 700;
    std::string data(p.bytes(len));
    if (data.empty()) data = "-";
    // Small types: stored as given, snappy, zstd, zlib levels; larger: unknown ones.
    const int32_t type = ctype < 200 ? ctype % 13 : ctype;
    if (!e_->append(path, data, type).status && !damaged_) model_[path] = data;
  }
  void remove(Program& p) {
    const std::string path = PathOf(p.byte());
    if (!e_->delData(path) && !damaged_) model_.erase(path);
  }
  void rename(Program& p) {
    const std::string from = PathOf(p.byte()), to = PathOf(p.byte());
    if (e_->modify(from, to) || damaged_) return;
    model_[to] = model_[from];
    model_.erase(from);
  }

  // A read answers the bytes its path's record names, or fails.
  void read(const std::string& path) {
    auto r = e_->getData(path);
    if (!r.status) {
      auto rec = db_->Get(e_->fingerprint(path));
      if (rec.status || rec.value != e_->fingerprint(r.value.view())) abort();
    }
    if (damaged_) return;
    auto it = model_.find(path);
    if (it == model_.end() ? !r.status.IsNotFound() : (r.status || r.value.view() != it->second)) abort();
  }
  void listing() {
    auto r = e_->findLike("");
    if (damaged_) return;
    if (r.status) abort();
    std::set<std::string> listed;
    for (const sys::PathBean& b : r.value) listed.insert(b.Path);
    std::set<std::string> held;
    for (const auto& [path, data] : model_) held.insert(path);
    if (listed != held) abort();
  }
  void compact(Program& p) {
    auto names = dataFiles();
    if (names.empty()) return;
    const std::string& name = names[p.byte() % names.size()];
    (void)e_->fragAnalysis(name);
    (void)e_->defragAndCover(name);
  }

  // With the engine stopped: bytes of a data file overwritten, or a metadata
  // pair rewritten, removed or added.
  void damage(Program& p) {
    stop();
    damaged_ = true;
    const uint8_t what = p.byte();
    if (what % 2 == 0) {
      auto names = dataFiles();
      if (names.empty()) return;
      const std::string path = cfg_.fileDir + "/" + names[p.byte() % names.size()];
      const size_t at = (size_t{p.byte()} << 8 | p.byte()) % kFileSize;
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(at));
      const std::string_view b = p.bytes(p.byte() % 16 + 1);
      f.write(b.data(), static_cast<std::streamsize>(b.size()));
      return;
    }
    sys::DBConfig c = stor::DefaultConfig(0);
    c.Path = dir_ + "/kivdb";
    auto opened = stor::New(c);
    if (opened.status) return;
    stor::DB& db = *opened.value;
    std::vector<std::string> keys;
    db.Scan("", [&](std::string_view k, std::string_view) {
      keys.emplace_back(k);
      return true;
    });
    const std::string value(p.bytes(p.byte() % 24));
    if (keys.empty() || what % 4 == 3) {
      (void)db.Put(std::string(p.bytes(p.byte() % 12 + 1)), value);
    } else if (what % 8 == 1) {
      (void)db.Del(keys[p.byte() % keys.size()]);
    } else {
      (void)db.Put(keys[p.byte() % keys.size()], value);
    }
    stor::CloseStores();
  }

  std::vector<std::string> dataFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(cfg_.fileDir, ec)) names.push_back(f.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  stor::EngineConfig cfg_;
  stor::DBPtr db_;
  std::unique_ptr<stor::fileEg> e_;
  std::map<std::string, std::string> model_;
  bool damaged_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzz::ScratchDir() + "/store";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  Program p{std::string_view(reinterpret_cast<const char*>(data), size)};
  Harness h(dir);
  h.run(p);
  return 0;
}
