// Export units made from the metadata store and the data files, and their import.
#include "stor/export.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "pelkit/util/bytes.h"
#include "stor/datafile.h"
#include "stor/keys.h"
#include "stor/stripes.h"
#include "stub/records.h"
#include "util/recover.h"

namespace stor {

namespace {

// The value of `key` in `out`: true when it is stored, false when it is absent;
// any other failure goes to `failed`.
bool lookup(DB& db, std::string_view key, std::string* out, Status* failed) {
  auto r = db.Get(key);
  if (!r.status) {
    *out = std::move(r.value);
    return true;
  }
  if (!r.status.IsNotFound()) *failed = r.status;
  return false;
}

void add(stub::SnapshotBeans& unit, std::string_view key, std::string_view value) {
  stub::Copy(*unit.add_beans(), key, value);
}

// Runs an export: admitted while the engine serves reads; a failure thrown by
// the visitor or the store ends it with an error.
template <class F>
Status runExport(fileEg& e, F&& body) {
  fileEg::OpGuard op(e, fileEg::Access::kRead);
  if (!op) return Status::Stopped();
  return util::Recover(std::forward<F>(body), Status::IOError("a failure inside the export"));
}

// Steps from the path record on: the path, content, node and length pairs of
// the unit; `described` holds the data files already described in this export.
Status describe(fileEg& e, stub::SnapshotBeans& unit, std::string_view path, std::set<int64_t>& described,
                const sys::BeansVisitor& visitor) {
  DB& db = e.store();
  Status failed;
  const std::string P = e.fingerprint(path);
  std::string C, content;
  if (!lookup(db, P, &C, &failed)) return failed;  // the path went meanwhile: nothing to hand over
  add(unit, P, C);
  if (lookup(db, C, &content, &failed)) {
    add(unit, C, content);
    stub::KivFileBean bean;
    std::optional<int64_t> node = parseBean(content, bean);
    if (node && !described.insert(*node).second) node.reset();
    std::string v;
    if (node && lookup(db, NodeKey(*node), &v, &failed)) add(unit, NodeKey(*node), v);
    if (node && !failed && lookup(db, LengthKey(*node), &v, &failed)) add(unit, LengthKey(*node), v);
  }
  if (failed) return failed;
  visitor(unit);
  return {};
}

bool badRange(fileEg& e, int64_t start, int64_t limit) { return start <= 0 || limit <= 0 || e.seq() < start; }

Status badRangeStatus() { return Status::InvalidArgument("an export range needs start >= 1, limit >= 1, start <= the last id"); }

}  // namespace

Status exportData(fileEg& e, const sys::BeanVisitor& visitor) {
  // The stream answers its own failures and those of the visitor.
  return runExport(e, [&] { return e.store().SnapshotToStream("", visitor); });
}

Status exportByIncr(fileEg& e, int64_t start, int64_t limit, const sys::BeansVisitor& visitor) {
  return runExport(e, [&]() -> Status {
    if (badRange(e, start, limit)) return badRangeStatus();
    DB& db = e.store();
    std::set<int64_t> described;
    int64_t n = 0;
    for (int64_t id = start; id <= e.seq() && n < limit; ++id) {
      Status failed;
      std::string listing;
      if (!lookup(db, PathIdKey(id), &listing, &failed)) {
        if (failed) return failed;
        continue;  // no such id (any more): not counted
      }
      ++n;
      stub::SnapshotBeans unit;
      unit.set_id(id);
      add(unit, PathIdKey(id), listing);
      stub::KivPathBean pb;
      if (pb.ParseFromString(listing)) {
        if (Status s = describe(e, unit, pb.path(), described, visitor)) return s;
      }
      if (id == INT64_MAX) break;
    }
    return {};
  });
}

Status exportByPaths(fileEg& e, std::span<const std::string> paths, const sys::BeansVisitor& visitor) {
  return runExport(e, [&]() -> Status {
    if (paths.empty()) return Status::InvalidArgument("an export by paths needs paths");
    std::set<int64_t> described;
    for (const std::string& path : paths) {
      stub::SnapshotBeans unit;
      unit.set_id(0);
      if (Status s = describe(e, unit, path, described, visitor)) return s;
    }
    return {};
  });
}

// The decoded content of `path`, placed as `place` allows; a content without
// room is tried again for as long as place->retry answers true.
Result<pelkit::util::SharedBytes> exportContent(fileEg& e, const std::string& path, sys::ExportPlacement* place) {
  if (!place) return e.getData(path);
  for (;;) {
    place->to.refused = false;
    auto data = e.getDataTo(path, place->to);
    if (data.status.code() != Status::Code::kRefused || !place->retry()) return data;
  }
}

Status exportFile(fileEg& e, int64_t start, int64_t limit, sys::ExportPlacement* place,
                  const sys::FileVisitor& visitor) {
  return runExport(e, [&]() -> Status {
    if (badRange(e, start, limit)) return badRangeStatus();
    DB& db = e.store();
    int64_t n = 0;
    for (int64_t id = start; id <= e.seq() && n < limit; ++id) {
      Status failed;
      std::string listing;
      stub::KivPathBean pb;
      if (!lookup(db, PathIdKey(id), &listing, &failed) || !pb.ParseFromString(listing)) {
        if (failed) return failed;
        continue;
      }
      auto data = exportContent(e, pb.path(), place);
      if (data.status.IsNotFound()) continue;  // its content is gone: not counted
      if (data.status) return data.status;
      stub::SnapshotFile unit;
      unit.set_id(id);
      unit.set_path(pb.path());
      int32_t type = 0;
      std::string C, content;
      if (lookup(db, e.fingerprint(pb.path()), &C, &failed) && lookup(db, C, &content, &failed)) {
        stub::KivFileBean bean;
        if (parseBean(content, bean)) type = bean.compresstype();
      }
      if (failed) return failed;
      unit.set_compresstype(type);
      visitor(unit, data.value.view());
      ++n;
      if (id == INT64_MAX) break;
    }
    return {};
  });
}

// ---------------------------------------------------------------- import

namespace {

enum class Kind { kIgnored, kListing, kLength, kContent, kPlain };

// What a pair is, by the shape of its key (and, where shapes meet, its value).
Kind kindOf(size_t fpLen, std::string_view key, std::string_view value) {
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
  if (key.size() == fpLen && parseBean(value, bean)) return Kind::kContent;
  return Kind::kPlain;
}

// One listing to import: the path, the id it gets here, and the local listing
// it replaces.
struct Listing {
  int64_t id = 0;
  std::string value;
  std::optional<std::string> oldId;  // BE64 id of the local listing it replaces
};

// The pairs of one import call, sorted by kind, with the stripes they touch.
struct Sorted {
  std::vector<std::pair<Kind, const stub::SnapshotBean*>> pairs;
  std::vector<int64_t> pathStripes, contentStripes;
};

Status sortPairs(const fileEg& e, std::span<const stub::SnapshotBean* const> beans, Sorted& out) {
  for (const stub::SnapshotBean* b : beans) {
    Kind k = kindOf(e.fingerprintLen(), b->key(), b->value());
    if (k == Kind::kIgnored) continue;
    if (k == Kind::kListing) {
      stub::KivPathBean pb;
      if (!pb.ParseFromString(b->value()) || pb.path().empty())
        return Status::InvalidArgument("an imported listing without a path");
      out.pathStripes.push_back(StripeLocks::of(pb.path()));
    }
    // A pair under a fingerprint's key is checked against the content record it may meet.
    if (k == Kind::kContent || (k == Kind::kPlain && b->key().size() == e.fingerprintLen()))
      out.contentStripes.push_back(StripeLocks::of(b->key()));
    out.pairs.emplace_back(k, b);
  }
  return {};
}

// The puts and deletes of one import call, held under its stripes.
Status buildImport(fileEg& e, const Sorted& sorted, bool cover, Commit& c) {
  DB& db = e.store();
  const std::set<int64_t> appendTargets = e.fileSet().appendTargets();
  std::map<std::string, Listing> listings;  // path -> listing
  std::map<std::string, std::string> puts;  // the last pair of a key wins
  for (const auto& [k, b] : sorted.pairs) {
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
      if (!local.status) {
        if (!cover) continue;  // the path has an id here and keeps it
        l.oldId = local.value;
      } else if (!local.status.IsNotFound()) {
        return local.status;
      } else {
        c.countDelta += 1;
      }
      l.id = e.takePathId();
      l.value = value;
      listings.emplace(pb.path(), std::move(l));
    } else if (k == Kind::kLength) {
      const int64_t node = pelkit::util::BytesToInt64(std::string_view(key).substr(preNodeLength.size()));
      if (appendTargets.count(node)) continue;
      auto local = db.Get(key);
      if (local.status && !local.status.IsNotFound()) return local.status;
      if (!local.status && pelkit::util::BytesToInt64(local.value) >= pelkit::util::BytesToInt64(value)) continue;
      puts[key] = value;
    } else if (k == Kind::kContent) {
      auto local = db.Get(key);
      if (!local.status) continue;  // a local content keeps its count and place
      if (!local.status.IsNotFound()) return local.status;
      puts[key] = value;
    } else {
      // A pair of another shape never takes the place of a local content record.
      if (key.size() == e.fingerprintLen()) {
        auto local = db.Get(key);
        if (local.status && !local.status.IsNotFound()) return local.status;
        stub::KivFileBean bean;
        if (!local.status && parseBean(local.value, bean)) continue;
      }
      puts[key] = value;
    }
  }
  for (auto& [path, l] : listings) {
    puts[PathKey(path)] = BE64(l.id);
    puts[PathIdKey(l.id)] = l.value;
    if (l.oldId) c.dels.push_back(prePathId + *l.oldId);
    c.seqId = std::max(c.seqId, l.id);
  }
  for (auto& kv : puts) c.puts.emplace_back(kv.first, std::move(kv.second));
  return {};
}

}  // namespace

Status importBatch(fileEg& e, std::span<const stub::SnapshotBean* const> beans, bool cover) {
  fileEg::OpGuard op(e);
  if (!op) return Status::Stopped();
  for (const stub::SnapshotBean* b : beans) {
    if (!b || !b->has_key()) return Status::InvalidArgument("data is nil");
  }
  return util::Recover(
      [&]() -> Status {
        Sorted sorted;
        if (Status s = sortPairs(e, beans, sorted)) return s;
        Stripes holdPaths(e.locks().paths, std::move(sorted.pathStripes));
        Stripes holdContents(e.locks().contents, std::move(sorted.contentStripes));
        Commit c;
        if (Status s = buildImport(e, sorted, cover, c)) return s;
        if (c.puts.empty() && c.dels.empty()) return {};
        // The read path's entries of the path and content records written;
        // taken before the write, which moves the pairs out of the commit.
        std::vector<uint64_t> stale;
        for (const auto& kv : c.puts) {
          if (kv.first.size() == e.fingerprintLen()) stale.push_back(LocIndex::Key(kv.first));
        }
        Status s = e.committer().Write(c);
        if (LocIndex* idx = e.index()) {
          for (uint64_t k : stale) idx->Erase(k);
        }
        return s;
      },
      Status::IOError("a failure inside the import"));
}

Status importData(fileEg& e, const stub::SnapshotBean& bean, bool cover) {
  const stub::SnapshotBean* one[] = {&bean};
  return importBatch(e, one, cover);
}

std::optional<std::string> contentDataFile(fileEg& e, const stub::SnapshotBean& bean) {
  fileEg::OpGuard op(e, fileEg::Access::kRead);
  if (!op || kindOf(e.fingerprintLen(), bean.key(), bean.value()) != Kind::kContent) return std::nullopt;
  // The store's record, not the pair's: a local content record that was kept
  // names a local data file.
  auto stored = e.store().Get(bean.key());
  if (stored.status) return std::nullopt;
  stub::KivFileBean content;
  std::optional<int64_t> file = parseBean(stored.value, content);
  if (!file) return std::nullopt;
  return intToStr(*file);
}

Status importFile(fileEg& e, const stub::SnapshotFile& file) {
  if (!file.has_path() || file.path().empty() || !file.has_data() || file.data().empty()) return {};
  return e.append(file.path(), file.data(), file.has_compresstype() ? file.compresstype() : 0).status;
}

}  // namespace stor
