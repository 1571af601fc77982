// What one durable 1 KiB write costs on the disk under a directory, measured by
// short loops of a write and a flush: the floor under every synced append.
//   overwrite: pwrite inside a file whose blocks are written already + fdatasync
//   append:    write at the end of a growing file + fdatasync (a write-ahead
//              log's case: the file's size is flushed too)
//   mapped:    1 KiB copied into a shared mapping of a preallocated file + msync
//              of its pages (the data files' case)
// The loops take turns in short slices, so that the noise of a shared machine
// falls on all of them alike; each figure is the median slice.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace flushcost {

struct Figures {
  double overwriteUs = 0, appendUs = 0, mappedUs = 0;
};

namespace detail {

// A file under `dir` that is gone once closed.
inline int tempFile(const std::string& dir, const char* name) {
  const std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

inline double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace detail

// `writes` durable writes of each kind, in slices of 20; nothing is left under `dir`.
inline Figures measure(const std::string& dir, int writes = 200) {
  using Clock = std::chrono::steady_clock;
  constexpr int kSlice = 20;
  const int slices = std::max(1, writes / kSlice);
  const int64_t size = static_cast<int64_t>(slices) * kSlice * 4096;
  std::string block(1024, 'f');
  int over = detail::tempFile(dir, ".flush_overwrite");
  int grow = detail::tempFile(dir, ".flush_append");
  int mapf = detail::tempFile(dir, ".flush_mapped");
  Figures f;
  if (over < 0 || grow < 0 || mapf < 0) {
    for (int fd : {over, grow, mapf})
      if (fd >= 0) ::close(fd);
    return f;
  }
  // The overwritten file's blocks are written and flushed beforehand; the mapped
  // one is preallocated and faulted in as the data files are.
  std::vector<char> zeros(1 << 20);
  for (int64_t at = 0; at < size; at += static_cast<int64_t>(zeros.size()))
    (void)!::pwrite(over, zeros.data(), std::min<int64_t>(size - at, zeros.size()), at);
  ::fsync(over);
  (void)!::posix_fallocate(mapf, 0, size);
  ::fsync(mapf);
  char* map = static_cast<char*>(::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, mapf, 0));
  if (map != MAP_FAILED) ::madvise(map, static_cast<size_t>(size), MADV_POPULATE_WRITE);
  if (map != MAP_FAILED) ::msync(map, static_cast<size_t>(size), MS_SYNC);

  int64_t overAt = 0, mapAt = 0;
  const std::vector<std::function<void()>> loops = {
      [&] {
        (void)!::pwrite(over, block.data(), block.size(), overAt);
        overAt += 4096;  // a block of its own each time, as records of distinct groups are
        ::fdatasync(over);
      },
      [&] {
        (void)!::write(grow, block.data(), block.size());
        ::fdatasync(grow);
      },
      [&] {
        if (map == MAP_FAILED) return;
        std::memcpy(map + mapAt, block.data(), block.size());
        ::msync(map + mapAt, 4096, MS_SYNC);
        mapAt += 4096;
      },
  };
  std::vector<std::vector<double>> us(loops.size());
  for (int s = 0; s < slices; ++s) {
    for (size_t l = 0; l < loops.size(); ++l) {
      const auto t0 = Clock::now();
      for (int i = 0; i < kSlice; ++i) loops[l]();
      us[l].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kSlice);
    }
  }
  if (map != MAP_FAILED) ::munmap(map, static_cast<size_t>(size));
  for (int fd : {over, grow, mapf}) ::close(fd);
  f.overwriteUs = detail::medianOf(us[0]);
  f.appendUs = detail::medianOf(us[1]);
  f.mappedUs = map == MAP_FAILED ? 0 : detail::medianOf(us[2]);
  return f;
}

}  // namespace flushcost
