// The command-line options of kiv and their parser: `-name value`, `-name=value`
// with one or two dashes, booleans alone or as `-name=false`, parsing stopping at
// the first argument that is not an option.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sys {

// Every command-line option, with its built-in default.
struct Options {
  std::string debug;          // -debug: address of the profiling listener
  std::string c = "kiv.json"; // -c: configuration file
  std::string origin;         // -origin: origin for websocket
  bool log = false;           // -log: library's default logger on
  std::string s;              // -s: command (stop, export, import)
  std::string p;              // -p: data directory or process id
  int64_t gc = -1;            // -gc: collection threshold (accepted, no effect)
  std::string host;           // -host
  std::string user;           // -user
  std::string pwd;            // -pwd
  std::string o;              // -o: dump file
  bool cover = false;         // -cover: overwrite on import
  bool tls = false;           // -tls
  int64_t start = 0;          // -start: export start
  int64_t limit = 0;          // -limit: export limit
  bool file = false;          // -file: file data rather than metadata
  bool gz = false;            // -gz: compressed file-data dump
  bool insecure = false;      // -insecure: do not verify the console's TLS certificate
};

// The options of this process, set once by sys::praseflag.
extern Options Flags;

enum class FlagOutcome {
  kOk,     // parsed; `rest` holds the arguments after the options
  kHelp,   // -h or -help was given
  kError,  // unknown option or malformed value; `message` names the problem
};

struct FlagParse {
  FlagOutcome outcome = FlagOutcome::kOk;
  std::string message;
  std::vector<std::string> rest;
};

// Parses `args` (without the program name) into `opts`, which keeps its values for
// options that are not given.
FlagParse ParseFlags(const std::vector<std::string>& args, Options& opts);

// The list of options with their usage texts and non-empty defaults, one per line.
std::string FlagDefaults();

}  // namespace sys
