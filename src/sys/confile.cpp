// JSON decoding of the configuration file.
#include "sys/confile.h"

#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "pelkit/util/file.h"
#include "sys/flag.h"

namespace sys {

namespace {

using json = nlohmann::ordered_json;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The value for `key` in object `obj`: the exact key when present, otherwise the
// last key that equals it ignoring case; null pointer when there is none.
const json* lookup(const json& obj, std::string_view key) {
  const json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (equalsIgnoreCase(it.key(), key)) folded = &it.value();
  }
  return folded;
}

bool decode(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool decode(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool decode(const json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

// Integers only (no fraction or exponent), within the range of T.
template <class T>
bool decodeInt(const json& v, T& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(i);
    return true;
  }
  return false;
}

bool decode(const json& v, int64_t& out) { return decodeInt(v, out); }
bool decode(const json& v, int32_t& out) { return decodeInt(v, out); }
bool decode(const json& v, int8_t& out) { return decodeInt(v, out); }

bool decode(const json& v, LevelDBConfig& out);
bool decode(const json& v, SQLiteConfig& out);
bool decode(const json& v, DBConfig& out);

// A plain field: set when the key is present with a value of the right type.
template <class T>
void field(const json& obj, std::string_view key, T& out) {
  const json* v = lookup(obj, key);
  T value{};
  if (v != nullptr && decode(*v, value)) out = std::move(value);
}

// An optional field: present only when the key has a value of the right type.
template <class T>
void field(const json& obj, std::string_view key, std::optional<T>& out) {
  const json* v = lookup(obj, key);
  T value{};
  if (v != nullptr && decode(*v, value)) out = std::move(value);
}

bool decode(const json& v, LevelDBConfig& out) {
  if (!v.is_object()) return false;
  field(v, "bloom_filter_bits", out.BloomFilterBits);
  field(v, "open_files_cache", out.OpenFilesCache);
  field(v, "block_cache_size", out.BlockCacheSize);
  field(v, "write_buffer_size", out.WriteBufferSize);
  return true;
}

bool decode(const json& v, SQLiteConfig& out) {
  if (!v.is_object()) return false;
  field(v, "journal_mode", out.JournalMode);
  field(v, "sync_mode", out.SyncMode);
  field(v, "cache_size", out.CacheSize);
  field(v, "mmap_size", out.MMapSize);
  field(v, "busy_timeout", out.BusyTimeout);
  field(v, "auto_vacuum", out.AutoVacuum);
  field(v, "foreign_keys", out.ForeignKeys);
  return true;
}

bool decode(const json& v, DBConfig& out) {
  if (!v.is_object()) return false;
  field(v, "Type", out.Type);
  field(v, "Path", out.Path);
  field(v, "leveldb", out.LevelDB);
  field(v, "sqlite", out.SQLite);
  return true;
}

ConfBean decodeBean(const json& obj) {
  ConfBean b;
  if (!obj.is_object()) return b;
  field(obj, "filesize", b.FileSize);
  field(obj, "opaddr", b.Opaddr);
  field(obj, "webaddr", b.WebAddr);
  field(obj, "listen", b.Listen);
  field(obj, "admin.ssl_certificate", b.Admin_Ssl_crt);
  field(obj, "admin.ssl_certificate_key", b.Admin_Ssl_crt_key);
  field(obj, "ssl_certificate", b.Ssl_crt);
  field(obj, "ssl_certificate_key", b.Ssl_crt_key);
  field(obj, "memlimit", b.Memlimit);
  field(obj, "data.maxsize", b.DataMaxsize);
  field(obj, "init", b.Init);
  field(obj, "init.password", b.InitPassword);
  field(obj, "keystore", b.Keystore);
  field(obj, "mode", b.Mode);
  field(obj, "sync", b.Sync);
  field(obj, "compress", b.Compress);
  field(obj, "data.dir", b.KivData);
  field(obj, "prefix.slash", b.SLASH);
  field(obj, "maxsigma", b.MaxSigma);
  field(obj, "maxside", b.MaxSide);
  field(obj, "maxpixel", b.MaxPixel);
  field(obj, "resample", b.Resample);
  field(obj, "imgViewingRevProxy", b.ImgViewingRevProxy);
  field(obj, "filehash", b.FileHash);
  field(obj, "adminusername", b.AdminUserName);
  field(obj, "adminpassword", b.AdminPassword);
  field(obj, "restrict", b.Restrict);
  field(obj, "dbtype", b.DBType);
  field(obj, "db", b.DBConfig);
  field(obj, "rpc.maxconns", b.RpcMaxConns);
  field(obj, "rpc.idletimeout", b.RpcIdleTimeout);
  field(obj, "rpc.msgtimeout", b.RpcMsgTimeout);
  field(obj, "rpc.maxconnsperaddr", b.RpcMaxConnsPerAddr);
  field(obj, "http.maxconnsperaddr", b.HttpMaxConnsPerAddr);
  field(obj, "http.answermemory", b.HttpAnswerMemory);
  field(obj, "rpc.answermemory", b.RpcAnswerMemory);
  field(obj, "answer.disk", b.AnswerDisk);
  field(obj, "import.idletimeout", b.ImportIdleTimeout);
  return b;
}

}  // namespace

std::optional<ConfBean> DecodeConf(std::string_view text) {
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || doc.is_null()) return std::nullopt;
  return decodeBean(doc);
}

std::optional<ConfBean> GetConfg() {
  thrift::Result<std::string> text = pelkit::util::ReadFile(Flags.c);
  if (text.err) return std::nullopt;
  return DecodeConf(text.value);
}

void parsec() {
  auto conf = GetConfg();
  Conf = conf ? std::move(*conf) : ConfBean{};
}

}  // namespace sys
