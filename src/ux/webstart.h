// What the console's start does for the whole process, beside serving its own
// routes: the debug listener, the one shutdown signal handler, and the record
// of the console's address in the key store for the command-line tool.
#pragma once

#include <string>
#include <string_view>

namespace ux {

// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// Starts the debug listener (rvDebug) in a task of its own when -debug is set,
// and gives it 500 ms to come up.
void startDebugListener();

// Installs the process's one handler of the signals 15, 2 and 10: it logs
// "services closing down", closes every registered service (5, 4, 3, 1), logs
// "services stopped" and ends the process with code 0. Later signals do nothing.
void addSignalEvent();

// The console's address as the key store records it: trimmed; a bare port of
// four or five digits with ':' in front; any other text as it is.
std::string webAddrRecord(std::string_view webAddr);

// Records webAddrRecord(sys::WebAddr) under "webaddr" in the key store.
void initStore();

}  // namespace ux
