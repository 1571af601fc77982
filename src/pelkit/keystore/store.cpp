// The key store file and the store over it.
#include "pelkit/keystore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pelkit/util/digest.h"
#include "pelkit/util/file.h"
#include "pelkit/util/tcodec.h"
#include "pelkit/util/zlib.h"
#include "tavrin/thrift/configuration.h"

namespace pelkit::keystore {

storeAdmin adminStore;
std::shared_ptr<_keyStore> keyStoreFile;

namespace {

thrift::Error SysError(const std::string& op, const std::string& path, int err) {
  return thrift::Error(op + " " + path + ": " + std::strerror(err));
}

// Writes all of `bytes` to `fd`.
thrift::Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", path, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return thrift::Error();
}

// Writes `bytes` to a fresh temporary file beside `path`, syncs it and renames
// it over `path`.
thrift::Error ReplaceFile(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // a leftover of an interrupted write
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", tmp, errno);
  thrift::Error err = WriteAll(fd, bytes, tmp);
  if (!err && ::fsync(fd) != 0) err = SysError("fsync", tmp, errno);
  if (::close(fd) != 0 && !err) err = SysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  return util::SyncDir(dir.empty() ? "." : dir);
}

// True when `bytes` are a zlib stream, or the beginning of one, that holds no
// content: what an empty store or an interrupted first write leaves. A stream
// that is damaged, or that holds content, is not.
bool holdsNoContent(std::string_view bytes) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  Bytef out[16];
  z.next_out = out;
  z.avail_out = sizeof out;
  const int rc = inflate(&z, Z_NO_FLUSH);
  const bool empty = (rc == Z_OK || rc == Z_BUF_ERROR || rc == Z_STREAM_END) && z.total_out == 0 && z.avail_in == 0;
  inflateEnd(&z);
  return empty;
}

}  // namespace

// ---- _keyStore ----

thrift::Error _keyStore::Write(std::string_view bytes) {
  std::lock_guard lock(mux);
  thrift::Result<std::string> packed = util::Zlib(bytes);
  if (packed.err) return ReplaceFile(fname_, bytes);
  return ReplaceFile(fname_, packed.value);
}

thrift::Result<std::string> _keyStore::Read() {
  std::lock_guard lock(mux);
  thrift::Result<std::string> out;
  struct stat st;
  if (::stat(fname_.c_str(), &st) != 0) {
    out.err = SysError("stat", fname_, errno);
    return out;
  }
  if (st.st_size == 0) {
    out.err = thrift::Error("empty file");
    return out;
  }
  thrift::Result<std::string> raw = util::ReadFile(fname_);
  if (raw.err || raw.value.empty()) return raw;
  thrift::Result<std::string> plain =
      util::UnZlib(raw.value, static_cast<size_t>(thrift::DEFAULT_MAX_MESSAGE_SIZE));
  if (plain.err) return raw;  // written uncompressed
  if (plain.value.empty() && !holdsNoContent(raw.value)) {
    // Damage right after the header: nothing came out, but not because there
    // was nothing to come.
    return {std::string(), thrift::Error("damaged zlib stream in " + fname_)};
  }
  return plain;
}

thrift::Result<std::shared_ptr<_keyStore>> LoadKeyStore(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  thrift::Result<std::shared_ptr<_keyStore>> out;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    out.err = SysError("open", path, errno);
    return out;
  }
  // A store left readable by others (made by hand, or by an older build) is made
  // private at once rather than at its next rewrite.
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    out.err = SysError("chmod", path, errno);
  }
  ::close(fd);
  if (out.err) return out;
  out.value = std::make_shared<_keyStore>(path);
  return out;
}

thrift::Result<std::shared_ptr<_keyStore>> NewKeyStore(const std::string& dir, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return {nullptr, thrift::Error("mkdir " + dir + ": " + ec.message())};
  return LoadKeyStore(dir, name);
}

// ---- storeAdmin ----

void storeAdmin::Load() {
  std::lock_guard lock(mu_);
  load();
  changed();
}

void storeAdmin::load() {
  bean_ = KeyBean::Empty();
  std::shared_ptr<_keyStore> file = keyStoreFile;
  if (!file) {
    state_ = State::kNotLoaded;
    return;
  }
  thrift::Result<std::string> content = file->Read();
  if (content.err) {
    // An empty file is a new store; any other failure keeps the file as it is.
    state_ = content.err.Text() == "empty file" ? State::kLoaded : State::kLoadFailed;
    return;
  }
  if (content.value.empty()) {
    // A stream without content: a new store, like an empty file.
    state_ = State::kLoaded;
    return;
  }
  KeyBean decoded;
  if (util::TDecode(content.value, decoded)) {
    state_ = State::kLoadFailed;
    return;
  }
  if (!decoded.admin) decoded.admin.emplace();
  if (!decoded.client) decoded.client.emplace();
  if (!decoded.mq) decoded.mq.emplace();
  if (!decoded.other) decoded.other.emplace();
  bean_ = std::move(decoded);
  state_ = State::kLoaded;
}

void storeAdmin::changed() { accountsVersion_.fetch_add(1, std::memory_order_release); }

void storeAdmin::save() {
  if (state_ != State::kLoaded) return;
  std::shared_ptr<_keyStore> file = keyStoreFile;
  if (file) (void)file->Write(util::TEncode(bean_));
}

void storeAdmin::PutAdmin(const std::string& name, std::string_view pwd, int8_t type) {
  std::lock_guard lock(mu_);
  UserBean u;
  u.name = name;
  u.pwd = util::Md5Str(pwd);
  u.type = type;
  bean_.admin->insert_or_assign(name, std::move(u));
  changed();
  save();
}

void storeAdmin::DelAdmin(const std::string& name) {
  std::lock_guard lock(mu_);
  if (bean_.admin->erase(name) == 0) return;
  changed();
  save();
}

std::optional<UserBean> storeAdmin::GetAdmin(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = bean_.admin->find(name);
  if (it == bean_.admin->end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> storeAdmin::AdminList() {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(bean_.admin->size());
  for (const auto& kv : *bean_.admin) names.push_back(kv.first);
  return names;
}

void storeAdmin::PutOther(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  bean_.other->insert_or_assign(key, value);
  save();
}

std::pair<std::string, bool> storeAdmin::GetOther(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = bean_.other->find(key);
  if (it == bean_.other->end()) return {std::string(), false};
  return {it->second, true};
}

bool storeAdmin::LoadFailed() {
  std::lock_guard lock(mu_);
  return state_ == State::kLoadFailed;
}

KeyBean storeAdmin::Snapshot() {
  std::lock_guard lock(mu_);
  return bean_;
}

}  // namespace pelkit::keystore
