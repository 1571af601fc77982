// Decoding a stored form for one answer where its decode target says (see
// sys::DecodeTarget): sized from the record before a byte is decoded, then
// into memory counted for the client's address, or into an unnamed temporary
// file beside the data files that every concurrent reader of the same record
// shares (one decoding, one copy, sent from the page cache), gone with its
// last reader. A temporary file is made only while its disk keeps, after it,
// the free space the data files and the metadata store need (kStoreReserve
// beside the next data file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pelkit/util/shared_bytes.h"
#include "stor/status.h"
#include "sys/hooks.h"

namespace stor {

// Decoded contents from this size on go to a temporary file.
inline constexpr int64_t kFileAnswer = 1 << 20;
// Free bytes that temporary files leave to the metadata store on their disk,
// beside one data file's size (the next data file is made ahead, whole).
inline constexpr int64_t kStoreReserve = int64_t{256} << 20;
// Names of the temporary files where the file system makes no unnamed ones;
// each is removed as soon as it is made, and at the next start if a kill came
// in between.
inline constexpr const char* kAnswerFilePrefix = ".answer-";

// One stored form to decode for an answer.
struct AnswerSource {
  std::string key;  // names the record (its content and location): readers of one key share a file
  int32_t type = 0;  // its compression type (a compressing one)
  pelkit::util::SharedBytes stored;
  size_t maxOut = 0;  // a decoded length past this is damage
  std::string dir;  // where temporary files go (the data files' directory)
  int64_t keepFree = 0;  // free bytes of dir's disk that temporary files never take
  // True when the decoded bytes are the content the record was stored for.
  std::function<bool(std::string_view decoded)> verify;
};

// The decoded bytes of `src` into `*out`, placed as `to` allows. kRefused (with
// to.refused set and to.why saying which disk bound held) when neither memory
// nor disk has room for them now: nothing was decoded then. kCorruption for
// bytes that do not decode or verify.
Status decodeAnswer(const AnswerSource& src, sys::DecodeTarget& to, pelkit::util::SharedBytes* out);

// Removes the named temporary files a killed process left in `dir`.
void sweepAnswerFiles(const std::string& dir);

// Temporary files of decoded answers alive now (for tests and figures).
int64_t liveAnswerFiles();

}  // namespace stor
