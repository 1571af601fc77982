// What the crash test's child stores, and where.
#pragma once

#include <string>

#include "stor/db.h"
#include "stor/engine.h"

namespace stortest {

inline constexpr int kCrashTasks = 4;

// Mostly distinct contents of varied sizes; every seventh repeats one of a few
// shared contents, so that references are counted too.
inline std::string crashContent(long n) {
  if (n % 7 == 0) return "shared content " + std::to_string(n % 3);
  std::string s = "content " + std::to_string(n) + " ";
  size_t len = 50 + static_cast<size_t>(n % 997) * 3;
  while (s.size() < len) s += static_cast<char>('a' + (n + static_cast<long>(s.size())) % 26);
  return s;
}

inline sys::DBConfig crashStoreConfig(const std::string& backend, const std::string& dir) {
  sys::DBConfig c = stor::DefaultConfig(backend == "sqlite" ? 2 : 0);
  c.Path = backend == "sqlite" ? dir + "/kivdb/kiv.db" : dir + "/kivdb";
  if (c.SQLite) c.SQLite->SyncMode = "FULL";
  return c;
}

inline stor::EngineConfig crashEngineConfig(const std::string& dir) {
  stor::EngineConfig c;
  c.fileDir = dir + "/kivfile";
  c.fileSize = 256 * 1024;  // small, so that the child switches files often
  c.sync = true;
  return c;
}

}  // namespace stortest
