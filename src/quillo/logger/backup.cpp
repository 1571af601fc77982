// Backup names, gzip compression of backups and pruning of old backups.
#include "quillo/logger/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <re2/re2.h>

#include "quillo/logger/testing.h"

namespace logger::internal {
namespace fs = std::filesystem;
namespace {

// Clock installed by SetClockForTest; null means the system clock. It is atomic because tests may
// swap it while logging threads read it.
std::atomic<int64_t (*)()> clock_hook{nullptr};

// Builds "<what>: <system message>". The code e is passed in so a caller can save errno before a
// close that may change it.
thrift::Error Errno(const std::string& what, int e) {
  return thrift::Error(what + ": " + std::generic_category().message(e));
}

// Uses lstat, so a dangling symbolic link also counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A pattern built from file names as they are ('.' matches any character);
// a name that makes it invalid matches nothing.
std::unique_ptr<RE2> Pattern(const std::string& expr) {
  // RE2 is told not to log errors. An invalid pattern comes back null, and callers then match
  // nothing.
  RE2::Options opt;
  opt.set_log_errors(false);
  auto re = std::make_unique<RE2>(expr, opt);
  if (!re->ok()) return nullptr;
  return re;
}

// Moves N on while <dir>/<stem>_<N><ext> is taken, compressed or not: a
// backup still waiting for its compression must not be renamed over.
std::string Probe(const std::string& dir, const std::string& stem, const std::string& ext, int64_t n) {
  // No upper bound: it stops at the first number free in both plain and .gz form. For example,
  // starting at 3 with app_3.log and app_4.log.gz present returns app_5.log.
  for (;; ++n) {
    std::string candidate = stem + "_" + std::to_string(n) + ext;
    std::string path = dir + "/" + candidate;
    if (!Exists(path) && !Exists(path + ".gz")) return candidate;
  }
}

// localtime_r fills a caller-owned tm, so concurrent calls do not share a result; the process time
// zone applies.
struct tm Local(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  ::localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

void SetClockForTest(int64_t (*now)()) { clock_hook.store(now); }

int64_t NowUnix() {
  if (auto hook = clock_hook.load()) return hook();
  return static_cast<int64_t>(::time(nullptr));
}

// Splits at the last dot: "a.b.log" gives stem "a.b" and ext ".log", while ".bashrc" has its dot
// at 0 and stays all stem.
NameParts SplitName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

thrift::Result<std::string> GetBackupRollFileName(const std::string& dir, const std::string& name,
                                                  bool gzip) {
  NameParts parts = SplitName(name);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {{}, thrift::Error("open " + dir + ": " + ec.message())};
  // Stem and extension go in unescaped, so the '.' of ".log" matches any character. With gzip,
  // only compressed backups are counted.
  auto re = Pattern("^" + parts.stem + "_[\\d]{1,}" + parts.ext + (gzip ? "\\.gz$" : "$"));
  int64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A null pattern counts nothing, so numbering then starts at 1.
    if (re && RE2::PartialMatch(it->path().filename().string(), *re)) ++count;
  }
  if (ec) return {{}, thrift::Error("read " + dir + ": " + ec.message())};
  // Count then probe: with app_2.log, app_3.log and app_4.log present, the count is 3, the first
  // candidate _4 is taken, and app_5.log is returned.
  return {Probe(dir, parts.stem, parts.ext, count + 1), {}};
}

thrift::Result<std::string> GetBackupDayliFileName(const std::string& dir, const std::string& name,
                                                   MODE_TIME mode, int64_t last_print, bool gzip) {
  (void)gzip;  // both forms are probed either way
  NameParts parts = SplitName(name);
  // The time part comes from the last write, not from now, so the backup is named for the period
  // its lines belong to.
  std::string stem = parts.stem + "_" + BackupStr4Time(mode, last_print);
  std::string candidate = stem + parts.ext;
  std::string path = dir + "/" + candidate;
  // The plain dated name is tried first; numbering from _1 starts only when it clashes.
  if (!Exists(path) && !Exists(path + ".gz")) return {candidate, {}};
  return {Probe(dir, stem, parts.ext, 1), {}};
}

std::string BackupStr4Time(MODE_TIME mode, int64_t t) {
  struct tm tm = Local(t);
  char buf[32];
  // Any mode other than hour or month, day included, uses the daily form.
  const char* f = mode == MODE_HOUR ? "%Y%m%d%H" : mode == MODE_MONTH ? "%Y%m" : "%Y%m%d";
  // strftime returns 0 when the text does not fit, which gives an empty string here.
  size_t n = ::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

bool IsCurrentTime(MODE_TIME mode, int64_t t) {
  // Truncates now to the start of its hour, day or month and compares t with that start; a t later
  // than now also counts as current.
  struct tm now = Local(NowUnix());
  now.tm_sec = 0;
  now.tm_min = 0;
  switch (mode) {
    case MODE_HOUR: break;
    case MODE_DAY: now.tm_hour = 0; break;
    case MODE_MONTH:
      now.tm_hour = 0;
      now.tm_mday = 1;
      break;
    // Unknown modes never count as current, so MustBackUp rolls a time-mode sink with such a mode
    // whenever it has a last write time.
    default: return false;
  }
  // -1 lets mktime work out daylight saving for the truncated time instead of keeping the current
  // flag.
  now.tm_isdst = -1;
  return t >= static_cast<int64_t>(::mktime(&now));
}

int64_t TimeUntilNextWholeHour(int64_t now) {
  struct tm next = Local(now);
  // mktime normalizes an hour of 24 into the next day. The extra second puts the wake-up just past
  // the boundary: at 10:59:30 the wait is 31 seconds.
  next.tm_hour += 1;
  next.tm_min = 0;
  next.tm_sec = 1;
  next.tm_isdst = -1;
  int64_t wait = static_cast<int64_t>(::mktime(&next)) - now;
  // At least 1, so a timer never waits for zero or a negative time.
  return wait < 1 ? 1 : wait;
}

thrift::Error Lgzip(const std::string& target, const std::string& inner_name, const std::string& source) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open " + source, errno);
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Errno("open " + target, e);
  }
  z_stream zs{};
  gz_header header{};
  // A NUL-terminated copy, because gz_header.name is a C string and must stay valid until deflate
  // has written the header.
  std::vector<char> name(inner_name.begin(), inner_name.end());
  name.push_back('\0');
  header.name = reinterpret_cast<Bytef*>(name.data());
  header.os = 3;  // Unix
  thrift::Error err;
  // Window bits 15 + 16 give a gzip wrapper instead of a zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::close(in);
    ::close(out);
    return thrift::Error("gzip: cannot start the compressor");
  }
  deflateSetHeader(&zs, &header);
  std::vector<unsigned char> ibuf(1 << 16), obuf(1 << 16);
  bool eof = false;
  while (!err && !eof) {
    ssize_t n = ::read(in, ibuf.data(), ibuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Errno("read " + source, errno);
      break;
    }
    // A zero-byte read is the end: that pass feeds no input and asks deflate to finish.
    eof = n == 0;
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(n);
    // deflate is called again while it fills the whole output buffer. Spare room left over means
    // it has taken all the input, or, with Z_FINISH, written the trailer.
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      int rc = deflate(&zs, eof ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) {
        err = thrift::Error("gzip: compressor failed");
        break;
      }
      size_t have = obuf.size() - zs.avail_out;
      for (size_t done = 0; done < have;) {
        ssize_t w = ::write(out, obuf.data() + done, have - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          err = Errno("write " + target, errno);
          break;
        }
        done += static_cast<size_t>(w);
      }
    } while (!err && zs.avail_out == 0);
  }
  deflateEnd(&zs);
  ::close(in);
  // A close failure is kept only if nothing failed earlier, so the first error is the one
  // returned.
  if (::close(out) != 0 && !err) err = Errno("close " + target, errno);
  // On failure the partial target is unlinked and the source is left alone; the source is removed
  // only after everything succeeded.
  if (err) {
    ::unlink(target.c_str());
    return err;
  }
  // If removing the source fails, both the source and the complete .gz remain.
  if (::unlink(source.c_str()) != 0) return Errno("remove " + source, errno);
  return {};
}

void MaxBackup(const std::string& dir, const std::string& name, int kept) {
  NameParts parts = SplitName(name);
  std::error_code ec;
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
    bool is_dir;
  };
  std::vector<Entry> entries;
  // Every directory entry is listed, not only backups, so the count check below is only a quick
  // early exit.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    auto mtime = it->last_write_time(e2);
    if (e2) return;  // a failure while reading entries ends the pruning
    entries.push_back({it->path(), mtime, it->is_directory(e2)});
  }
  // Nothing is pruned when the directory holds no more than `kept` entries of any kind. A listing
  // error also skips pruning.
  if (ec || entries.size() <= static_cast<size_t>(kept)) return;
  // Oldest first; stable, so entries with equal times keep their listing order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  // Matches numbered and dated names (one or more _digits groups), with or without .gz, such as
  // app_3.log or app_<T>_2.log.gz for app.log.
  auto re = Pattern("^" + parts.stem + "(_\\d+){0,}" + "_\\d+" + parts.ext + "(\\.gz){0,}$");
  if (!re) return;
  std::vector<fs::path> backups;
  for (auto& e : entries) {
    if (!e.is_dir && RE2::PartialMatch(e.path.filename().string(), *re)) backups.push_back(e.path);
  }
  if (backups.size() <= static_cast<size_t>(kept)) return;
  // Removes the oldest surplus: with 7 backups and kept 5, the two oldest go. Removal errors are
  // ignored.
  for (size_t i = 0; i < backups.size() - static_cast<size_t>(kept); ++i) fs::remove(backups[i], ec);
}

}  // namespace logger::internal
