// The engine's I/O as numbered steps, for tests that fail, count, stall or
// interrupt them: FaultEnv is an Env and StepDB a metadata store that report
// every call to one Steps hook before making it (and fail it when the hook
// answers a failure). FaultEnv can also shorten every write.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "forwarding_db.h"
#include "stor/env.h"

namespace stortest {

class Steps {
 public:
  // Called before every step with its name ("write", "rename", "batchPut", ...)
  // and its subject (a path or a key); a failure it answers fails the step.
  using Hook = std::function<stor::Status(std::string_view what, std::string_view arg)>;

  void set(Hook h) {
    std::lock_guard lock(mu_);
    hook_ = std::move(h);
  }
  stor::Status step(std::string_view what, std::string_view arg) {
    Hook h;
    {
      std::lock_guard lock(mu_);
      h = hook_;
    }
    return h ? h(what, arg) : stor::Status();
  }

  // A hook that fails the n-th step (from 1) of those `counts` accepts with
  // `failure`, counting them in `seen`.
  static Hook FailNth(int n, std::atomic<int>* seen, std::function<bool(std::string_view)> counts = nullptr,
                      stor::Status failure = stor::Status::IOError("injected: input/output error")) {
    return [=](std::string_view what, std::string_view) {
      if (counts && !counts(what)) return stor::Status();
      return ++*seen == n ? failure : stor::Status();
    };
  }

 private:
  std::mutex mu_;
  Hook hook_;
};

// A file whose writes, reads and syncs are steps.
class StepFile final : public stor::File {
 public:
  StepFile(std::unique_ptr<stor::File> in, Steps& steps, std::string path, const bool& shortWrites)
      : in_(std::move(in)), steps_(steps), path_(std::move(path)), shortWrites_(shortWrites) {}

  stor::Result<size_t> Write(int64_t offset, std::string_view bytes) override {
    if (stor::Status s = steps_.step("write", path_)) return {0, s};
    if (shortWrites_ && bytes.size() > 1) bytes = bytes.substr(0, bytes.size() / 2);
    return in_->Write(offset, bytes);
  }
  stor::Result<size_t> Read(int64_t offset, char* out, size_t n) const override {
    if (stor::Status s = steps_.step("read", path_)) return {0, s};
    return in_->Read(offset, out, n);
  }
  stor::Status Sync() override {
    if (stor::Status s = steps_.step("sync", path_)) return s;
    return in_->Sync();
  }

 private:
  std::unique_ptr<stor::File> in_;
  Steps& steps_;
  std::string path_;
  const bool& shortWrites_;
};

class FaultEnv final : public stor::EnvWrapper {
 public:
  explicit FaultEnv(Steps& steps) : EnvWrapper(stor::Env::Default()), steps_(steps) {}

  bool shortWrites = false;  // every write of more than a byte writes half of it

  using Mapped = stor::Result<std::shared_ptr<pelkit::mmap::Mmap>>;
  Mapped NewMapped(const std::string& p, int64_t size) override {
    if (stor::Status s = steps_.step("newMapped", p)) return {nullptr, s};
    return target()->NewMapped(p, size);
  }
  Mapped OpenMapped(const std::string& p, int64_t cursor) override {
    if (stor::Status s = steps_.step("openMapped", p)) return {nullptr, s};
    return target()->OpenMapped(p, cursor);
  }
  stor::Status SyncMapped(pelkit::mmap::Mmap& mm, int64_t from, int64_t n) override {
    if (stor::Status s = steps_.step("syncMapped", "")) return s;
    return target()->SyncMapped(mm, from, n);
  }
  stor::Result<std::unique_ptr<stor::File>> NewFile(const std::string& p) override {
    if (stor::Status s = steps_.step("newFile", p)) return {nullptr, s};
    return wrap(target()->NewFile(p), p);
  }
  stor::Result<std::unique_ptr<stor::File>> OpenFile(const std::string& p) override {
    if (stor::Status s = steps_.step("openFile", p)) return {nullptr, s};
    return wrap(target()->OpenFile(p), p);
  }
  stor::Status Rename(const std::string& from, const std::string& to) override {
    if (stor::Status s = steps_.step("rename", from)) return s;
    return target()->Rename(from, to);
  }
  stor::Status Remove(const std::string& p) override {
    if (stor::Status s = steps_.step("remove", p)) return s;
    return target()->Remove(p);
  }
  stor::Status SyncDir(const std::string& d) override {
    if (stor::Status s = steps_.step("syncDir", d)) return s;
    return target()->SyncDir(d);
  }
  stor::Result<int64_t> FileSize(const std::string& p) override {
    if (stor::Status s = steps_.step("fileSize", p)) return {0, s};
    return target()->FileSize(p);
  }
  stor::Status Truncate(const std::string& p, int64_t length) override {
    if (stor::Status s = steps_.step("truncate", p)) return s;
    return target()->Truncate(p, length);
  }

 private:
  stor::Result<std::unique_ptr<stor::File>> wrap(stor::Result<std::unique_ptr<stor::File>> f, const std::string& p) {
    if (f.status) return f;
    return {std::make_unique<StepFile>(std::move(f.value), steps_, p, shortWrites), {}};
  }
  Steps& steps_;
};

// A metadata store whose reads and writes are steps.
class StepDB final : public ForwardingDB {
 public:
  StepDB(DBPtr inner, Steps& steps) : ForwardingDB(std::move(inner)), steps_(steps) {}

  Status Batch(const PutSet& p, const DelList& d) override {
    if (Status s = steps_.step("batch", "")) return s;
    return in_->Batch(p, d);
  }
  Status BatchPut(const PutSet& p) override {
    if (Status s = steps_.step("batchPut", "")) return s;
    return in_->BatchPut(p);
  }
  Status SyncBatch(const PutSet& p, const DelList& d) override {
    if (Status s = steps_.step("syncBatch", "")) return s;
    return in_->SyncBatch(p, d);
  }
  Status Put(std::string_view k, std::string_view v) override {
    if (Status s = steps_.step("put", k)) return s;
    return in_->Put(k, v);
  }
  Result<std::string> Get(std::string_view k) override {
    if (Status s = steps_.step("get", k)) return {{}, s};
    return in_->Get(k);
  }

 private:
  Steps& steps_;
};

}  // namespace stortest
