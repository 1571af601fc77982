// Step one of start-up: options, configuration file, environment, command
// dispatch, usage text, data directory and log files.
#pragma once

#include <string>

namespace sys {

// Parses sys::Args into sys::Flags (a malformed command line ends the process
// with code 2, -h with 0), reads and applies the configuration file and the
// environment, runs the `-s` command (which ends the process), prints the usage
// text, creates the data directory (or ends the process with code 1), locks its
// pid file (a data directory in use by another server ends the process with
// code 1, its files untouched) and points the loggers at <data>/logs/kiv.log.
void praseflag();

// The usage text printed at every server start.
std::string usageText();
// Prints the usage text to standard error.
void usage();

// The executable's name: the platform, the version without dots and "_kiv".
std::string exename();

// Creates <dir>/logs, <dir>/kivdb and <dir>/kivfile with every missing parent.
// Empty when all exist afterwards; otherwise the first failure's text.
std::string makeDataDirs(const std::string& dir);

// makeDataDirs, ending the process with code 1 (after an ERROR line) on failure.
void kivmkdir(const std::string& dir);

}  // namespace sys
