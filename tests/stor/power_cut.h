// A power cut after a kill -9: a killed process leaves every byte it wrote in
// the page cache, so a kill alone never shows a record that was not flushed.
// The crash test's child therefore runs on a SyncLogEnv, which logs what each
// flush made durable; after the kill, dropUnflushed puts every byte of the data
// directory that no flush covered back to what the disk held before (zeros for
// a file made in that run). The metadata store keeps all it was given, flushed
// or not: the hardest case for a record that metadata names before it is flushed.
//
// Files are known by inode number, which a rename keeps:
//   "C <ino>"            a file made in this run (nothing of it is on disk)
//   "S <ino> <from> <to>" bytes [from, to) of it flushed
//   "T <ino> <length>"    a cut of it begun; the file was `length` bytes long
//   "K <ino>"             the cut made durable
// A cut that was not made durable is undone: the file gets its old length back.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "stor/env.h"

namespace stortest {

inline uint64_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// The Env of the crash test's child: every successful flush is logged with one
// write to the log, which a kill leaves whole.
class SyncLogEnv final : public stor::EnvWrapper {
 public:
  explicit SyncLogEnv(const std::string& logPath)
      : EnvWrapper(stor::Env::Default()), fd_(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644)) {}
  ~SyncLogEnv() override { ::close(fd_); }

  using Mapped = stor::Result<std::shared_ptr<pelkit::mmap::Mmap>>;
  Mapped NewMapped(const std::string& p, int64_t size) override {
    Mapped m = target()->NewMapped(p, size);
    if (!m.status) remember(m.value.get(), p, true);
    return m;
  }
  Mapped OpenMapped(const std::string& p, int64_t cursor) override {
    Mapped m = target()->OpenMapped(p, cursor);
    if (!m.status) remember(m.value.get(), p, false);
    return m;
  }
  stor::Status SyncMapped(pelkit::mmap::Mmap& mm, int64_t from, int64_t n) override {
    stor::Status s = target()->SyncMapped(mm, from, n);
    if (!s) logSynced(inodeOfMapping(&mm), from, from + n);
    return s;
  }
  stor::Status Truncate(const std::string& p, int64_t length) override {
    const uint64_t ino = inodeOf(p);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) line("T " + std::to_string(ino) + " " + std::to_string(st.st_size));
    stor::Status s = target()->Truncate(p, length);
    if (!s) line("K " + std::to_string(ino));
    return s;
  }
  stor::Result<std::unique_ptr<stor::File>> NewFile(const std::string& p) override {
    auto f = target()->NewFile(p);
    if (f.status) return f;
    const uint64_t ino = inodeOf(p);
    line("C " + std::to_string(ino));
    return {std::make_unique<LoggedFile>(std::move(f.value), *this, ino), {}};
  }

 private:
  // A compaction's copy: a sync makes everything written to it durable.
  class LoggedFile final : public stor::File {
   public:
    LoggedFile(std::unique_ptr<stor::File> in, SyncLogEnv& env, uint64_t ino) : in_(std::move(in)), env_(env), ino_(ino) {}
    stor::Result<size_t> Write(int64_t offset, std::string_view bytes) override {
      auto n = in_->Write(offset, bytes);
      if (!n.status) end_ = std::max(end_, offset + static_cast<int64_t>(n.value));
      return n;
    }
    stor::Result<size_t> Read(int64_t offset, char* out, size_t n) const override { return in_->Read(offset, out, n); }
    stor::Status Sync() override {
      stor::Status s = in_->Sync();
      if (!s) env_.logSynced(ino_, 0, end_);
      return s;
    }

   private:
    std::unique_ptr<stor::File> in_;
    SyncLogEnv& env_;
    uint64_t ino_;
    int64_t end_ = 0;
  };

  void remember(const pelkit::mmap::Mmap* mm, const std::string& path, bool created) {
    const uint64_t ino = inodeOf(path);
    if (created) line("C " + std::to_string(ino));
    std::lock_guard lock(mu_);
    inodes_[mm] = ino;
  }
  uint64_t inodeOfMapping(const pelkit::mmap::Mmap* mm) {
    std::lock_guard lock(mu_);
    auto it = inodes_.find(mm);
    return it == inodes_.end() ? 0 : it->second;
  }
  void logSynced(uint64_t ino, int64_t from, int64_t to) {
    line("S " + std::to_string(ino) + " " + std::to_string(from) + " " + std::to_string(to));
  }
  void line(const std::string& l) {
    const std::string out = l + "\n";
    (void)!::write(fd_, out.data(), out.size());  // one write below PIPE_BUF
  }

  int fd_;
  std::mutex mu_;
  std::unordered_map<const pelkit::mmap::Mmap*, uint64_t> inodes_;
};

// The bytes of every file of `dir` by inode: what the disk holds before a run.
using DiskImage = std::map<uint64_t, std::string>;

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline DiskImage imageOf(const std::string& dir) {
  DiskImage image;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    if (f.is_regular_file()) image[inodeOf(f.path().string())] = readAll(f.path().string());
  }
  return image;
}

// Puts every byte of the files of `dir` that the run logged in `logPath` did
// not flush back to `before` (zeros for a file made in the run), and gives a
// file cut without the cut made durable its old length back; answers how many
// bytes of the files' present lengths changed, -1 when a file could not be
// written.
inline int64_t dropUnflushed(const std::string& dir, const std::string& logPath, const DiskImage& before) {
  std::set<uint64_t> created;
  std::map<uint64_t, std::vector<std::pair<int64_t, int64_t>>> synced;
  std::map<uint64_t, size_t> uncut;  // inode -> its length before a cut not made durable
  std::istringstream log(readAll(logPath));
  std::string kind;
  uint64_t ino;
  while (log >> kind >> ino) {
    // An inode number freed and taken again by a new file: what was flushed of
    // the old file says nothing of the new one.
    if (kind == "C") {
      created.insert(ino);
      synced.erase(ino);
      uncut.erase(ino);
    }
    int64_t from, to;
    size_t length;
    if (kind == "S" && log >> from >> to) synced[ino].emplace_back(from, to);
    if (kind == "T" && log >> length) uncut.emplace(ino, length);  // the first cut begun holds the old length
    if (kind == "K") uncut.erase(ino);
  }
  int64_t dropped = 0;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    if (!f.is_regular_file()) continue;
    const std::string path = f.path().string();
    const uint64_t id = inodeOf(path);
    const std::string now = readAll(path);
    const auto cut = uncut.find(id);
    std::string durable(cut != uncut.end() ? std::max(cut->second, now.size()) : now.size(), '\0');
    if (auto b = before.find(id); b != before.end() && !created.count(id))
      std::copy_n(b->second.begin(), std::min(durable.size(), b->second.size()), durable.begin());
    for (auto [from, to] : synced[id]) {
      from = std::clamp<int64_t>(from, 0, static_cast<int64_t>(now.size()));
      to = std::clamp<int64_t>(to, from, static_cast<int64_t>(now.size()));
      std::copy(now.begin() + from, now.begin() + to, durable.begin() + from);
    }
    if (durable == now) continue;
    for (size_t i = 0; i < now.size(); ++i) dropped += now[i] != durable[i];
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0 || ::pwrite(fd, durable.data(), durable.size(), 0) != static_cast<ssize_t>(durable.size())) dropped = -1;
    if (fd >= 0) ::close(fd);
    if (dropped < 0) return dropped;
  }
  return dropped;
}

}  // namespace stortest
