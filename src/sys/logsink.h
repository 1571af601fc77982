// What the server core writes to its loggers: the core's own logger (sys::Log,
// INFO lines with date and time) and the library's default logger (WARN and ERROR
// lines, off unless -log is given once the log files are set up).
#pragma once

#include <string>
#include <string_view>

namespace sys {

// One INFO line through the server core's logger.
void logInfo(std::string_view line);
// Bytes straight into the log file, without layout and without the console.
void logRaw(std::string_view bytes);
// One WARN or ERROR line through the library's default logger.
void logWarn(std::string_view line);
void logError(std::string_view line);
// Points the server core's logger at <dir>/kiv.log (rolling at 100 MiB, backups
// kept); the default logger gets the same file with `debugLog`, else goes off.
void setupLogFiles(const std::string& dir, bool debugLog);
// Pushes every buffered line out (before the process ends).
void flushLogs();

}  // namespace sys
