// Fragmentation analysis and defragmentation of one data file at a time.
//
// A defragmentation copies the live records of a data file X (those whose
// content record names X, their offset and their stored length) into a
// temporary file "X_<number>", pointing each content record at its new offset
// under the record's content stripe, while readers of X are routed to the
// temporary file first. Then the temporary file and its directory are synced,
// the compacted file is mapped and published as X's mapping, one synced store
// write records X's new used length and dead bytes, the file is renamed over X
// and the directory synced. Any failure before the rename completes puts every
// moved content record back and removes the temporary file; readers stay
// correct throughout. A temporary file found at start is finished (when the
// store already records the compacted length) or undone and X compacted again;
// readers are routed to it meanwhile. A file whose records are all live would
// compact to a copy as long as its used length, which a start could not tell
// from a finished compaction: it is cut to its records' length in place
// instead, and no such copy is written. Every file operation goes through the
// engine's Env.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stor/engine.h"
#include "stor/status.h"
#include "sys/beans.h"

namespace stor {

// The temporary file name's shape: a data file name, "_", a decimal number
// (possibly negative). Answers the data file's name, or nothing.
std::optional<std::string> leftoverOf(std::string_view fileName);

class Defrag {
 public:
  explicit Defrag(fileEg& e);

  Result<sys::FragBean> analyse(std::string_view name);
  // Compacts `name`, refusing (kBusy) while another defragmentation runs.
  Status cover(std::string_view name);
  // Finishes or undoes the interrupted defragmentation whose temporary file is
  // at `path` (start-up); a file that is not such a leftover is left alone.
  Status finishLeftover(const std::string& path);

 private:
  struct Rec {
    int64_t p;  // offset of the record in the old file
    int64_t L;  // stored length
  };
  class Run;

  Status compact(std::string_view name);
  // The content records that name `name` and a place outside its old layout
  // `image` (below `end`) are pointed back at their record there; `temp` (a
  // compaction's copy, may be null) tells which copy of a content moved.
  Status restore(std::string_view name, std::string_view image, int64_t end, const File* temp);
  // The record header at p of image[0, end): nothing when it is damaged (a
  // negative or overlong length, a header cut short or all zero).
  std::optional<Rec> header(std::string_view image, int64_t end, int64_t p) const;
  std::vector<int64_t> stripesOf(std::string_view image, const std::vector<Rec>& batch) const;
  void forget(std::string_view fp);

  fileEg& e_;
  const size_t F_;  // fingerprint length
  const int64_t H_;  // header length
};

}  // namespace stor
