// Data-file names, creation, mapping and record reads.
#include "stor/datafile.h"

#include "pelkit/base58/base58.h"
#include "pelkit/util/bytes.h"
#include "util/nodeid.h"

namespace stor {

// The id's Base58 text is both the file's name under the data directory and the key the rest of
// this file uses to rebuild the path.
std::string intToStr(int64_t id) { return pelkit::base58::EncodeForInt64(id); }

// A name is accepted only when re-encoding its decoded id gives back exactly the same text, so two
// different names never lead to one id; an empty name is refused even if decoding yields a value.
std::optional<int64_t> strToInt(std::string_view name) {
  std::optional<int64_t> id = pelkit::base58::DecodeForInt64(name);
  if (!id || name.empty() || intToStr(*id) != name) return std::nullopt;
  return id;
}

// The four bytes right after the fingerprint are read as a 32-bit length, so a value with its top
// bit set comes out negative and callers treat it as damage; the header must hold at least fpLen +
// 4 bytes.
int64_t storedLength(std::string_view header, size_t fpLen) {
  return pelkit::util::BytesToInt32(header.substr(fpLen, 4));
}

bool headerIs(std::string_view header, std::string_view fp, int64_t size) {
  return header.substr(0, fp.size()) == fp && storedLength(header, fp.size()) == size;
}

namespace {
// Builds the handle that create (cursor 0) and reopen (cursor at the recorded used length) both
// return.
std::shared_ptr<fileHandler> handlerOf(std::shared_ptr<pelkit::mmap::Mmap> mm, std::string name, int64_t id,
                                       int64_t length) {
  auto h = std::make_shared<fileHandler>();
  h->mm = std::move(mm);
  h->Node = std::move(name);
  h->id = id;
  h->length = length;
  h->fence.flushedTo = length;  // what a used length covers was flushed before
  return h;
}
}  // namespace

Result<std::shared_ptr<fileHandler>> DataFiles::create(int64_t size, bool syncDir) {
  if (Status s = env_->CreateDir(dir_)) return {nullptr, s};
  // Only an id whose file already exists draws again, at most eight times; any other failure ends
  // the call at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int64_t id = util::CreateNodeId();
    std::string name = intToStr(id);
    auto mm = env_->NewMapped(getpathBynode(name), size);
    if (mm.status.code() == Status::Code::kExists) continue;  // a taken id draws another
    if (mm.status) return {nullptr, mm.status};
    // With sync on, a file whose name might not survive a power cut is not used
    // (an untouched file left behind is swept at the next start).
    if (syncDir) {
      if (Status s = env_->SyncDir(dir_)) return {nullptr, s};
    }
    // The new mapping replaces whatever was kept for this id, so later reads through mapping(id)
    // see the new file.
    reSetMMap(id, mm.value);
    return {handlerOf(std::move(mm.value), std::move(name), id, 0), {}};
  }
  return {nullptr, Status::IOError("no free data file name in " + dir_)};
}

Result<std::shared_ptr<fileHandler>> DataFiles::reopen(std::string_view name, int64_t length) {
  std::optional<int64_t> id = strToInt(name);
  // The name must be canonical so that the path opened and the id the mapping is filed under
  // agree.
  if (!id) return {nullptr, Status::InvalidArgument("not a data file name: " + std::string(name))};
  auto mm = env_->OpenMapped(getpathBynode(name), length);
  if (mm.status) return {nullptr, mm.status};
  reSetMMap(*id, mm.value);
  return {handlerOf(std::move(mm.value), std::string(name), *id, length), {}};
}

Result<std::shared_ptr<pelkit::mmap::Mmap>> DataFiles::mapping(std::string_view name) {
  std::optional<int64_t> id = strToInt(name);
  // An unparsable name answers kNotFound, as for a file that is not there, where reopen answers
  // kInvalidArgument.
  if (!id) return {nullptr, Status::NotFound("not a data file name: " + std::string(name))};
  return mapping(*id);
}

Result<std::shared_ptr<pelkit::mmap::Mmap>> DataFiles::mapping(int64_t id) {
  const uint64_t key = static_cast<uint64_t>(id);
  // This lookup skips the per-id lock; the check is repeated under the lock so that two first
  // readers of one file do not both open it.
  if (auto [mm, found] = maps_.Get(key); found) return {mm, {}};
  auto guard = mapLocks_.Guard(id);
  if (auto [mm, found] = maps_.Get(key); found) return {mm, {}};
  auto mm = env_->OpenMapped(getpathBynode(intToStr(id)), 0);
  // A failed open is not kept, so the next call tries the file again.
  if (mm.status) return mm;
  maps_.Put(key, mm.value);
  return mm;
}

void DataFiles::reSetMMap(int64_t id, std::shared_ptr<pelkit::mmap::Mmap> mm) {
  // The same per-id lock as a first mapping, so a mapping(id) in progress cannot file its older
  // mapping after this one.
  auto guard = mapLocks_.Guard(id);
  auto [old, existed] = maps_.Put(static_cast<uint64_t>(id), std::move(mm));
  if (existed && old) old->UnmapAndCloseFile();
}

void DataFiles::unMmapById(int64_t id) {
  auto [mm, found] = maps_.Get(static_cast<uint64_t>(id));
  if (found && mm) mm->UnmapAndCloseFile();
  maps_.Del(static_cast<uint64_t>(id));
}

Status DataFiles::closeAll() {
  Status first;
  std::vector<uint64_t> ids;
  // Ids are gathered during the walk and deleted afterwards, so the map is not changed while Range
  // visits it; a null or already unmapped entry is forgotten without a sync.
  maps_.Range([&](uint64_t id, const std::shared_ptr<pelkit::mmap::Mmap>& mm) {
    if (mm && mm->Mapped()) {
      Status s = env_->SyncMapped(*mm, 0, mm->FileSize());
      // Only the first failure is kept; the remaining mappings are still synced and closed.
      if (s && !first) first = s;
      mm->UnmapAndCloseFile();
    }
    ids.push_back(id);
    return true;
  });
  for (uint64_t id : ids) maps_.Del(id);
  return first;
}

void DataFiles::route(int64_t id, std::shared_ptr<const TempCopy> copy) {
  std::lock_guard lock(routeMu_);
  // insert_or_assign reports whether the key is new, so routed_ counts distinct ids and rerouting
  // an id only swaps its copy.
  if (routes_.insert_or_assign(id, std::move(copy)).second) routed_.fetch_add(1, std::memory_order_acq_rel);
}

void DataFiles::unroute(int64_t id) {
  std::lock_guard lock(routeMu_);
  // erase answers 1 only for a present id, so a second unroute leaves the count alone.
  if (routes_.erase(id)) routed_.fetch_sub(1, std::memory_order_acq_rel);
}

std::shared_ptr<const TempCopy> DataFiles::routeOf(int64_t id) {
  std::lock_guard lock(routeMu_);
  auto it = routes_.find(id);
  return it == routes_.end() ? nullptr : it->second;
}

Result<pelkit::util::SharedBytes> DataFiles::readRecord(int64_t id, int64_t offset, std::string_view fp,
                                                       int64_t size) {
  const auto at = [&] { return intToStr(id) + "@" + std::to_string(offset); };
  // A stored length is a 32-bit field, so a size above INT32_MAX cannot match any header; -1 is
  // the only negative size allowed.
  if (offset < 0 || size < -1 || size > INT32_MAX) return {{}, Status::Corruption("a content record out of range: " + at())};
  const int64_t h = static_cast<int64_t>(fp.size()) + 4;
  // The atomic count lets ordinary reads skip routeMu_ while no file is routed.
  if (routed_.load(std::memory_order_acquire) > 0) {
    if (auto copy = routeOf(id)) {
      // A record not complete in the copy, or failing its checks there, falls through to the data
      // file.
      if (auto body = readCopy(*copy, offset, fp, size)) return {std::move(*body), {}};
    }
  }
  auto mm = mapping(id);
  if (mm.status) return {{}, mm.status};
  const int64_t fileSize = mm.value->FileSize();
  // Written as offset > fileSize - h so no sum can overflow; with fileSize 100 and h 36, offsets
  // up to 64 pass.
  if (h > fileSize || offset > fileSize - h) return {{}, Status::Corruption("a record beyond the end of its data file: " + at())};
  auto header = mm.value->Read(offset, h);
  if (header.err) return {{}, Status::IOError("read " + at(), header.err)};
  // With size -1 the header's own length is taken, must still fit the file, and headerIs then
  // compares against that same value, so only the fingerprint decides.
  if (size < 0) size = storedLength(header.value.view(), fp.size());
  if (size < 0 || size > fileSize - h - offset) return {{}, Status::Corruption("a record beyond the end of its data file: " + at())};
  if (!headerIs(header.value.view(), fp, size)) return {{}, Status::Corruption("the record header differs: " + at())};
  auto body = mm.value->Read(offset + h, size);
  if (body.err) return {{}, Status::IOError("read " + at(), body.err)};
  return {std::move(body.value), {}};
}

std::optional<pelkit::util::SharedBytes> DataFiles::readCopy(const TempCopy& copy, int64_t offset, std::string_view fp,
                                                             int64_t size) {
  const int64_t h = static_cast<int64_t>(fp.size()) + 4;
  // end is loaded once so every bound and read below uses one value while the compaction keeps
  // advancing it.
  const int64_t end = copy.end.load(std::memory_order_acquire);
  if (size < 0) {
    // The stored length from the copy's header first.
    std::string header(static_cast<size_t>(h), '\0');
    if (offset > end - h || ReadFull(*copy.file, offset, header.data(), header.size())) return std::nullopt;
    size = storedLength(header, fp.size());
  }
  // With end 200, h 36 and offset 100, sizes up to 64 fit; anything past end may still be half
  // written.
  if (size < 0 || offset > end - h - size) return std::nullopt;
  auto buf = std::make_shared<std::string>(static_cast<size_t>(h + size), '\0');
  // Header and body come in one read, so the header checked and the bytes returned are the same
  // bytes.
  if (ReadFull(*copy.file, offset, buf->data(), buf->size()) || !headerIs(*buf, fp, size)) return std::nullopt;
  std::string_view body = std::string_view(*buf).substr(static_cast<size_t>(h));
  // The view shares ownership of buf, so it stays valid after this returns.
  return pelkit::util::SharedBytes(std::move(buf), body);
}

}  // namespace stor
