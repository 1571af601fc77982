// The log file behind one path: opens it for appending, writes finished lines
// through the write combiner, rolls it by size or time and retries a failed
// opening. Loggers that name the same path share one sink. Internal to the
// logger package.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pelkit/fastio/fastio.h"
#include "quillo/logger/logger.h"
#include "tavrin/thrift/error.h"

namespace logger {

// What a logger's set-up asks of its file.
struct FileSettings {
  std::string dir;
  std::string name;
  int64_t max_size = 0;  // in units
  UNIT unit = 1;
  CUTMODE cutmode = TIMEMODE;
  MODE_TIME mode = MODE_DAY;
  int max_backup = 0;  // 0 keeps every backup
  bool gzip = false;
};

class FileSink {
 public:
  // The sink of settings.dir/settings.name, shared with every logger of that
  // path, given these settings and opened again. *open_err is the opening's
  // error; the sink is returned either way and retries the file later.
  static std::shared_ptr<FileSink> Acquire(const FileSettings& settings, FORMAT report_flags,
                                           std::chrono::milliseconds retry, thrift::Error* open_err);
  explicit FileSink(std::string path);
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // True when a file is open; when none is and a retry is due, tries to open it.
  bool Ready(FORMAT report_flags);
  bool IsOpen() const noexcept { return open_.load(std::memory_order_acquire); }
  // One finished line, after the roll check.
  thrift::Error WriteLine(std::string_view line, FORMAT report_flags);
  // Raw bytes, after the roll check; "no log file found" when none is open.
  thrift::Result<size_t> WriteRaw(std::string_view bytes, FORMAT report_flags);
  // Returns when every line written so far is in the file.
  void Flush();
  // Waits until the compression and pruning started so far have ended.
  void WaitBackground();
  // The error of the last failed opening; success once open.
  thrift::Error OpenError() const;

  // The roll check: whether a line of `size` bytes (0: only what is in the
  // file) finds the file due for a roll.
  bool MustBackUp(int64_t size);
  // One roll under the exclusive lock: the backup name, the close-or-rename
  // error and the re-opening error.
  struct RollResult {
    std::string backup;
    thrift::Error close_or_rename;
    thrift::Error reopen;
  };
  RollResult BackUp(FORMAT report_flags);
  // The idle timer's check: rolls when due.
  void ZeroCheck();

 private:
  thrift::Error Configure(const FileSettings& settings, FORMAT report_flags,
                          std::chrono::milliseconds retry);
  thrift::Error OpenLocked(FORMAT report_flags);
  thrift::Error CloseLocked();
  thrift::Result<std::string> RenameLocked();
  void AfterWrite();
  void ArmTimer();
  void StopTimer();
  void TimerLoop();

  const std::string path_;
  mutable std::shared_mutex mu_;  // writes shared; set-up and rolls exclusive
  FileSettings settings_;         // changed under mu_ held exclusively
  std::unique_ptr<pelkit::fastio::File> file_;
  std::atomic<bool> open_{false};
  std::atomic<bool> failed_{true};  // no file, and the last opening failed (or none was made)

  // Read by the roll check outside the lock.
  std::atomic<int64_t> limit_{0};
  std::atomic<uint8_t> cutmode_{TIMEMODE};
  std::atomic<uint8_t> mode_{MODE_DAY};
  std::atomic<int64_t> file_size_{0};   // bytes in the file
  std::atomic<int64_t> file_size2_{0};  // bytes in the file plus lines offered since
  std::atomic<int64_t> last_print_{0};  // Unix seconds of the last write (time mode)
  std::atomic<int64_t> prev_print_{0};
  std::atomic<FORMAT> report_flags_{FORMAT_DEFAULT};

  mutable std::mutex retry_mu_;
  thrift::Error open_err_;
  std::string last_reported_;
  std::chrono::steady_clock::time_point next_retry_{};
  std::chrono::milliseconds retry_interval_{1000};

  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  std::atomic<bool> timer_set_{false};
  bool timer_exit_ = false;
  std::chrono::steady_clock::time_point timer_deadline_{};
  std::thread timer_thread_;

  struct Background;
  std::shared_ptr<Background> background_;
};

// Flush of every sink of the process.
void FlushAllSinks();

namespace internal {
// Writes a line to standard output in one write.
void ConsoleWrite(std::string_view line) noexcept;
// One ERROR line about the log file on standard output, in the given layout.
void ReportError(FORMAT flags, std::string_view text);
}  // namespace internal

}  // namespace logger
