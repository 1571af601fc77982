// The file-system seam of the data files and their compaction, in the manner
// of LevelDB's Env: every file operation of the engine goes through an Env, so
// that tests can inject failures (a full disk, I/O errors, short writes, failed
// renames) into appends, syncs and compactions, and count or interrupt steps.
// Env::Default() is the operating system's; EnvWrapper forwards to another Env
// and lets a test change only the calls it cares about.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelkit/mmap/mmap.h"
#include "stor/status.h"

namespace stor {

// A file opened for positioned reads and writes (a compaction's copy). Safe for
// concurrent reads; writes and syncs come from one thread.
class File {
 public:
  virtual ~File() = default;
  // Writes at `offset`; may write fewer bytes than given and answers how many.
  virtual Result<size_t> Write(int64_t offset, std::string_view bytes) = 0;
  // Reads up to `n` bytes at `offset`; fewer (0 at most) past the end.
  virtual Result<size_t> Read(int64_t offset, char* out, size_t n) const = 0;
  // Makes the written bytes durable.
  virtual Status Sync() = 0;
};

// Writes all of `bytes` at `offset`, going on after short writes.
Status WriteFull(File& f, int64_t offset, std::string_view bytes);
// Reads exactly `n` bytes at `offset`; a file that ends first is a corruption.
Status ReadFull(const File& f, int64_t offset, char* out, size_t n);

class Env {
 public:
  virtual ~Env() = default;
  // The operating system's environment; it lives as long as the process.
  static Env* Default();

  // Creates a data file of exactly `size` zero bytes, allocated on disk (a full
  // disk fails here, never later inside the mapping), and maps it whole with its
  // cursor at 0. kExists when the name is taken; nothing is left on failure.
  virtual Result<std::shared_ptr<pelkit::mmap::Mmap>> NewMapped(const std::string& path, int64_t size) = 0;
  // Maps an existing file whole with its cursor at `cursor`; kNotFound when
  // there is no such file.
  virtual Result<std::shared_ptr<pelkit::mmap::Mmap>> OpenMapped(const std::string& path, int64_t cursor) = 0;
  // Makes [from, from + n) of a mapping durable.
  virtual Status SyncMapped(pelkit::mmap::Mmap& mm, int64_t from, int64_t n) = 0;
  // Creates a new file for reading and writing; kExists when the name is taken.
  virtual Result<std::unique_ptr<File>> NewFile(const std::string& path) = 0;
  // Opens an existing file for reading; kNotFound when there is none.
  virtual Result<std::unique_ptr<File>> OpenFile(const std::string& path) = 0;
  // Renames, replacing an existing `to`.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Creates the directory and its parents; an existing one is no error.
  virtual Status CreateDir(const std::string& dir) = 0;
  // Makes the directory's entries (creations, renames, removals) durable.
  virtual Status SyncDir(const std::string& dir) = 0;
  // The names of the regular files in `dir`, in ascending order; kNotFound
  // when there is no such directory.
  virtual Result<std::vector<std::string>> Children(const std::string& dir) = 0;
  // The size of a file; kNotFound when there is none.
  virtual Result<int64_t> FileSize(const std::string& path) = 0;
  // Cuts a file to `length` bytes in place and makes the cut durable.
  virtual Status Truncate(const std::string& path, int64_t length) = 0;
};

// An Env that forwards every call to another.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  Result<std::shared_ptr<pelkit::mmap::Mmap>> NewMapped(const std::string& p, int64_t size) override {
    return target_->NewMapped(p, size);
  }
  Result<std::shared_ptr<pelkit::mmap::Mmap>> OpenMapped(const std::string& p, int64_t cursor) override {
    return target_->OpenMapped(p, cursor);
  }
  Status SyncMapped(pelkit::mmap::Mmap& mm, int64_t from, int64_t n) override {
    return target_->SyncMapped(mm, from, n);
  }
  Result<std::unique_ptr<File>> NewFile(const std::string& p) override { return target_->NewFile(p); }
  Result<std::unique_ptr<File>> OpenFile(const std::string& p) override { return target_->OpenFile(p); }
  Status Rename(const std::string& from, const std::string& to) override { return target_->Rename(from, to); }
  Status Remove(const std::string& p) override { return target_->Remove(p); }
  Status CreateDir(const std::string& d) override { return target_->CreateDir(d); }
  Status SyncDir(const std::string& d) override { return target_->SyncDir(d); }
  Result<std::vector<std::string>> Children(const std::string& d) override { return target_->Children(d); }
  Result<int64_t> FileSize(const std::string& p) override { return target_->FileSize(p); }
  Status Truncate(const std::string& p, int64_t length) override { return target_->Truncate(p, length); }

 private:
  Env* target_;
};

// True when the first 10 x `fingerprintLen` bytes of the file are all zero (a
// shorter file counts as zero-padded): a data file that holds no record. False
// when it cannot be read.
bool isEmptyBigFile(Env& env, const std::string& path, size_t fingerprintLen);

}  // namespace stor
