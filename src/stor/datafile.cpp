// Data-file names, creation, mapping and ranged reads.
#include "stor/datafile.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "pelkit/base58/base58.h"
#include "util/nodeid.h"

namespace stor {

std::string intToStr(int64_t id) { return pelkit::base58::EncodeForInt64(id); }

std::optional<int64_t> strToInt(std::string_view name) {
  std::optional<int64_t> id = pelkit::base58::DecodeForInt64(name);
  if (!id || name.empty() || intToStr(*id) != name) return std::nullopt;
  return id;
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

namespace {

void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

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
    if (syncDir) syncDirectory(dir_);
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

std::optional<pelkit::util::SharedBytes> DataFiles::read(std::string_view name, int64_t offset, int64_t size) {
  if (offset < 0 || size < 0) return std::nullopt;
  std::optional<int64_t> id = strToInt(name);
  if (!id) return std::nullopt;
  auto [mm, found] = maps_.Get(static_cast<uint64_t>(*id));
  if (!found) {
    if (!openMMap(name)) return std::nullopt;
    std::tie(mm, found) = maps_.Get(static_cast<uint64_t>(*id));
    if (!found) return std::nullopt;
  }
  if (!mm || size > mm->FileSize() || offset > mm->FileSize() - size) return std::nullopt;
  auto r = mm->Read(offset, size);
  if (r.err) return std::nullopt;
  return std::move(r.value);
}

}  // namespace stor
