// JSON decoding of the configuration file.
#include "sys/confile.h"

#include <cctype>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "pelkit/util/file.h"
#include "sys/flag.h"

namespace sys {

namespace {

using json = nlohmann::ordered_json;

// An ASCII case fold done byte by byte; bytes go through unsigned char because tolower is
// undefined for negative values other than EOF.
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
  // An exact key returns at once whatever its position; otherwise the last case-insensitive match
  // wins. Example, key "filesize": {"FileSize":1,"FILESIZE":2} gives 2, and
  // {"FILESIZE":2,"filesize":3} gives 3.
  const json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (equalsIgnoreCase(it.key(), key)) folded = &it.value();
  }
  return folded;
}

bool decode(const json& v, std::string& out) {
  // Each decode leaves `out` untouched and returns false when the JSON type differs, so a
  // wrong-typed value never overwrites anything.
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
  // Any JSON number is taken, integers included.
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

// Integers only (no fraction or exponent), within the range of T.
template <class T>
bool decodeInt(const json& v, T& out) {
  // Unsigned values are tested against T's maximum only; for int8_t, 300 is refused because 300 >
  // 127. Floats such as 1.0 match neither branch and are refused.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    // Signed values must lie within both bounds of T; for int8_t, -200 is refused because it is
    // below -128.
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(i);
    return true;
  }
  return false;
}

bool decode(const json& v, int64_t& out) { return decodeInt(v, out); }
bool decode(const json& v, int32_t& out) { return decodeInt(v, out); }
bool decode(const json& v, int8_t& out) { return decodeInt(v, out); }

// Declared ahead so that field can decode the nested records and the decode of DBConfig can reach
// the LevelDB and SQLite blocks.
bool decode(const json& v, LevelDBConfig& out);
bool decode(const json& v, SQLiteConfig& out);
bool decode(const json& v, DBConfig& out);

// A plain field: set when the key is present with a value of the right type.
template <class T>
void field(const json& obj, std::string_view key, T& out) {
  const json* v = lookup(obj, key);
  // Decoding goes into a fresh value, so a key with the wrong type leaves `out` at its default or
  // earlier value.
  T value{};
  if (v != nullptr && decode(*v, value)) out = std::move(value);
}

// An optional field: present only when the key has a value of the right type.
template <class T>
void field(const json& obj, std::string_view key, std::optional<T>& out) {
  const json* v = lookup(obj, key);
  // A wrong-typed or absent key leaves the optional as it was, empty for a fresh ConfBean.
  T value{};
  if (v != nullptr && decode(*v, value)) out = std::move(value);
}

bool decode(const json& v, LevelDBConfig& out) {
  if (!v.is_object()) return false;
  // Nested keys are looked up with the same case folding; keys that are absent stay 0.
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
  // "Type" and "Path" are capitalised here, but lookup folds case, so "type" and "path" are found
  // too.
  field(v, "Type", out.Type);
  field(v, "Path", out.Path);
  field(v, "leveldb", out.LevelDB);
  field(v, "sqlite", out.SQLite);
  return true;
}

ConfBean decodeBean(const json& obj) {
  ConfBean b;
  // A top-level value that is not an object yields a ConfBean with every field empty.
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
  // With exceptions off, invalid text yields a discarded value rather than throwing.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // Only invalid text and JSON null give no bean; an array or a number still yields an empty
  // ConfBean through decodeBean.
  if (doc.is_discarded() || doc.is_null()) return std::nullopt;
  return decodeBean(doc);
}

namespace {

// Keeps the first parse error of a SAX pass and nothing else: the parser
// reports where it stopped without throwing.
struct ErrorOnly : nlohmann::json_sax<json> {
  std::string error;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at line 1, column 9: ..."
    std::string what = ex.what();
    // The bracketed prefix is cut only when the text starts with it and has "] " after it; other
    // messages keep their full text.
    if (size_t at = what.find("] "); what.starts_with("[json.exception.") && at != std::string::npos) {
      what.erase(0, at + 2);
    }
    if (size_t at = what.find(": "); at != std::string::npos) {
      what.insert(at, " (byte " + std::to_string(byte) + ")");
    }
    error = std::move(what);
    return false;
  }
};

}  // namespace

std::string WhyTextGivesNoSettings(std::string_view text) {
  ErrorOnly sax;
  if (!json::sax_parse(text.begin(), text.end(), &sax)) {
    // An error with no parse_error call, and so no text, falls back to a generic reason.
    return sax.error.empty() ? "it is not JSON" : sax.error;
  }
  // The text is known to be valid JSON here; the second parse only learns its top-level type.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) return "";
  if (doc.is_null()) return "it is JSON null, not an object";
  return std::string("it is a JSON ") + doc.type_name() + ", not an object";
}

std::string WhyConfFileGivesNoSettings() {
  std::error_code ec;
  const std::filesystem::path file(Flags.c);
  // A file that does not exist gives no message, and the defaults are used silently; when
  // existence cannot be checked (ec set), the read below reports why.
  if (!std::filesystem::exists(file, ec) && !ec) return "";
  // The absolute, normalised path is only for the message; when it cannot be formed, the text of
  // -c is shown instead.
  const std::string where = std::filesystem::absolute(file, ec).lexically_normal().string();
  std::string why;
  if (thrift::Result<std::string> text = pelkit::util::ReadFile(Flags.c); text.err) {
    why = "it cannot be read: " + text.err.Text();
  } else {
    why = WhyTextGivesNoSettings(text.value);
  }
  if (why.empty()) return "";
  return "the configuration file " + (where.empty() ? Flags.c : where) +
         " gives no settings, so the built-in defaults are used: " + why;
}

std::optional<ConfBean> GetConfg() {
  // An unreadable file and undecodable text both give no bean.
  thrift::Result<std::string> text = pelkit::util::ReadFile(Flags.c);
  if (text.err) return std::nullopt;
  return DecodeConf(text.value);
}

void parsec() {
  auto conf = GetConfg();
  // Without a bean, Conf is set to an empty ConfBean, so every configured field reads as absent.
  Conf = conf ? std::move(*conf) : ConfBean{};
}

}  // namespace sys
