// Ending the process from any thread.
#pragma once

namespace sys {

// Flushes the loggers and standard output and error, then ends the process at
// once with `code` (no static destructors run while other threads may still be
// using what they would destroy).
[[noreturn]] void Exit(int code);

}  // namespace sys
