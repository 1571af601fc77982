// What the LevelDB store needs around LevelDB's write-ahead log:
// - GuardEnv: an Env whose writable files refuse every write after one failed,
//   so that no record is ever appended behind a record a full disk cut short
//   (the recovery drops everything from the torn record to the end of its
//   block, and with it every record written behind it);
// - LogDamage: the bytes the recovery drops from each log, from two sources:
//   what LevelDB reports to its info log ("dropping N bytes; <why>") and what
//   it drops without a word (a record cut short by the end of the file, or the
//   fragments of one whose last fragment never came), found by walking the
//   logs' record headers before the open;
// - DamageLog: the info log that forwards to the LOG file in the database
//   directory and hands the reports to a LogDamage while one listens.
#pragma once

#include <leveldb/env.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace stor {

class GuardEnv final : public leveldb::EnvWrapper {
 public:
  explicit GuardEnv(leveldb::Env* target) : leveldb::EnvWrapper(target) {}

  leveldb::Status NewWritableFile(const std::string& fname, leveldb::WritableFile** result) override;
  leveldb::Status NewAppendableFile(const std::string& fname, leveldb::WritableFile** result) override;
};

// The bytes dropped from the logs of one recovery.
class LogDamage {
 public:
  // Walks the logs in `dir` for what their recovery will drop silently.
  void ScanTails(leveldb::Env* env, const std::string& dir);
  // What LevelDB said while it recovered (any line of its info log).
  void Heard(const std::string& line);
  // Only the logs LevelDB said it recovers are counted (a repair recovers all).
  void CountEveryLog() { everyLog_ = true; }
  // A log the recovery dropped bytes of: its path, how many, and why.
  struct Dropped {
    std::string path;
    int64_t bytes = 0;
    std::string why;
  };
  // Every recovered log that lost bytes; empty when nothing was dropped.
  std::vector<Dropped> Lost() const;

 private:
  struct Log {
    int64_t reported = 0;  // bytes LevelDB reported dropping
    std::set<std::string> why;
    int64_t tail = 0;  // bytes of an unfinished record at the end
  };
  std::string dir_;
  std::map<uint64_t, Log> logs_;
  std::set<uint64_t> recovered_;
  bool everyLog_ = false;
};

// Bytes at the end of a log that the recovery drops without a report: a
// record cut short by the end of the file (its header or its payload) and the
// fragments of a record whose last fragment never came. `bytes` is the file.
int64_t SilentTail(const std::string& bytes);

class DamageLog final : public leveldb::Logger {
 public:
  // Forwards to `file` (none: drops the lines).
  explicit DamageLog(std::unique_ptr<leveldb::Logger> file) : file_(std::move(file)) {}

  void Logv(const char* format, std::va_list ap) override;
  // Hands every line to `damage` until Listen(nullptr).
  void Listen(LogDamage* damage);

 private:
  std::unique_ptr<leveldb::Logger> file_;
  std::mutex mu_;
  LogDamage* damage_ = nullptr;
};

// A DamageLog over <dir>/LOG, the last one kept as LOG.old, as LevelDB keeps
// its own info log.
std::unique_ptr<DamageLog> OpenDamageLog(leveldb::Env* env, const std::string& dir);

}  // namespace stor
