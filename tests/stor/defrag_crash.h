// What the defragmentation crash test and its child share: the engine's
// settings and the files of the data file that is compacted.
#pragma once

#include <map>
#include <string>

#include "crash_content.h"
#include "stor/engine.h"

namespace stortest {

inline stor::EngineConfig defragEngineConfig(const std::string& dir) {
  stor::EngineConfig c;
  c.fileDir = dir + "/kivfile";
  c.fileSize = 64 * 1024;
  c.defragBatch = 2;  // several batches, so that kills land between them
  return c;
}

// path -> content; the paths with `dead` set are deleted after being stored.
struct DefragFile {
  std::string content;
  int32_t compress;
  bool dead;
};

inline std::map<std::string, DefragFile> defragFiles() {
  std::map<std::string, DefragFile> files;
  for (int i = 0; i < 12; ++i) {
    std::string content = "defrag content " + std::to_string(i) + " ";
    while (content.size() < 600 + static_cast<size_t>(i) * 211) content += static_cast<char>('a' + content.size() % 23);
    files["x/" + std::to_string(i)] = {content, i % 3 == 1 ? 2 : 0, i % 4 == 1};
  }
  return files;
}

}  // namespace stortest
