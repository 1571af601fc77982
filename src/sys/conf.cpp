// Storage of the process-wide settings, each starting at its built-in default.
#include "sys/conf.h"

namespace sys {

// Starts as an empty ConfBean; parsec replaces it once the configuration file has been read.
ConfBean Conf;

int64_t FileSize = kDefaultFileSize;
int64_t DataMaxsize = kDefaultDataMaxsize;
int64_t Memlimit = kDefaultMemlimit;
std::string Opaddr = kDefaultOpaddr;
std::string WebAddr = kDefaultWebAddr;
int64_t ClientPort = kDefaultClientPort;
int64_t Mode = kDefaultMode;
bool Sync = false;
int32_t Compress = kDefaultCompress;
std::string DataDir = kDefaultDataDir;
int64_t MaxSide = kDefaultMaxSide;
double MaxSigma = kDefaultMaxSigma;
int64_t MaxPixel = kDefaultMaxPixel;
// FileHash starts at 0 and has no named default of its own; SetDefaults puts it back to 0 as well.
int64_t FileHash = 0;
int64_t Restrict = kDefaultRestrict;
int64_t RpcMaxConns = kDefaultRpcMaxConns;
std::chrono::seconds RpcIdleTimeout = kDefaultRpcIdleTimeout;
std::chrono::seconds RpcMsgTimeout = kDefaultRpcMsgTimeout;
// Starts unset rather than at a number, so the per-address cap can be derived from RpcMaxConns.
std::optional<int64_t> RpcMaxConnsPerAddr;
int64_t HttpMaxConnsPerAddr = kDefaultHttpMaxConnsPerAddr;
int64_t HttpAnswerMemory = kDefaultHttpAnswerMemory;
int64_t RpcAnswerMemory = kDefaultRpcAnswerMemory;
int64_t AnswerDisk = kDefaultAnswerDisk;
std::chrono::seconds ImportIdleTimeout = kDefaultImportIdleTimeout;

// Every variable above must appear here with the same value as its initializer; a setting missing
// from this list would keep a value set earlier, for example by a previous test.
void SetDefaults() {
  Conf = ConfBean{};
  FileSize = kDefaultFileSize;
  DataMaxsize = kDefaultDataMaxsize;
  Memlimit = kDefaultMemlimit;
  Opaddr = kDefaultOpaddr;
  WebAddr = kDefaultWebAddr;
  ClientPort = kDefaultClientPort;
  Mode = kDefaultMode;
  Sync = false;
  Compress = kDefaultCompress;
  DataDir = kDefaultDataDir;
  MaxSide = kDefaultMaxSide;
  MaxSigma = kDefaultMaxSigma;
  MaxPixel = kDefaultMaxPixel;
  FileHash = 0;
  Restrict = kDefaultRestrict;
  RpcMaxConns = kDefaultRpcMaxConns;
  RpcIdleTimeout = kDefaultRpcIdleTimeout;
  RpcMsgTimeout = kDefaultRpcMsgTimeout;
  // reset() restores the unset state, which the initializer above leaves empty too.
  RpcMaxConnsPerAddr.reset();
  HttpMaxConnsPerAddr = kDefaultHttpMaxConnsPerAddr;
  HttpAnswerMemory = kDefaultHttpAnswerMemory;
  RpcAnswerMemory = kDefaultRpcAnswerMemory;
  AnswerDisk = kDefaultAnswerDisk;
  ImportIdleTimeout = kDefaultImportIdleTimeout;
}

}  // namespace sys
