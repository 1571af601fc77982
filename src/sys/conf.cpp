// Storage of the process-wide settings and their built-in defaults.
#include "sys/conf.h"

namespace sys {

ConfBean Conf;

int64_t FileSize = kDefaultFileSize;
int64_t DataMaxsize = kDefaultDataMaxsize;
int64_t Memlimit = kDefaultMemlimit;
std::string Opaddr = ":" + std::to_string(kDefaultOpPort);
std::string WebAddr = kDefaultWebAddr;
int64_t ClientPort = kDefaultClientPort;
int64_t Mode = 1;
bool Sync = false;
int32_t Compress = 1;
std::string DataDir = kDefaultDataDir;
int64_t MaxSide = 10000;
double MaxSigma = 20.0;
int64_t MaxPixel = 300000000;
int64_t FileHash = 0;
int64_t Restrict = 95;

void SetDefaults() {
  Conf = ConfBean{};
  FileSize = kDefaultFileSize;
  DataMaxsize = kDefaultDataMaxsize;
  Memlimit = kDefaultMemlimit;
  Opaddr = ":" + std::to_string(kDefaultOpPort);
  WebAddr = kDefaultWebAddr;
  ClientPort = kDefaultClientPort;
  Mode = 1;
  Sync = false;
  Compress = 1;
  DataDir = kDefaultDataDir;
  MaxSide = 10000;
  MaxSigma = 20.0;
  MaxPixel = 300000000;
  FileHash = 0;
  Restrict = 95;
}

}  // namespace sys
