// Option parsing and process set-up up to the log files.
#include "sys/startup.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "sys/command.h"
#include "sys/conf.h"
#include "sys/confile.h"
#include "sys/exit.h"
#include "sys/flag.h"
#include "sys/logsink.h"
#include "sys/pidfile.h"
#include "sys/server.h"
#include "sys/settings.h"

namespace sys {

std::string exename() {
  std::string digits;
  for (const char* c = kVersion; *c; ++c) {
    if (*c != '.') digits += *c;
  }
  return "linux" + digits + "_kiv";
}

std::string usageText() {
  std::string name = exename();
  return std::string("kiv version: kiv/") + kVersion + "\nUsage: " + name +
         "\t\n\t-c: configuration file  e.g: " + name + " -c kiv.json\n" + "\n";
}

void usage() { std::cerr << usageText() << std::flush; }

std::string makeDataDirs(const std::string& dir) {
  for (const char* part : {"/logs", "/kivdb", "/kivfile"}) {
    std::string path = dir + part;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return "mkdir " + path + ": " + ec.message();
    if (!std::filesystem::is_directory(path, ec)) return "mkdir " + path + ": not a directory";
  }
  return "";
}

void kivmkdir(const std::string& dir) {
  std::string err = makeDataDirs(dir);
  if (err.empty()) return;
  logError(err);
  Exit(1);
}

void praseflag() {
  FlagParse parsed = ParseFlags(Args, Flags);
  if (parsed.outcome == FlagOutcome::kHelp) {
    std::cerr << FlagDefaults() << std::flush;
    Exit(0);
  }
  if (parsed.outcome == FlagOutcome::kError) {
    std::cerr << parsed.message << "\n" << FlagDefaults() << std::flush;
    Exit(2);
  }
  parsec();
  // A file that exists and gives no settings is told of at once (a start on
  // the defaults may fail before kiv.log exists, say on a busy port) and again
  // in kiv.log.
  const std::string confWarning = WhyConfFileGivesNoSettings();
  if (!confWarning.empty()) std::cerr << "WARN " << confWarning << std::endl;
  // Refused settings are told at once (on the console) and again in kiv.log.
  const std::vector<std::string> refused = ApplyConf(Conf);
  for (const std::string& warning : refused) logWarn(warning);
  if (!Flags.s.empty()) praseService(Flags.s);
  ApplyRestrict(Conf);
  usage();
  // Memory: sys::Memlimit stays where the read cache reads it; there is no
  // collector here, so -gc is accepted and has no effect.
  kivmkdir(DataDir);
  // Before anything is written to the log or the pid file: a second server on
  // the same data directory stops here and leaves the first one's files alone.
  holdPidFile(DataDir);
  setupLogFiles(DataDir + "/logs", Flags.log);
  if (!confWarning.empty()) logWarn(confWarning);
  for (const std::string& warning : refused) logWarn(warning);
}

}  // namespace sys
