// The shared log-file sink: opening, writing, rolling, retrying, idle timer.
#include "quillo/logger/file_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "quillo/logger/backup.h"
#include "quillo/logger/caller.h"
#include "quillo/logger/layout.h"
#include "quillo/logger/testing.h"

namespace logger {
namespace fs = std::filesystem;

namespace {

// Test override of the idle timer's delay in milliseconds; 0 means waiting until the next whole
// hour.
std::atomic<int64_t> idle_delay_ms{0};

// Guards the registry map. The map is allocated once and never freed, so it stays reachable while
// statics are destroyed.
std::mutex registry_mu;
std::map<std::string, std::weak_ptr<FileSink>>& Registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<FileSink>>();
  return *r;
}

thrift::Error Errno(const std::string& what, int e) {
  return thrift::Error(what + ": " + std::generic_category().message(e));
}

// The key is the absolute, normalized path, so "logs/./a.log" and "logs/a.log" share one sink. If
// absolute fails, the joined path is normalized as it is.
std::string KeyOf(const FileSettings& s) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(s.dir) / s.name, ec);
  if (ec) p = fs::path(s.dir) / s.name;
  return p.lexically_normal().string();
}

// Creates the directory with its parents (mode 0777 less the umask). Only a
// refused permission is an error here; other failures show at the opening.
thrift::Error MkdirAll(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir, ec);
  // Other failures fall through, so the open call reports its own reason.
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return thrift::Error("mkdir " + dir + ": " + ec.message());
  }
  return {};
}

std::chrono::steady_clock::duration IdleDelay() {
  // A nonzero test delay wins; otherwise the wait runs to one second past the next whole hour.
  if (int64_t ms = idle_delay_ms.load()) return std::chrono::milliseconds(ms);
  return std::chrono::seconds(internal::TimeUntilNextWholeHour(internal::NowUnix()));
}

}  // namespace

namespace internal {

void SetIdleDelayForTest(std::chrono::milliseconds delay) { idle_delay_ms.store(delay.count()); }

// Loops over partial writes and retries EINTR; the rest of the line is dropped at any other
// failure or a zero-byte write.
void ConsoleWrite(std::string_view line) noexcept {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard output's failures are ignored
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// FORMAT_NULL writes the text bare with a newline; any other flags lay it out as an ERROR line
// attributed to this function.
void ReportError(FORMAT flags, std::string_view text) {
  std::string line;
  if (flags == FORMAT_NULL) {
    line.append(text);
    line += '\n';
  } else {
    callStack frames;
    frames.PushWithFunc(__FILE__, __LINE__, "ReportError");
    FormatMsg(line, flags, {}, ERROR, text, frames.stack, nullptr, Now());
  }
  ConsoleWrite(line);
}

}  // namespace internal

// Compression and pruning tasks of one sink; shared with the tasks so that
// they never outlive what they use.
struct FileSink::Background {
  // mu guards running, and cv is notified at every decrement so WaitBackground can wait for zero.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

// The path is the registry key; the settings come later through Configure.
FileSink::FileSink(std::string path) : path_(std::move(path)), background_(std::make_shared<Background>()) {}

// The timer thread is stopped and joined first so it cannot start a roll. Pending compression and
// pruning are then awaited, and only then is the file closed under the exclusive lock.
FileSink::~FileSink() {
  {
    std::lock_guard<std::mutex> lk(timer_mu_);
    timer_exit_ = true;
  }
  timer_cv_.notify_all();
  if (timer_thread_.joinable()) timer_thread_.join();
  WaitBackground();
  std::unique_lock<std::shared_mutex> lk(mu_);
  (void)CloseLocked();  // writes what is queued before closing
}

// Expired entries are purged on each call, then the live sink for this path is returned or a new
// one made. Configure runs outside the registry lock, so callers for one path reconfigure the same
// sink in turn.
std::shared_ptr<FileSink> FileSink::Acquire(const FileSettings& settings, FORMAT report_flags,
                                            std::chrono::milliseconds retry, thrift::Error* open_err) {
  const std::string key = KeyOf(settings);
  std::shared_ptr<FileSink> sink;
  {
    std::lock_guard<std::mutex> lk(registry_mu);
    auto& reg = Registry();
    for (auto it = reg.begin(); it != reg.end();) {
      it = it->second.expired() ? reg.erase(it) : std::next(it);
    }
    // operator[] inserts an empty weak_ptr when the key is absent, and lock() on it gives null.
    sink = reg[key].lock();
    if (!sink) {
      sink = std::make_shared<FileSink>(key);
      reg[key] = sink;
    }
  }
  // The sink is returned even when opening fails, so later writes can retry; the error reaches the
  // caller only through open_err.
  thrift::Error err = sink->Configure(settings, report_flags, retry);
  if (open_err) *open_err = err;
  return sink;
}

thrift::Error FileSink::Configure(const FileSettings& settings, FORMAT report_flags,
                                  std::chrono::milliseconds retry) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  // The limit in bytes is max_size times unit. These atomics mirror the settings so MustBackUp can
  // read them without mu_.
  settings_ = settings;
  limit_.store(settings.max_size * settings.unit);
  cutmode_.store(settings.cutmode);
  mode_.store(settings.mode);
  report_flags_.store(report_flags);
  {
    std::lock_guard<std::mutex> rl(retry_mu_);
    retry_interval_ = retry;
  }
  (void)CloseLocked();
  // The close just before makes a reconfigured sink reopen at its path, and the reopen resets
  // sizes and last write time from the file's stat.
  return OpenLocked(FORMAT_DEFAULT);
}

// Every caller holds mu_ exclusively.
thrift::Error FileSink::OpenLocked(FORMAT report_flags) {
  (void)report_flags;  // a failed opening is always reported in the default layout
  thrift::Error err;
  if (settings_.dir.empty() || settings_.name.empty()) {
    err = thrift::Error("log filePath is null or error");
  } else {
    err = MkdirAll(settings_.dir);
  }
  int fd = -1;
  if (!err) {
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) err = Errno("open " + path_, errno);
  }
  if (!err) {
    // If the wrapper cannot be made, the raw descriptor is closed here, because nothing else holds
    // it.
    auto f = pelkit::fastio::New(fd);
    if (f.err) {
      ::close(fd);
      err = f.err;
    } else {
      file_ = std::move(f.value);
      open_.store(true, std::memory_order_release);
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        err = Errno("stat " + path_, errno);  // the file stays open
      } else {
        file_size_.store(st.st_size);
        file_size2_.store(st.st_size);
        last_print_.store(static_cast<int64_t>(st.st_mtime));
      }
    }
  }
  // open_err_, failed_, next_retry_ and last_reported_ are all shared with Ready and OpenError
  // under retry_mu_.
  std::lock_guard<std::mutex> rl(retry_mu_);
  open_err_ = err;
  // failed_ is set only when no file is open, so an fstat failure alone does not send writers into
  // retries.
  failed_.store(static_cast<bool>(err) && !file_, std::memory_order_release);
  if (!err) {
    last_reported_.clear();
    return {};
  }
  next_retry_ = std::chrono::steady_clock::now() + retry_interval_;
  // A repeated identical failure is reported once; a success clears last_reported_, so the next
  // failure is reported again.
  if (err.Text() != last_reported_) {  // the same failure again is not repeated
    last_reported_ = err.Text();
    internal::ReportError(FORMAT_DEFAULT, err.Text());
  }
  return err;
}

thrift::Error FileSink::CloseLocked() {
  if (!file_) return {};
  open_.store(false, std::memory_order_release);
  thrift::Error err = file_->Close();
  file_.reset();
  return err;
}

// The fast path is one atomic load. After a failure, one caller per retry interval goes on to
// reopen, and the others get false at once.
bool FileSink::Ready(FORMAT report_flags) {
  // A file closed for a moment by a roll or a set-up is not a failure: the
  // write waits for the lock and finds the file open again.
  if (!failed_.load(std::memory_order_acquire)) return true;
  {
    std::lock_guard<std::mutex> rl(retry_mu_);
    auto now = std::chrono::steady_clock::now();
    if (now < next_retry_) return false;
    next_retry_ = now + retry_interval_;  // one task tries; the others go on
  }
  std::unique_lock<std::shared_mutex> lk(mu_);
  // Another thread may have reopened the file between the check above and taking the lock.
  if (file_) return true;
  return !OpenLocked(report_flags);
}

thrift::Error FileSink::OpenError() const {
  std::lock_guard<std::mutex> rl(retry_mu_);
  return open_err_;
}

bool FileSink::MustBackUp(int64_t size) {
  // file_size_ counts bytes really written. The size argument lets a writer count the line it is
  // about to add.
  if (file_size_.load() == 0) return false;  // an empty file never rolls
  const uint8_t cut = cutmode_.load();
  if (cut & TIMEMODE) {
    int64_t last = last_print_.load();
    // Time mode rolls once the last write falls outside the current period; last is 0 only before
    // any stat or write has set it.
    if (last > 0 && !internal::IsCurrentTime(static_cast<MODE_TIME>(mode_.load()), last)) return true;
  }
  if (cut & SIZEMODE) {
    const int64_t limit = limit_.load();
    if (limit <= 0) return false;
    // file_size2_ adds up lines about to be written, so concurrent writers see each other's lines.
    // For example, with limit 100, file_size2_ at 90 and a 15-byte line, 105 ≥ 100 and the roll
    // comes before the write.
    if (size > 0 && file_size2_.fetch_add(size) + size >= limit) return true;
    if (file_size_.load() >= limit) return true;
  }
  return false;
}

FileSink::RollResult FileSink::BackUp(FORMAT report_flags) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  RollResult res;
  // Only what is really in the file counts, so a roll another task has just
  // made is not repeated.
  if (!file_ || !MustBackUp(0)) return res;
  if (thrift::Error err = CloseLocked()) {
    internal::ReportError(report_flags, err.Text());
    res.close_or_rename = err;  // the roll is abandoned; the file is opened again below
  } else {
    // Up to 16 renames, 1 ms apart, with each failure reported. If all fail, the file reopens at
    // the same path with its old contents.
    for (int attempt = 0; attempt < 16; ++attempt) {
      auto r = RenameLocked();
      if (!r.err) {
        res.backup = r.value;
        res.close_or_rename = {};
        break;
      }
      res.close_or_rename = r.err;
      internal::ReportError(report_flags, r.err.Text());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Reopening also resets the size counters from the new file's stat.
  res.reopen = OpenLocked(report_flags);
  return res;
}

thrift::Result<std::string> FileSink::RenameLocked() {
  const FileSettings& s = settings_;
  // Time modes name the backup by the last write time; size mode names it by count.
  thrift::Result<std::string> name =
      (s.cutmode & TIMEMODE)
          ? internal::GetBackupDayliFileName(s.dir, s.name, s.mode, last_print_.load(), s.gzip)
          : internal::GetBackupRollFileName(s.dir, s.name, s.gzip);
  if (name.err) return name;
  const std::string from = s.dir + "/" + s.name;
  const std::string to = s.dir + "/" + name.value;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return {{}, Errno("rename " + from + " " + to, errno)};
  }
  // Compression and pruning run on a detached thread that holds `bg` and a copy of the settings,
  // not the sink. running counts the thread so the destructor can wait for it.
  if (s.gzip || s.max_backup > 0) {
    std::shared_ptr<Background> bg = background_;
    {
      std::lock_guard<std::mutex> bl(bg->mu);
      ++bg->running;
    }
    std::thread([bg, s, to, backup = name.value] {
      try {
        // Compression runs before pruning, so pruning sees the .gz name; a failed gzip leaves the
        // plain backup.
        if (s.gzip) (void)internal::Lgzip(to + ".gz", backup, to);
        if (s.max_backup > 0) internal::MaxBackup(s.dir, s.name, s.max_backup);
      } catch (...) {
        // a failure here ends the task; backups are left as they are
      }
      std::lock_guard<std::mutex> bl(bg->mu);
      --bg->running;
      bg->cv.notify_all();
    }).detach();
  }
  return name;
}

thrift::Error FileSink::WriteLine(std::string_view line, FORMAT report_flags) {
  // The roll happens before the shared lock is taken, because BackUp needs mu_ exclusively; its
  // result is ignored here.
  if (MustBackUp(static_cast<int64_t>(line.size()))) (void)BackUp(report_flags);
  std::shared_lock<std::shared_mutex> lk(mu_);
  if (!file_) return thrift::Error("no log file found");
  auto r = file_->Write(line);
  // Bytes written are counted even on error, so the size includes a partial write.
  file_size_.fetch_add(static_cast<int64_t>(r.value));
  if (r.err) return r.err;
  AfterWrite();
  return {};
}

thrift::Result<size_t> FileSink::WriteRaw(std::string_view bytes, FORMAT report_flags) {
  if (!Ready(report_flags)) return {0, thrift::Error("no log file found")};
  if (MustBackUp(static_cast<int64_t>(bytes.size()))) {
    RollResult roll = BackUp(report_flags);
    // Only a failed reopen stops the write; the close or rename error is returned in preference
    // when there is one.
    if (roll.reopen) return {0, roll.close_or_rename ? roll.close_or_rename : roll.reopen};
  }
  std::shared_lock<std::shared_mutex> lk(mu_);
  if (!file_) return {0, thrift::Error("no log file found")};
  auto r = file_->Write(bytes);
  file_size_.fetch_add(static_cast<int64_t>(r.value));
  if (!r.err) AfterWrite();
  return r;
}

void FileSink::AfterWrite() {
  if (!(cutmode_.load() & TIMEMODE)) return;
  const int64_t now = internal::NowUnix();
  last_print_.store(now);
  const int64_t prev = prev_print_.load();
  // A write more than 2 seconds after the previous one arms the idle timer, and any write while it
  // is armed stops it.
  if (prev > 0 && now - prev > 2 && !timer_set_.load()) {
    ArmTimer();
  } else if (timer_set_.load()) {
    StopTimer();
  }
  prev_print_.store(now);
}

void FileSink::ArmTimer() {
  std::lock_guard<std::mutex> lk(timer_mu_);
  // After the destructor sets timer_exit_, no new arming happens.
  if (timer_set_.load() || timer_exit_) return;
  timer_deadline_ = std::chrono::steady_clock::now() + IdleDelay();
  timer_set_.store(true);
  // The thread starts at the first arming and runs until the destructor joins it.
  if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { TimerLoop(); });
  timer_cv_.notify_all();
}

void FileSink::StopTimer() {
  std::lock_guard<std::mutex> lk(timer_mu_);
  timer_set_.store(false);
  timer_cv_.notify_all();
}

void FileSink::TimerLoop() {
  std::unique_lock<std::mutex> lk(timer_mu_);
  while (!timer_exit_) {
    if (!timer_set_.load()) {
      // Waits while unarmed; a spurious wakeup just goes round the loop again.
      timer_cv_.wait(lk);
      continue;
    }
    if (std::chrono::steady_clock::now() < timer_deadline_) {
      timer_cv_.wait_until(lk, timer_deadline_);
      continue;
    }
    // The lock is released for ZeroCheck so writers can arm or stop the timer meanwhile; BackUp
    // takes mu_, not timer_mu_.
    lk.unlock();
    try {
      ZeroCheck();
    } catch (...) {
      // the next hour tries again
    }
    lk.lock();
    // Armed again for the next whole hour while no write has stopped it.
    if (timer_set_.load()) timer_deadline_ = std::chrono::steady_clock::now() + IdleDelay();
  }
}

// Rolls a time-mode file whose period ended with no write since, so the backup appears without
// waiting for the next line.
void FileSink::ZeroCheck() {
  if (MustBackUp(0)) (void)BackUp(report_flags_.load());
}

// Takes and drops the exclusive lock, so it returns only once no write holding the shared lock is
// in progress.
void FileSink::Flush() { std::unique_lock<std::shared_mutex> lk(mu_); }

void FileSink::WaitBackground() {
  std::unique_lock<std::mutex> lk(background_->mu);
  background_->cv.wait(lk, [&] { return background_->running == 0; });
}

void FlushAllSinks() {
  // Sinks are gathered under registry_mu and flushed after it is released, so a flush that waits
  // on a write does not hold up Acquire.
  std::vector<std::shared_ptr<FileSink>> sinks;
  {
    std::lock_guard<std::mutex> lk(registry_mu);
    for (auto& [key, weak] : Registry()) {
      if (auto s = weak.lock()) sinks.push_back(std::move(s));
    }
  }
  for (auto& s : sinks) s->Flush();
}

}  // namespace logger
