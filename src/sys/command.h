// The command-line commands of kiv (`-s`): the dispatch and the stop command, which
// ends a running server by its process id.
#pragma once

#include <ostream>
#include <string>

namespace sys {

// Runs `command` with the options of sys::Flags, writing its messages to `out`, and
// returns the exit code of the tool: "stop" ends a running server; "export" and
// "import" move data between a running server and dump files (sys/dumpcmd.h);
// any other text is unknown (1).
int runService(const std::string& command, std::ostream& out);

// Runs the command and ends the process with its exit code.
[[noreturn]] void praseService(const std::string& command);

// Forcibly ends the kiv server whose process id is `pid` (decimal text). Refuses a
// malformed id, an id of 0 or below, and a process that is not running this
// program's executable (a stale pid file must not end an unrelated process).
// Returns the exit code: 0 when the process was ended, 1 otherwise.
int sendTerminated(const std::string& pid, std::ostream& out);

}  // namespace sys
