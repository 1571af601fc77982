// Export units made from the metadata store and the data files, and their import.
#include "stor/export.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <stdexcept>

#include "pelkit/util/bytes.h"
#include "stor/keys.h"
#include "stor/stripes.h"
#include "stub/records.h"
#include "util/recover.h"

namespace stor {

// The engine's inner parts that export and import use.
class Snapshots {
 public:
  static int64_t takePathId(fileEg& e) { return e.seqCounter_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  static pelkit::lock::Numlock& pathLocks(fileEg& e) { return e.pathLocks_; }
  static pelkit::lock::Numlock& contentLocks(fileEg& e) { return e.contentLocks_; }
  static int64_t pathStripe(const fileEg& e, std::string_view path) { return e.pathStripe(path); }
  static int64_t contentStripe(const fileEg& e, std::string_view fp) { return e.contentStripe(fp); }
  // The files that receive appends: the current and the prepared one.
  static std::set<int64_t> appendTargets(fileEg& e) {
    std::lock_guard lock(e.mux_);
    std::set<int64_t> ids;
    if (fileHandler* h = e.current_.load(std::memory_order_acquire)) ids.insert(h->id);
    if (e.prepared_) ids.insert(e.prepared_->id);
    if (auto cur = e.db_->Get(keyCurrentNode); !cur.err) {
      if (auto id = strToInt(cur.value)) ids.insert(*id);
    }
    return ids;
  }
};

namespace {

// An export ends at the first store failure other than an absent key.
struct StoreFailure : std::runtime_error {
  StoreFailure() : std::runtime_error("metadata store failure") {}
};

// The value of `key`, nothing when it is absent; throws on any other failure.
std::optional<std::string> lookup(DB& db, std::string_view key) {
  auto r = db.Get(key);
  if (!r.err) return std::move(r.value);
  if (IsNotFound(r.err)) return std::nullopt;
  throw StoreFailure();
}

void add(stub::SnapshotBeans& unit, std::string_view key, std::string_view value) {
  stub::Copy(*unit.add_beans(), key, value);
}

// Runs a range or path export: a bad argument or a stop answers its error at
// once; a store failure, or a failure thrown by the visitor, answers 5101.
template <class F>
sys::ERROR runExport(fileEg& e, F&& body) {
  fileEg::OpGuard op(e);
  if (!op) return sys::ERR_STOPSERVICE;
  return util::Recover(std::forward<F>(body), sys::ERR_UNDEFINED);
}

// Steps from the path record on: the path, content, node and length pairs of
// the unit; `described` holds the data files already described in this export.
void describe(fileEg& e, stub::SnapshotBeans& unit, std::string_view path, std::set<std::string>& described,
              const sys::BeansVisitor& visitor) {
  DB& db = e.store();
  const std::string P = e.fingerprint(path);
  std::optional<std::string> C = lookup(db, P);
  if (!C) return;  // the path went meanwhile: nothing to hand over
  add(unit, P, *C);
  std::optional<std::string> content = lookup(db, *C);
  if (content) {
    add(unit, *C, *content);
    stub::KivFileBean bean;
    std::optional<int64_t> node;
    if (parseBean(*content, bean) && described.insert(bean.storenode()).second) node = strToInt(bean.storenode());
    if (node) {
      if (auto nr = lookup(db, NodeKey(*node))) add(unit, NodeKey(*node), *nr);
      if (auto lr = lookup(db, LengthKey(*node))) add(unit, LengthKey(*node), *lr);
    }
  }
  visitor(unit);
}

bool badRange(fileEg& e, int64_t start, int64_t limit) { return start <= 0 || limit <= 0 || e.seq() < start; }

}  // namespace

Error exportData(fileEg& e, const sys::BeanVisitor& visitor) {
  fileEg::OpGuard op(e);
  if (!op) return sys::ERR_STOPSERVICE->Error();
  // The stream answers its own failures and those of the visitor.
  return util::Recover([&] { return e.store().SnapshotToStream("", visitor); }, Error("export failed"));
}

sys::ERROR exportByIncr(fileEg& e, int64_t start, int64_t limit, const sys::BeansVisitor& visitor) {
  return runExport(e, [&]() -> sys::ERROR {
    if (badRange(e, start, limit)) return sys::ERR_PARAMS;
    DB& db = e.store();
    std::set<std::string> described;
    int64_t n = 0;
    for (int64_t id = start; id <= e.seq() && n < limit; ++id) {
      std::optional<std::string> listing = lookup(db, PathIdKey(id));
      if (!listing) continue;  // no such id (any more): not counted
      ++n;
      stub::SnapshotBeans unit;
      unit.set_id(id);
      add(unit, PathIdKey(id), *listing);
      stub::KivPathBean pb;
      if (pb.ParseFromString(*listing)) describe(e, unit, pb.path(), described, visitor);
      if (id == INT64_MAX) break;
    }
    return nullptr;
  });
}

sys::ERROR exportByPaths(fileEg& e, std::span<const std::string> paths, const sys::BeansVisitor& visitor) {
  return runExport(e, [&]() -> sys::ERROR {
    if (paths.empty()) return sys::ERR_PARAMS;
    std::set<std::string> described;
    for (const std::string& path : paths) {
      stub::SnapshotBeans unit;
      unit.set_id(0);
      describe(e, unit, path, described, visitor);
    }
    return nullptr;
  });
}

sys::ERROR exportFile(fileEg& e, int64_t start, int64_t limit, const sys::FileVisitor& visitor) {
  return runExport(e, [&]() -> sys::ERROR {
    if (badRange(e, start, limit)) return sys::ERR_PARAMS;
    DB& db = e.store();
    int64_t n = 0;
    for (int64_t id = start; id <= e.seq() && n < limit; ++id) {
      std::optional<std::string> listing = lookup(db, PathIdKey(id));
      stub::KivPathBean pb;
      if (!listing || !pb.ParseFromString(*listing)) continue;
      pelkit::util::SharedBytes data = e.getData(pb.path());
      if (data.empty()) continue;  // its content is gone: not counted
      stub::SnapshotFile unit;
      unit.set_id(id);
      unit.set_path(pb.path());
      unit.set_data(data.data(), data.size());
      int32_t type = 0;
      if (auto C = lookup(db, e.fingerprint(pb.path()))) {
        stub::KivFileBean bean;
        if (auto content = lookup(db, *C); content && parseBean(*content, bean)) type = bean.compresstype();
      }
      unit.set_compresstype(type);
      visitor(unit);
      ++n;
      if (id == INT64_MAX) break;
    }
    return nullptr;
  });
}

// ---------------------------------------------------------------- import

namespace {

enum class Kind { kIgnored, kListing, kLength, kContent, kPlain };

// What a pair is, by the shape of its key (and, where shapes meet, its value).
Kind kindOf(const fileEg& e, std::string_view key, std::string_view value) {
  if (key == keyCurrentNode || key == keyCount || key == keySeq) return Kind::kIgnored;
  if (key.size() == prePathId.size() + 8 && key.starts_with(prePathId)) return Kind::kListing;
  // A path id record: 00 00, the path's bytes (any bytes), an id as its value.
  // The receiving store gives its own ids, so they are rebuilt from the listings.
  if (key.size() > prePath.size() && key.starts_with(prePath) && value.size() == 8) {
    int64_t id = pelkit::util::BytesToInt64(value);
    if (id >= 0 && id < (int64_t{1} << 50)) return Kind::kIgnored;
  }
  if (key.size() == preNodeLength.size() + 8 && key.starts_with(preNodeLength)) return Kind::kLength;
  stub::KivFileBean bean;
  if (key.size() == e.fingerprintLen() && parseBean(value, bean)) return Kind::kContent;
  return Kind::kPlain;
}

// One listing to import: the path, the id it gets here, and the local listing
// it replaces.
struct Listing {
  int64_t id = 0;
  std::string value;
  std::optional<std::string> oldId;  // BE64 id of the local listing it replaces
};

}  // namespace

Error importBatch(fileEg& e, std::span<const stub::SnapshotBean* const> beans, bool cover) {
  fileEg::OpGuard op(e);
  if (!op) return sys::ERR_STOPSERVICE->Error();
  for (const stub::SnapshotBean* b : beans) {
    if (!b || !b->has_key()) return Error("data is nil");
  }
  return util::Recover(
      [&]() -> Error {
        DB& db = e.store();
        // Sort the pairs and take the stripes of the paths and contents they touch.
        std::map<std::string, Listing> listings;  // path -> listing
        std::vector<std::pair<Kind, const stub::SnapshotBean*>> pairs;
        std::vector<int64_t> pathStripes, contentStripes;
        for (const stub::SnapshotBean* b : beans) {
          Kind k = kindOf(e, b->key(), b->value());
          if (k == Kind::kIgnored) continue;
          if (k == Kind::kListing) {
            stub::KivPathBean pb;
            if (!pb.ParseFromString(b->value()) || pb.path().empty()) return Error("listing without a path");
            pathStripes.push_back(Snapshots::pathStripe(e, pb.path()));
          }
          if (k == Kind::kContent) contentStripes.push_back(Snapshots::contentStripe(e, b->key()));
          pairs.emplace_back(k, b);
        }
        Stripes holdPaths(Snapshots::pathLocks(e), std::move(pathStripes));
        Stripes holdContents(Snapshots::contentLocks(e), std::move(contentStripes));
        const std::set<int64_t> appendTargets = Snapshots::appendTargets(e);

        Commit c;
        std::map<std::string, std::string> puts;  // the last pair of a key wins
        for (const auto& [k, b] : pairs) {
          const std::string& key = b->key();
          const std::string& value = b->value();
          if (k == Kind::kListing) {
            stub::KivPathBean pb;
            pb.ParseFromString(value);
            auto it = listings.find(pb.path());
            if (it != listings.end()) {
              if (cover) it->second.value = value;
              continue;
            }
            Listing l;
            auto local = db.Get(PathKey(pb.path()));
            if (!local.err) {
              if (!cover) continue;  // the path has an id here and keeps it
              l.oldId = local.value;
            } else if (!IsNotFound(local.err)) {
              return local.err;
            } else {
              c.countDelta += 1;
            }
            l.id = Snapshots::takePathId(e);
            l.value = value;
            listings.emplace(pb.path(), std::move(l));
          } else if (k == Kind::kLength) {
            const int64_t node = pelkit::util::BytesToInt64(std::string_view(key).substr(preNodeLength.size()));
            if (appendTargets.count(node)) continue;
            auto local = db.Get(key);
            if (!local.err &&
                pelkit::util::BytesToInt64(local.value) >= pelkit::util::BytesToInt64(value))
              continue;
            if (local.err && !IsNotFound(local.err)) return local.err;
            puts[key] = value;
          } else if (k == Kind::kContent) {
            auto local = db.Get(key);
            if (!local.err) continue;  // a local content keeps its count and place
            if (!IsNotFound(local.err)) return local.err;
            puts[key] = value;
          } else {
            puts[key] = value;
          }
        }
        for (auto& [path, l] : listings) {
          puts[PathKey(path)] = BE64(l.id);
          puts[PathIdKey(l.id)] = l.value;
          if (l.oldId) c.dels.push_back(prePathId + *l.oldId);
          c.seqId = std::max(c.seqId, l.id);
        }
        if (puts.empty() && c.dels.empty()) return {};
        for (auto& kv : puts) c.puts.emplace_back(kv.first, std::move(kv.second));
        Error err = e.committer().Write(c);
        if (ReadCache* cache = e.cache()) {
          for (const auto& kv : c.puts) {
            if (kv.first.size() == e.fingerprintLen()) cache->Del(kv.first);
          }
        }
        return err;
      },
      Error("import failed"));
}

Error importData(fileEg& e, const stub::SnapshotBean& bean, bool cover) {
  const stub::SnapshotBean* one[] = {&bean};
  return importBatch(e, one, cover);
}

sys::ERROR importFile(fileEg& e, const stub::SnapshotFile& file) {
  if (!file.has_path() || file.path().empty() || !file.has_data() || file.data().empty()) return nullptr;
  return e.append(file.path(), file.data(), file.has_compresstype() ? file.compresstype() : 0).err;
}

}  // namespace stor
