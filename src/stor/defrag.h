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
// store already records the compacted length) or undone and X compacted again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pelkit/util/shared_bytes.h"
#include "stor/datafile.h"
#include "stor/engine.h"
#include "sys/beans.h"
#include "sys/errors.h"

namespace stor {

// The steps of a defragmentation, and of undoing or finishing one.
enum class DefragStep {
  kCreated,           // the temporary file exists, empty
  kBatchCopied,       // a batch of live records is in the temporary file
  kBatchPointed,      // ... and their content records point into it
  kWalked,            // every live record is copied
  kSynced,            // the temporary file and its directory are on disk
  kPublished,         // reads of the file use the compacted copy
  kCommitted,         // the new used length and dead bytes are in the store
  kRenamed,           // the compacted copy has the data file's name
  kDone,              // the directory is synced, readers are no longer routed
  kUndoBatch,         // a batch of content records points back into the old file
  kUndone,            // every content record is back; the temporary file goes next
  kLeftoverFinished,  // at start: a compacted copy was renamed into place
};

// A test hook called at every step; answering true makes that step fail.
using DefragHook = bool (*)(DefragStep step);
void SetDefragHook(DefragHook hook);

// The temporary file name's shape: a data file name, "_", a decimal number
// (possibly negative). Answers the data file's name, or nothing.
std::optional<std::string> leftoverOf(std::string_view fileName);

class Defrag {
 public:
  explicit Defrag(fileEg& e);

  sys::Outcome<sys::FragBean> analyse(std::string_view name);
  // Compacts `name`, refusing while another defragmentation runs.
  sys::ERROR cover(std::string_view name);
  // Finishes or undoes the interrupted defragmentation whose temporary file is
  // at `path` (start-up, before the engine serves).
  void finishLeftover(const std::string& path);

 private:
  struct Rec {
    int64_t p;  // offset of the record in the old file
    int64_t L;  // stored length
  };
  struct Walk;
  class Run;

  sys::ERROR compact(std::string_view name);
  // The content records that name `name` and a place outside its old layout
  // `image` (below `end`) are pointed back at their record there; `temp` (a
  // compaction's copy, may be -1) tells which copy of a content moved.
  Error restore(std::string_view name, std::string_view image, int64_t end, int temp);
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
