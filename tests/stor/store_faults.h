// File systems under the metadata stores that fail a write part-way, as a full
// disk does: the first part of the bytes reaches the file, then the write fails.
// TearingEnv is a LevelDB Env that does so to a write of its log; TearingVfs
// is a SQLite VFS (registered as the default while it lives) that does so to a
// write of the write-ahead log. Each tears one write when armed, then lets
// every write through again.
#pragma once

#include <leveldb/env.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>

namespace stortest {

class TearingEnv final : public leveldb::EnvWrapper {
 public:
  TearingEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

  // The next append of a record's payload to a log writes half of it, then fails.
  void TearNextLogWrite() { armed_.store(true); }
  int Torn() const { return torn_.load(); }

  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    return wrap(target()->NewWritableFile(f, r), f, r);
  }
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    return wrap(target()->NewAppendableFile(f, r), f, r);
  }

 private:
  class File final : public leveldb::WritableFile {
   public:
    File(leveldb::WritableFile* in, TearingEnv& env, std::string name) : in_(in), env_(env), name_(std::move(name)) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      // A record's header is 7 bytes: the payload after it is what is cut.
      if (data.size() > 7 && env_.armed_.exchange(false)) {
        in_->Append(leveldb::Slice(data.data(), data.size() / 2));
        in_->Flush();
        env_.torn_.fetch_add(1);
        return leveldb::Status::IOError(name_, "No space left on device");
      }
      return in_->Append(data);
    }
    leveldb::Status Close() override { return in_->Close(); }
    leveldb::Status Flush() override { return in_->Flush(); }
    leveldb::Status Sync() override { return in_->Sync(); }

   private:
    std::unique_ptr<leveldb::WritableFile> in_;
    TearingEnv& env_;
    std::string name_;
  };

  leveldb::Status wrap(leveldb::Status s, const std::string& f, leveldb::WritableFile** r) {
    if (s.ok() && f.ends_with(".log")) *r = new File(*r, *this, f);
    return s;
  }

  std::atomic<bool> armed_{false};
  std::atomic<int> torn_{0};
};

class TearingVfs {
 public:
  TearingVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "kiv-tearing";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.xOpen = &TearingVfs::open;
    vfs_.pAppData = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~TearingVfs() { sqlite3_vfs_unregister(&vfs_); }
  TearingVfs(const TearingVfs&) = delete;
  TearingVfs& operator=(const TearingVfs&) = delete;

  // The next write to a write-ahead log writes half its bytes, then fails.
  void TearNextLogWrite() { armed_.store(true); }
  int Torn() const { return torn_.load(); }

 private:
  // Our part of an open file; the base VFS's file follows it.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    TearingVfs* vfs;
    bool wal;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static const sqlite3_io_methods* m(sqlite3_file* f) { return real(f)->pMethods; }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    auto* self = static_cast<TearingVfs*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->vfs = self;
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = self->base_->xOpen(self->base_, name, file->real, flags, outFlags);
    file->base.pMethods = rc == SQLITE_OK ? &kMethods : nullptr;
    return rc;
  }
  static int write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
    auto* file = reinterpret_cast<File*>(f);
    if (file->wal && file->vfs->armed_.exchange(false)) {
      m(f)->xWrite(real(f), buf, amt / 2, off);
      file->vfs->torn_.fetch_add(1);
      return SQLITE_FULL;
    }
    return m(f)->xWrite(real(f), buf, amt, off);
  }

  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return m(f)->xClose(real(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return m(f)->xRead(real(f), b, n, o); },
      &TearingVfs::write,
      [](sqlite3_file* f, sqlite3_int64 n) { return m(f)->xTruncate(real(f), n); },
      [](sqlite3_file* f, int flags) { return m(f)->xSync(real(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* n) { return m(f)->xFileSize(real(f), n); },
      [](sqlite3_file* f, int l) { return m(f)->xLock(real(f), l); },
      [](sqlite3_file* f, int l) { return m(f)->xUnlock(real(f), l); },
      [](sqlite3_file* f, int* r) { return m(f)->xCheckReservedLock(real(f), r); },
      [](sqlite3_file* f, int op, void* a) { return m(f)->xFileControl(real(f), op, a); },
      [](sqlite3_file* f) { return m(f)->xSectorSize(real(f)); },
      [](sqlite3_file* f) { return m(f)->xDeviceCharacteristics(real(f)); },
      [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
        return m(f)->xShmMap(real(f), pg, sz, ext, p);
      },
      [](sqlite3_file* f, int off, int n, int flags) { return m(f)->xShmLock(real(f), off, n, flags); },
      [](sqlite3_file* f) { m(f)->xShmBarrier(real(f)); },
      [](sqlite3_file* f, int del) { return m(f)->xShmUnmap(real(f), del); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return m(f)->xFetch(real(f), o, n, p); },
      [](sqlite3_file* f, sqlite3_int64 o, void* p) { return m(f)->xUnfetch(real(f), o, p); },
  };

  sqlite3_vfs vfs_{};
  sqlite3_vfs* base_ = nullptr;
  std::atomic<bool> armed_{false};
  std::atomic<int> torn_{0};
};

}  // namespace stortest
