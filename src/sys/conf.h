// The process's configuration: the decoded configuration file (sys::ConfBean and
// the metadata store records inside it) and the process-wide settings derived from
// it, the environment and the built-in defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace sys {

// The metadata store kind: "leveldb" or "sqlite" (compared exactly).
using DBType = std::string;

// LevelDB tuning; 0 means "not given".
struct LevelDBConfig {
  int64_t BloomFilterBits = 0;  // "bloom_filter_bits"
  int64_t OpenFilesCache = 0;   // "open_files_cache"
  int64_t BlockCacheSize = 0;   // "block_cache_size"
  int64_t WriteBufferSize = 0;  // "write_buffer_size"
};

// SQLite tuning; empty text, 0 and false mean "not given".
struct SQLiteConfig {
  std::string JournalMode;  // "journal_mode"
  std::string SyncMode;     // "sync_mode"
  int64_t CacheSize = 0;    // "cache_size"
  int64_t MMapSize = 0;     // "mmap_size"
  int64_t BusyTimeout = 0;  // "busy_timeout"
  std::string AutoVacuum;   // "auto_vacuum"
  bool ForeignKeys = false; // "foreign_keys"
};

// The metadata store's choice, place and tuning (the "db" key). Only the block that
// matches Type is used.
struct DBConfig {
  DBType Type;                          // "Type"
  std::string Path;                     // "Path"
  std::optional<LevelDBConfig> LevelDB; // "leveldb"
  std::optional<SQLiteConfig> SQLite;   // "sqlite"
};

// The decoded configuration file. Optional fields tell an absent key from a present
// one; for the plain fields the empty value (0, "", false) stands for "absent".
struct ConfBean {
  int64_t FileSize = 0;                    // "filesize", MiB
  std::optional<std::string> Opaddr;       // "opaddr"
  std::optional<std::string> WebAddr;      // "webaddr"
  int64_t Listen = 0;                      // "listen"
  std::string Admin_Ssl_crt;               // "admin.ssl_certificate"
  std::string Admin_Ssl_crt_key;           // "admin.ssl_certificate_key"
  std::string Ssl_crt;                     // "ssl_certificate"
  std::string Ssl_crt_key;                 // "ssl_certificate_key"
  int64_t Memlimit = 0;                    // "memlimit", MiB
  int64_t DataMaxsize = 0;                 // "data.maxsize", KiB
  bool Init = false;                       // "init"
  std::optional<std::string> InitPassword; // "init.password"
  std::optional<std::string> Keystore;     // "keystore"
  std::optional<int64_t> Mode;             // "mode"
  std::optional<bool> Sync;                // "sync"
  std::optional<int32_t> Compress;         // "compress"
  std::optional<std::string> KivData;      // "data.dir"
  bool SLASH = false;                      // "prefix.slash"
  double MaxSigma = 0;                     // "maxsigma"
  int64_t MaxSide = 0;                     // "maxside"
  int64_t MaxPixel = 0;                    // "maxpixel"
  int8_t Resample = 0;                     // "resample"
  std::string ImgViewingRevProxy;          // "imgViewingRevProxy"
  std::optional<int64_t> FileHash;         // "filehash"
  std::optional<std::string> AdminUserName;// "adminusername"
  std::optional<std::string> AdminPassword;// "adminpassword"
  std::optional<int64_t> Restrict;         // "restrict"
  int64_t DBType = 0;                      // "dbtype"
  std::optional<sys::DBConfig> DBConfig;   // "db"
  std::optional<int64_t> RpcMaxConns;      // "rpc.maxconns"
  std::optional<int64_t> RpcIdleTimeout;   // "rpc.idletimeout", seconds
  std::optional<int64_t> RpcMsgTimeout;    // "rpc.msgtimeout", seconds
  std::optional<int64_t> RpcMaxConnsPerAddr;  // "rpc.maxconnsperaddr"
  std::optional<int64_t> HttpMaxConnsPerAddr; // "http.maxconnsperaddr"
  std::optional<int64_t> HttpAnswerMemory;    // "http.answermemory", MiB
  std::optional<int64_t> RpcAnswerMemory;     // "rpc.answermemory", MiB
  std::optional<int64_t> AnswerDisk;          // "answer.disk", MiB
  std::optional<int64_t> ImportIdleTimeout;// "import.idletimeout", seconds
};

// The decoded configuration file of this process (all fields empty when there was
// no usable file). Set once at start-up, read by everyone afterwards.
extern ConfBean Conf;

// Derived settings. Written only during start-up (before any service runs), read
// freely afterwards.
extern int64_t FileSize;     // data-file size, bytes
extern int64_t DataMaxsize;  // largest stored file, bytes
extern int64_t Memlimit;     // memory budget, MiB
extern std::string Opaddr;   // RPC listening address
extern std::string WebAddr;  // admin console address ("" switches it off)
extern int64_t ClientPort;   // client file service port (0 switches it off)
extern int64_t Mode;         // storage mode
extern bool Sync;            // synchronous writes
extern int32_t Compress;     // default compression type of appends
extern std::string DataDir;  // data directory ("" is the working directory)
extern int64_t MaxSide;      // image transforms: longest side, pixels
extern double MaxSigma;      // image transforms: blur limit
extern int64_t MaxPixel;     // image transforms: pixel count limit
extern int64_t FileHash;     // content fingerprint kind
extern int64_t Restrict;     // memory-use percentage above which reads slow down
extern int64_t RpcMaxConns;  // RPC connections served at once (0: no cap)
extern std::chrono::seconds RpcIdleTimeout;  // RPC connection without a message (0: no limit)
extern std::chrono::seconds RpcMsgTimeout;   // one RPC message or reply (0: no limit)
// RPC connections one client address may hold (0: no cap of its own); none set:
// half of RpcMaxConns.
extern std::optional<int64_t> RpcMaxConnsPerAddr;
extern int64_t HttpMaxConnsPerAddr;  // web connections one client address may hold, per port (0: no cap)
extern int64_t HttpAnswerMemory;     // memory of web answers in flight, bytes (0: no budget)
extern int64_t RpcAnswerMemory;      // memory of RPC replies in flight, bytes (0: no budget)
extern int64_t AnswerDisk;           // disk of temporary files of decoded answers, bytes (0: no budget)
extern std::chrono::seconds ImportIdleTimeout;  // the import tool's wait on a silent console (0: no limit)

// Built-in defaults of the derived settings.
inline constexpr int64_t kDefaultFileSize = 1048576000;             // 1000 MiB
inline constexpr int64_t kDefaultDataMaxsize = kDefaultFileSize / 5; // 209715200
inline constexpr int64_t kDefaultMemlimit = 1024;
inline constexpr const char* kDefaultOpaddr = ":5122";
inline constexpr const char* kDefaultWebAddr = "6146";
inline constexpr int64_t kDefaultClientPort = 4098;
inline constexpr int64_t kDefaultMode = 1;
inline constexpr int32_t kDefaultCompress = 1;
inline constexpr const char* kDefaultDataDir = "kivdata";
inline constexpr int64_t kDefaultMaxSide = 10000;
inline constexpr double kDefaultMaxSigma = 20.0;
inline constexpr int64_t kDefaultMaxPixel = 300000000;
inline constexpr int64_t kDefaultRestrict = 95;
inline constexpr int64_t kDefaultRpcMaxConns = 1024;
inline constexpr std::chrono::seconds kDefaultRpcIdleTimeout{300};
inline constexpr std::chrono::seconds kDefaultRpcMsgTimeout{120};
inline constexpr int64_t kDefaultHttpMaxConnsPerAddr = 256;
inline constexpr int64_t kDefaultHttpAnswerMemory = 256 << 20;
inline constexpr int64_t kDefaultRpcAnswerMemory = 256 << 20;
inline constexpr int64_t kDefaultAnswerDisk = int64_t(8) << 30;
inline constexpr std::chrono::seconds kDefaultImportIdleTimeout{60};

// The program's version text.
inline constexpr const char* kVersion = "1.0.8";

// Fixed settings, never configured.
inline constexpr int64_t DBMemory = 67108864;  // LevelDB defaults' memory budget, 64 MiB
inline constexpr std::chrono::seconds ClientTimeout{10};  // RPC server socket client timeout

// Puts every derived setting back to its built-in default and empties sys::Conf.
// Called once by the package's registration and by tests.
void SetDefaults();

}  // namespace sys
