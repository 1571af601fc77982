// Data-file names, creation, mapping and ranged reads.
#include "stor/datafile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "pelkit/base58/base58.h"
#include "pelkit/util/bytes.h"
#include "pelkit/util/file.h"
#include "util/nodeid.h"

namespace stor {

std::string intToStr(int64_t id) { return pelkit::base58::EncodeForInt64(id); }

std::optional<int64_t> strToInt(std::string_view name) {
  std::optional<int64_t> id = pelkit::base58::DecodeForInt64(name);
  if (!id || name.empty() || intToStr(*id) != name) return std::nullopt;
  return id;
}

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

bool preadFull(int fd, char* out, size_t n, int64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool isEmptyBigFile(std::string_view path, size_t fingerprintLen) {
  int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buf(10 * fingerprintLen, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return buf.find_first_not_of('\0') == std::string::npos;
}

thrift::Result<std::shared_ptr<fileHandler>> DataFiles::create(int64_t size, bool syncDir) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return {nullptr, thrift::Error("mkdir " + dir_ + ": " + ec.message())};
  thrift::Error last;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int64_t id = util::CreateNodeId();
    std::string name = intToStr(id);
    std::string path = getpathBynode(name);
    if (std::filesystem::exists(path, ec)) continue;  // a taken id draws another
    auto mm = pelkit::mmap::CreateMMAP(path, size);
    if (mm.err) {
      last = mm.err;
      if (std::filesystem::exists(path, ec)) continue;  // lost a race for the name
      return {nullptr, mm.err};
    }
    // With sync on, a file whose name might not survive a power cut is not used
    // (an untouched file left behind is swept at the next start).
    if (syncDir) {
      if (thrift::Error err = pelkit::util::SyncDir(dir_)) return {nullptr, err};
    }
    reSetMMap(id, mm.value);
    auto h = std::make_shared<fileHandler>();
    h->mm = std::move(mm.value);
    h->Node = std::move(name);
    h->id = id;
    return {h, {}};
  }
  return {nullptr, last ? last : thrift::Error("no free data file name")};
}

thrift::Result<std::shared_ptr<fileHandler>> DataFiles::reopen(std::string_view name, int64_t length) {
  std::optional<int64_t> id = strToInt(name);
  if (!id) return {nullptr, thrift::Error("format error")};
  auto mm = pelkit::mmap::OpenMMAP(getpathBynode(name), length);
  if (mm.err) return {nullptr, mm.err};
  reSetMMap(*id, mm.value);
  auto h = std::make_shared<fileHandler>();
  h->mm = std::move(mm.value);
  h->Node = std::string(name);
  h->id = *id;
  h->length = length;
  return {h, {}};
}

bool DataFiles::openMMap(std::string_view name) {
  std::optional<int64_t> id = strToInt(name);
  if (!id) return false;
  uint64_t key = static_cast<uint64_t>(*id);
  auto guard = mapLocks_.Guard(static_cast<int64_t>(key));
  if (maps_.Has(key)) return true;
  std::string path = getpathBynode(name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return false;
  auto mm = pelkit::mmap::OpenMMAP(path, 0);
  if (mm.err) return false;
  maps_.Put(key, std::move(mm.value));
  return true;
}

void DataFiles::reSetMMap(int64_t id, std::shared_ptr<pelkit::mmap::Mmap> mm) {
  auto guard = mapLocks_.Guard(id);
  auto [old, existed] = maps_.Put(static_cast<uint64_t>(id), std::move(mm));
  if (existed && old) old->UnmapAndCloseFile();
}

void DataFiles::unMmapById(int64_t id) {
  auto [mm, found] = maps_.Get(static_cast<uint64_t>(id));
  if (found && mm) mm->UnmapAndCloseFile();
  maps_.Del(static_cast<uint64_t>(id));
}

void DataFiles::closeAll() {
  std::vector<uint64_t> ids;
  maps_.Range([&](uint64_t id, const std::shared_ptr<pelkit::mmap::Mmap>& mm) {
    if (mm) {
      mm->Flush();
      mm->UnmapAndCloseFile();
    }
    ids.push_back(id);
    return true;
  });
  for (uint64_t id : ids) maps_.Del(id);
}

std::shared_ptr<pelkit::mmap::Mmap> DataFiles::mapping(std::string_view name) {
  std::optional<int64_t> id = strToInt(name);
  if (!id) return nullptr;
  auto [mm, found] = maps_.Get(static_cast<uint64_t>(*id));
  if (found) return mm;
  if (!openMMap(name)) return nullptr;
  return maps_.Get(static_cast<uint64_t>(*id)).first;
}

void DataFiles::route(int64_t id, std::shared_ptr<const TempCopy> copy) {
  std::lock_guard lock(routeMu_);
  if (routes_.insert_or_assign(id, std::move(copy)).second) routed_.fetch_add(1, std::memory_order_acq_rel);
}

void DataFiles::unroute(int64_t id) {
  std::lock_guard lock(routeMu_);
  if (routes_.erase(id)) routed_.fetch_sub(1, std::memory_order_acq_rel);
}

std::shared_ptr<const TempCopy> DataFiles::routeOf(int64_t id) {
  std::lock_guard lock(routeMu_);
  auto it = routes_.find(id);
  return it == routes_.end() ? nullptr : it->second;
}

namespace {
bool headerIs(std::string_view header, std::string_view fp, int64_t size) {
  return header.substr(0, fp.size()) == fp && pelkit::util::BytesToInt32(header.substr(fp.size(), 4)) == size;
}
}  // namespace

std::optional<pelkit::util::SharedBytes> DataFiles::readRecord(std::string_view name, int64_t offset,
                                                               std::string_view fp, int64_t size) {
  if (offset < 0 || size < 0 || size > INT32_MAX) return std::nullopt;
  std::optional<int64_t> id = strToInt(name);
  if (!id) return std::nullopt;
  const int64_t h = static_cast<int64_t>(fp.size()) + 4;
  if (routed_.load(std::memory_order_acquire) > 0) {
    auto copy = routeOf(*id);
    if (copy && offset <= copy->end.load(std::memory_order_acquire) - h - size) {
      auto buf = std::make_shared<std::string>(static_cast<size_t>(h + size), '\0');
      if (preadFull(copy->file.fd, buf->data(), buf->size(), offset) && headerIs(*buf, fp, size)) {
        std::string_view body = std::string_view(*buf).substr(static_cast<size_t>(h));
        return pelkit::util::SharedBytes(std::move(buf), body);
      }
    }
  }
  std::shared_ptr<pelkit::mmap::Mmap> mm = mapping(name);
  if (!mm || h + size > mm->FileSize() || offset > mm->FileSize() - h - size) return std::nullopt;
  auto header = mm->Read(offset, h);
  if (header.err || !headerIs(header.value.view(), fp, size)) return std::nullopt;
  auto body = mm->Read(offset + h, size);
  if (body.err) return std::nullopt;
  return std::move(body.value);
}

}  // namespace stor
