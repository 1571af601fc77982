// Turning the decoded configuration file and the environment into the process-wide
// settings of sys/conf.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sys/conf.h"

namespace sys {

// Looks an environment variable up; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
std::optional<std::string> ProcessEnv(const char* name);

// The longest record header of a data file: a 32-byte fingerprint and a 4-byte
// length. The largest stored file is capped so that one record always fits a file.
inline constexpr int64_t kMaxRecordHeader = 36;
// The record length field is a signed 32-bit integer.
inline constexpr int64_t kMaxRecordLength = 2147483647;

// Applies `conf` and the environment fallbacks "KIV_DATAMAXSIZE", "KIV_MEMLIMIT" and
// "KIV_FILESIZE" to the settings: mode, sync, addresses, sizes, data directory,
// compression, image limits, fingerprint kind and the RPC connection limits (not
// "restrict"). A size that is negative, zero (from the environment) or overflows
// is refused and the previous value kept, as is a negative or absurdly large RPC
// limit; each refusal is returned as one warning text.
std::vector<std::string> ApplyConf(const ConfBean& conf, const EnvLookup& env = ProcessEnv);

// Applies "restrict" (left until after a command had its chance to run).
void ApplyRestrict(const ConfBean& conf);

}  // namespace sys
