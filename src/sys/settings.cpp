// Derivation of the process-wide settings from the configuration and environment.
#include "sys/settings.h"

#include <cstdlib>
#include <limits>

#include "pelkit/util/decimal.h"

namespace sys {

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kKiB = 1024;

// One size setting: the file's value when positive, else the environment's, each
// multiplied by `unit` and refused when that overflows or is not positive.
struct SizeSource {
  const char* key;   // configuration key
  const char* env;   // environment variable
  int64_t unit;      // the setting's units per unit of the configured value
  int64_t limit;     // the largest configured value accepted
  int64_t& target;
};

void applySize(const SizeSource& s, int64_t file_value, const EnvLookup& env,
               std::vector<std::string>& warnings) {
  const int64_t max_value = s.limit;
  if (file_value > max_value) {
    warnings.push_back("configuration \"" + std::string(s.key) + "\" " +
                       std::to_string(file_value) + " refused: the size overflows");
  } else if (file_value < 0) {
    warnings.push_back("configuration \"" + std::string(s.key) + "\" " +
                       std::to_string(file_value) + " refused: a size must be positive");
  } else if (file_value > 0) {
    s.target = file_value * s.unit;
    return;
  }

  // A variable is used when it parses completely as a signed decimal integer; an
  // unset, empty or unparsable one changes nothing.
  const std::optional<std::string> text = env(s.env);
  if (!text) return;
  bool overflow = false;
  const std::optional<int64_t> parsed = pelkit::util::ParseInt64(*text, &overflow);
  if (!parsed && !overflow) return;
  const int64_t value = parsed ? *parsed : max_value + 1;
  std::string why;
  if (value > max_value) why = "the size overflows";
  if (value <= 0) why = "a size must be positive";
  if (why.empty()) {
    s.target = value * s.unit;
    return;
  }
  warnings.push_back("environment " + std::string(s.env) + "=" + *text + " refused: " + why +
                     "; the previous value is kept");
}

// A count, a number of seconds or a size of the network services: 0 switches the limit off;
// a negative or absurdly large value is refused and the default kept.
template <class T>
void applyLimit(const char* key, const std::optional<int64_t>& value, int64_t max_value, T& target,
                std::vector<std::string>& warnings) {
  if (!value) return;
  if (*value < 0 || *value > max_value) {
    warnings.push_back("configuration \"" + std::string(key) + "\" " + std::to_string(*value) +
                       " refused: it must be between 0 and " + std::to_string(max_value));
    return;
  }
  target = T(*value);
}

// A limit given in MiB onto a setting kept in bytes.
void applyMiB(const char* key, const std::optional<int64_t>& value, int64_t& bytes,
              std::vector<std::string>& warnings) {
  int64_t mib = bytes / kMiB;
  applyLimit(key, value, 1 << 30, mib, warnings);
  bytes = mib * kMiB;
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> ApplyConf(const ConfBean& conf, const EnvLookup& env) {
  std::vector<std::string> warnings;
  if (conf.Mode) Mode = *conf.Mode;
  if (conf.Sync) Sync = *conf.Sync;

  if (conf.WebAddr) WebAddr = *conf.WebAddr;  // "" switches the console off
  if (conf.Listen > 0) ClientPort = conf.Listen;
  if (conf.Listen < 0) ClientPort = 0;
  if (conf.Opaddr) Opaddr = *conf.Opaddr;

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  applySize({"data.maxsize", "KIV_DATAMAXSIZE", kKiB, kMax / kKiB, DataMaxsize},
            conf.DataMaxsize, env, warnings);
  // The memory limit is MiB here and is handed on in bytes: it must fit there too.
  applySize({"memlimit", "KIV_MEMLIMIT", 1, kMax / kMiB, Memlimit}, conf.Memlimit, env,
            warnings);
  applySize({"filesize", "KIV_FILESIZE", kMiB, kMax / kMiB, FileSize}, conf.FileSize, env,
            warnings);

  // One record (header and bytes) must always fit a data file, and its length
  // must fit the record's 32-bit length field.
  if (DataMaxsize > FileSize - kMaxRecordHeader) DataMaxsize = FileSize - kMaxRecordHeader;
  if (DataMaxsize > kMaxRecordLength) DataMaxsize = kMaxRecordLength;

  if (conf.KivData) DataDir = conf.KivData->empty() ? "." : *conf.KivData;
  if (conf.Compress) Compress = *conf.Compress;
  if (conf.MaxSide > 0) MaxSide = conf.MaxSide;
  if (conf.MaxSigma > 0) MaxSigma = conf.MaxSigma;
  if (conf.MaxPixel > 0) MaxPixel = conf.MaxPixel;
  if (conf.FileHash) FileHash = *conf.FileHash;
  constexpr int64_t kYear = 365 * 24 * 3600;
  applyLimit("rpc.maxconns", conf.RpcMaxConns, 1000000, RpcMaxConns, warnings);
  applyLimit("rpc.idletimeout", conf.RpcIdleTimeout, kYear, RpcIdleTimeout, warnings);
  applyLimit("rpc.msgtimeout", conf.RpcMsgTimeout, kYear, RpcMsgTimeout, warnings);
  applyLimit("rpc.maxconnsperaddr", conf.RpcMaxConnsPerAddr, 1000000, RpcMaxConnsPerAddr, warnings);
  applyLimit("http.maxconnsperaddr", conf.HttpMaxConnsPerAddr, 1000000, HttpMaxConnsPerAddr, warnings);
  applyMiB("http.answermemory", conf.HttpAnswerMemory, HttpAnswerMemory, warnings);
  applyMiB("rpc.answermemory", conf.RpcAnswerMemory, RpcAnswerMemory, warnings);
  applyMiB("answer.disk", conf.AnswerDisk, AnswerDisk, warnings);
  applyLimit("import.idletimeout", conf.ImportIdleTimeout, kYear, ImportIdleTimeout, warnings);
  return warnings;
}

void ApplyRestrict(const ConfBean& conf) {
  if (conf.Restrict) Restrict = *conf.Restrict;
}

}  // namespace sys

