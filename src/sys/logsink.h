// The server core's loggers: sys::Log (INFO lines with date and time, used by
// sys::FmtLog and the start banner) and the library's default logger (its debug
// lines; off after start-up unless -log is given). The system's own WARN and
// ERROR lines (the cause of a failure, a bound lowered, a file that gives no
// settings) reach kiv.log either way.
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
// One WARN or ERROR line of the system's own, written once. Before the log
// files are set up (option parsing, the command-line tool) it goes to the
// console through the library's default logger as that starts out. After,
// it goes to kiv.log (and the console) whether or not -log is given: with -log
// through the default logger, with the caller's source position; without,
// through sys::Log. There it begins with "WARN " or "ERROR ".
void logWarn(std::string_view line, std::source_location where = std::source_location::current());
void logError(std::string_view line, std::source_location where = std::source_location::current());
// Points sys::Log at <dir>/kiv.log (rolling at 100 MiB, every backup kept). With
// `debugLog` the default logger writes to the same file with date, time and
// source file; without it the default logger is switched off.
void setupLogFiles(const std::string& dir, bool debugLog);
// Returns when every line written so far is in its file (before the process ends).
void flushLogs();

}  // namespace sys
