// The server core's loggers: sys::Log (INFO lines with date and time, used by
// sys::FmtLog and the start banner) and the library's default logger (WARN and
// ERROR lines; off after start-up unless -log is given).
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace logger {
class Logging;
}  // namespace logger

namespace sys {

// The server core's logger: layout date and time, level INFO; made on first use.
logger::Logging& Log();

// One INFO line through sys::Log.
void logInfo(std::string_view line);
// Bytes straight into the log file, without layout and without the console.
void logRaw(std::string_view bytes);
// One WARN line through sys::Log, so in kiv.log whether or not -log is given;
// the line begins with "WARN ".
void logWarnAlways(std::string_view line);
// The same for an ERROR line.
void logErrorAlways(std::string_view line);
// One WARN or ERROR line through the library's default logger, reporting the
// caller's source position.
void logWarn(std::string_view line, std::source_location where = std::source_location::current());
void logError(std::string_view line, std::source_location where = std::source_location::current());
// Points sys::Log at <dir>/kiv.log (rolling at 100 MiB, every backup kept). With
// `debugLog` the default logger writes to the same file with date, time and
// source file; without it the default logger is switched off.
void setupLogFiles(const std::string& dir, bool debugLog);
// Returns when every line written so far is in its file (before the process ends).
void flushLogs();

}  // namespace sys
