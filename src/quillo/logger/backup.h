// Backups of rolled log files: their names, gzip compression and pruning, and
// the clock of time rolling. Internal to the logger package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quillo/logger/logger.h"
#include "tavrin/thrift/error.h"

namespace logger::internal {

// Unix seconds now (replaceable in tests, see testing.h).
int64_t NowUnix();

// The file name before its last '.' and the rest from that '.'; a name
// without '.', or whose only '.' is its first character, is all stem.
struct NameParts {
  std::string stem;
  std::string ext;
};
NameParts SplitName(std::string_view name);

// The size-mode backup name: <stem>_<N><ext>, N one more than the count of
// backups present (names matching ^<stem>_\d+<ext>$, ".gz" after it with
// gzip), moved on past names already taken.
thrift::Result<std::string> GetBackupRollFileName(const std::string& dir, const std::string& name,
                                                  bool gzip);
// The time-mode backup name: <stem>_<T><ext> for the time of the last write,
// or <stem>_<T>_<N><ext> with N from 1 when that is taken.
thrift::Result<std::string> GetBackupDayliFileName(const std::string& dir, const std::string& name,
                                                   MODE_TIME mode, int64_t last_print, bool gzip);
// YYYYMMDDHH (hour), YYYYMM (month) or YYYYMMDD, local time.
std::string BackupStr4Time(MODE_TIME mode, int64_t t);
// Whether t lies within the current hour, day or month (local time).
bool IsCurrentTime(MODE_TIME mode, int64_t t);
// Seconds from `now` to one second past the next whole hour, at least 1.
int64_t TimeUntilNextWholeHour(int64_t now);

// Writes `source` gzip-compressed to `target` with `inner_name` in the gzip
// header, then removes `source`; on any failure `source` stays.
thrift::Error Lgzip(const std::string& target, const std::string& inner_name, const std::string& source);

// Deletes the oldest backups of `name` in `dir` (numbered, dated, compressed)
// beyond `kept`, oldest by modification time first. Other files stay.
void MaxBackup(const std::string& dir, const std::string& name, int kept);

}  // namespace logger::internal
