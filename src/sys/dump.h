// Dump files of the export and import commands: a kind byte (1 metadata, 2 file
// data), a compression byte (1 when file-data records are zlib streams), then
// records back to back: a metadata record is a 2-byte big-endian length and
// that many bytes, a file-data record a 4-byte big-endian length and its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/thrift/error.h"
#include "util/file.h"

namespace sys::dump {

inline constexpr uint8_t kMeta = 1;
inline constexpr uint8_t kFile = 2;
// The longest metadata record: its length field has two bytes.
inline constexpr size_t kMaxMetaRecord = 65535;

// The width of a record's length field for a dump of `kind`.
constexpr size_t LengthBytes(uint8_t kind) { return kind == kMeta ? 2 : 4; }

// A dump file being written. Created exclusively: an existing file is never
// appended to or overwritten.
class Writer {
 public:
  // Creates `path` (O_EXCL; permission bits 0666 as the umask leaves them) for
  // a dump of `kind`. On failure `exists` tells whether the file was there.
  static thrift::Result<Writer> Create(const std::string& path, uint8_t kind, bool& exists);

  // Writes the 2-byte header: the kind and the compression byte.
  thrift::Error Header(bool compressed);
  // Writes one record with the length field of the dump's kind. A metadata
  // record longer than kMaxMetaRecord is refused and nothing is written.
  // Records are collected and written in large pieces: a write failure may be
  // reported by a later record or by Close.
  thrift::Error Record(std::string_view bytes);
  // Writes what is collected, makes the file durable and closes it; the first
  // failure, if any. Later calls do nothing.
  thrift::Error Close();

 private:
  thrift::Error writeAll(std::string_view bytes);
  thrift::Error flush();

  util::File file_;
  uint8_t kind_ = kMeta;
  std::string buf_;  // records not yet written
};

// A dump file being read, record by record, through a buffer. Every record
// length is checked against the bytes left in the file (and a limit) before
// anything is allocated for it.
class Reader {
 public:
  static thrift::Result<Reader> Open(const std::string& path);

  // Reads the 2-byte header; false when the file is shorter than that.
  bool Header(uint8_t& kind, uint8_t& compression);
  // The next record of a dump of `kind` into `out`: true with a record, false
  // at the end of the file (no error) or on an error (`err` set): a length
  // field cut short, a length past the end of the file or over `maxRecord`, a
  // read failure.
  bool Next(uint8_t kind, size_t maxRecord, std::string& out, thrift::Error& err);

 private:
  // Copies `n` bytes at the current offset into `dst`; false on a short read.
  bool take(char* dst, size_t n, thrift::Error& err);

  util::File file_;
  std::string path_;
  uint64_t size_ = 0;    // file length at open
  uint64_t offset_ = 0;  // bytes consumed
  std::string buf_;
  size_t bufPos_ = 0;
};

}  // namespace sys::dump
