// The data files that receive appends: the current one, the one prepared to
// follow it, and every file that was current in this run (their handlers live
// as long as the set, so that the current one is read without a reference
// count). A worker prepares the next file once the current one passes 90 % of
// its size and faults in the pages of the current file ahead of the appends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stor/datafile.h"
#include "stor/status.h"

namespace stor {

// Ends a record's count in its file's `appending` when it goes.
struct AppendingCount {
  fileHandler* file = nullptr;
  AppendingCount() = default;
  explicit AppendingCount(fileHandler* f) : file(f) {}
  ~AppendingCount() {
    if (file) file->appending.fetch_sub(1, std::memory_order_acq_rel);
  }
  AppendingCount(const AppendingCount&) = delete;
  AppendingCount& operator=(const AppendingCount&) = delete;
};

class FileSet {
 public:
  // `record` makes a file current in the metadata store (its used length, its
  // node record and the current file's name, in one write).
  using Recorder = std::function<Status(const fileHandler&)>;
  FileSet(DataFiles& files, int64_t fileSize, bool sync, Recorder record);
  // Stops the worker.
  ~FileSet();
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // At start: reopens data file `name` with its cursor at `used` when there is
  // one (a name, a used length below the file size, a file that maps), else
  // makes and records a new current file. Then starts the worker.
  Status open(const std::string& name, std::optional<int64_t> used);
  // Stops the worker; the files stay as they are.
  void stop();

  // A record's place in the current file: the record is counted in its file's
  // `appending` until the caller ends that count, after its metadata is written.
  // With sync on, `copying` holds the file's fence until the caller has copied
  // the record in (and must be let go before the record's commit).
  struct Place {
    fileHandler* file = nullptr;
    int64_t start = 0;
    std::span<char> bytes;
    std::shared_lock<pelkit::lock::RWMutex> copying;
  };
  // Admits `total` bytes into the current file while they keep its used length
  // below its size, switching once to the next file when it is full: kNoDataFile
  // when no next file could be made or recorded, kNoRoom when it is full too.
  Result<Place> place(int64_t total);
  // Replaces the current file named `name` by the prepared or a new one;
  // nothing when another task switched already. A file that cannot be recorded
  // stays prepared and the old file current.
  Status next(std::string_view name);

  fileHandler* current() const { return current_.load(std::memory_order_acquire); }
  std::shared_ptr<fileHandler> prepared();
  // Waits until no preparation is asked for or under way (tests).
  void waitPreparing();

  // Before file `id` is compacted: kBusy for the current and the prepared file;
  // a retired file of this run is sealed against late appends and kBusy while
  // one is still under way.
  Status seal(int64_t id);
  // The ids of the files that receive appends: the current and the prepared one.
  std::set<int64_t> appendTargets();

 private:
  void setCurrent(std::shared_ptr<fileHandler> h);
  void work(std::stop_token st);
  void prefault(fileHandler* h, int64_t from);

  DataFiles& files_;
  const int64_t fileSize_;
  const bool sync_;
  Recorder record_;

  std::mutex mu_;  // guards everything below; switches are serialised by it
  std::atomic<fileHandler*> current_{nullptr};
  std::vector<std::shared_ptr<fileHandler>> handlers_;
  std::shared_ptr<fileHandler> prepared_;
  bool prepareWanted_ = false;
  bool preparing_ = false;
  fileHandler* prefaultFile_ = nullptr;  // pages to fault in ahead of the appends
  int64_t prefaultFrom_ = 0;
  std::condition_variable_any cv_;  // woken by stop requests too
  std::jthread worker_;
};

}  // namespace stor
