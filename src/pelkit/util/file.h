// Whole-file helpers, and the directory sync that makes a rename or a new file
// in a directory durable.
#pragma once

#include <string>

#include "tavrin/thrift/error.h"

namespace pelkit::util {

// True when the file's status can be read. False for the empty path without
// touching the file system.
bool IsFileExist(const std::string& path);

// The whole content of the file in a fresh buffer. An empty file gives empty
// bytes; a file that cannot be opened or read gives no bytes and the error.
thrift::Result<std::string> ReadFile(const std::string& path);

// Flushes the directory's entries to the device, so that files created,
// renamed or removed in it stay so after a crash. The error names the directory.
thrift::Error SyncDir(const std::string& dir);

}  // namespace pelkit::util
