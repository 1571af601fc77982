// Guarded log writes and the damage a LevelDB recovery drops from its logs.
#include "stor/ldb_log.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace stor {

namespace {

// A writable file that refuses every write once one failed.
class GuardedFile final : public leveldb::WritableFile {
 public:
  GuardedFile(leveldb::WritableFile* in, std::string name) : in_(in), name_(std::move(name)) {}

  leveldb::Status Append(const leveldb::Slice& data) override { return failed_ ? refused() : kept(in_->Append(data)); }
  leveldb::Status Flush() override { return failed_ ? refused() : kept(in_->Flush()); }
  leveldb::Status Sync() override { return failed_ ? refused() : kept(in_->Sync()); }
  // Closing writes nothing more: a failed write emptied the file's buffer,
  // and nothing was buffered after it.
  leveldb::Status Close() override { return in_->Close(); }

 private:
  leveldb::Status kept(leveldb::Status s) {
    if (!s.ok()) failed_ = true;
    return s;
  }
  leveldb::Status refused() const {
    return leveldb::Status::IOError(name_, "an earlier write to this file failed; it takes no more");
  }

  std::unique_ptr<leveldb::WritableFile> in_;
  std::string name_;
  bool failed_ = false;  // writes come from one thread at a time (LevelDB's writer)
};

leveldb::Status guarded(leveldb::Status s, const std::string& fname, leveldb::WritableFile** result) {
  if (s.ok()) *result = new GuardedFile(*result, fname);
  return s;
}

// The log number of a log file's name ("000012.log"); 0 for other names.
uint64_t logNumber(std::string_view name) {
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.size() <= 4 || name.substr(name.size() - 4) != ".log") return 0;
  uint64_t n = 0;
  for (char c : name.substr(0, name.size() - 4)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The decimal number at the start of `s` (0 when there is none), and where it ends.
uint64_t leadingNumber(std::string_view s, size_t* end) {
  uint64_t n = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) n = n * 10 + static_cast<uint64_t>(s[i] - '0');
  *end = i;
  return n;
}

}  // namespace

leveldb::Status GuardEnv::NewWritableFile(const std::string& fname, leveldb::WritableFile** result) {
  return guarded(target()->NewWritableFile(fname, result), fname, result);
}

leveldb::Status GuardEnv::NewAppendableFile(const std::string& fname, leveldb::WritableFile** result) {
  return guarded(target()->NewAppendableFile(fname, result), fname, result);
}

int64_t SilentTail(const std::string& bytes) {
  // The log's format: blocks of 32 KiB holding records of a 7-byte header
  // (checksum, 2-byte length, type) and their payload; a record that does not
  // fit its block is split into fragments (first, middle..., last).
  constexpr size_t kBlock = 32768, kHeader = 7;
  enum : uint8_t { kZero = 0, kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };
  const size_t size = bytes.size();
  int64_t open = 0;  // bytes of the fragments of a record not finished yet
  for (size_t b = 0; b < size; b += kBlock) {
    const size_t e = std::min(b + kBlock, size);
    const bool lastBlock = e - b < kBlock;  // the reader meets the end of the file in it
    size_t p = b;
    while (e - p >= kHeader) {
      const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + p);
      const size_t len = h[4] | (size_t{h[5]} << 8);
      const uint8_t type = h[6];
      if (p + kHeader + len > e) {
        // Past the end of the file: dropped in silence. Past the end of a
        // whole block: damage the reader reports.
        if (lastBlock) return open + static_cast<int64_t>(e - p);
        open = 0;
        break;
      }
      if (type == kZero && len == 0) break;  // preallocated space: the rest of the block is skipped
      const int64_t n = static_cast<int64_t>(kHeader + len);
      if (type == kFirst) {
        open = n;
      } else if (type == kMiddle) {
        if (open > 0) open += n;
      } else {
        open = 0;  // a whole record, a last fragment, or damage the reader reports
      }
      p += kHeader + len;
    }
    // A header cut short by the end of the file.
    if (lastBlock && p < e && e - p < kHeader) return open + static_cast<int64_t>(e - p);
  }
  return open;
}

void LogDamage::ScanTails(leveldb::Env* env, const std::string& dir) {
  dir_ = dir;
  std::vector<std::string> names;
  if (!env->GetChildren(dir, &names).ok()) return;
  for (const std::string& name : names) {
    const uint64_t n = logNumber(name);
    if (n == 0) continue;
    std::string bytes;
    if (!leveldb::ReadFileToString(env, dir + "/" + name, &bytes).ok()) continue;
    if (int64_t tail = SilentTail(bytes); tail > 0) logs_[n].tail = tail;
  }
}

void LogDamage::Heard(const std::string& line) {
  std::string_view s(line);
  constexpr std::string_view kRecovering = "Recovering log #";
  if (s.starts_with(kRecovering)) {
    size_t end;
    recovered_.insert(leadingNumber(s.substr(kRecovering.size()), &end));
    return;
  }
  // "(ignoring error) <dir>/000012.log: dropping N bytes; <why>" when a
  // recovery drops bytes, "Log #12: dropping N bytes; <why>" when a repair does.
  constexpr std::string_view kDropping = ": dropping ";
  const size_t at = s.find(kDropping);
  if (at == std::string_view::npos) return;
  const std::string_view subject = s.substr(0, at);
  size_t end;
  uint64_t log = logNumber(subject);
  if (const size_t hash = subject.find("Log #"); hash != std::string_view::npos) {
    log = leadingNumber(subject.substr(hash + 5), &end);
  }
  std::string_view rest = s.substr(at + kDropping.size());
  const uint64_t n = leadingNumber(rest, &end);
  rest.remove_prefix(end);
  constexpr std::string_view kBytes = " bytes; ";
  if (log == 0 || !rest.starts_with(kBytes)) return;
  rest.remove_prefix(kBytes.size());
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  Log& l = logs_[log];
  l.reported += static_cast<int64_t>(n);
  l.why.emplace(rest);
}

std::vector<LogDamage::Dropped> LogDamage::Lost() const {
  std::vector<Dropped> out;
  for (const auto& [n, l] : logs_) {
    if (l.reported + l.tail == 0 || (!everyLog_ && !recovered_.contains(n))) continue;
    char name[32];
    std::snprintf(name, sizeof name, "%06llu.log", static_cast<unsigned long long>(n));
    Dropped d{dir_ + "/" + name, l.reported + l.tail, {}};
    for (const std::string& w : l.why) d.why.append(d.why.empty() ? "" : "; ").append(w);
    if (l.tail > 0) {
      d.why.append(d.why.empty() ? "" : "; ")
          .append(std::to_string(l.tail))
          .append(" bytes of a record cut off at its end: the log may have been longer");
    }
    out.push_back(std::move(d));
  }
  return out;
}

void DamageLog::Logv(const char* format, std::va_list ap) {
  {
    std::lock_guard lock(mu_);
    if (damage_) {
      std::va_list copy;
      va_copy(copy, ap);
      char buf[512];
      const int n = std::vsnprintf(buf, sizeof buf, format, copy);
      va_end(copy);
      if (n > 0) damage_->Heard(std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1)));
    }
  }
  if (file_) file_->Logv(format, ap);
}

void DamageLog::Listen(LogDamage* damage) {
  std::lock_guard lock(mu_);
  damage_ = damage;
}

std::unique_ptr<DamageLog> OpenDamageLog(leveldb::Env* env, const std::string& dir) {
  env->CreateDir(dir);
  env->RenameFile(dir + "/LOG", dir + "/LOG.old");
  leveldb::Logger* file = nullptr;
  if (!env->NewLogger(dir + "/LOG", &file).ok()) file = nullptr;
  return std::make_unique<DamageLog>(std::unique_ptr<leveldb::Logger>(file));
}

}  // namespace stor
