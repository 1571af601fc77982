// Export and import of metadata and file data: the units that the admin
// console's export and import endpoints and the command-line tool carry.
//
// Exports hand every unit to the visitor on the calling thread, in order. A
// store failure (anything but an absent key) or a failure inside the visitor
// ends an export with an error; only the full export heeds the visitor's
// answer. Imports write each call's pairs in one atomic write: a listing
// record gets a fresh local path id, counters and the current file's name are
// never taken over, path id records are rebuilt rather than copied, a content
// record never replaces a local one, and a used length never lowers the local
// one nor touches the current or prepared file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "stor/engine.h"
#include "stor/status.h"
#include "sys/hooks.h"

namespace stor {

// Every stored pair from one consistent view, in key order; stops when the
// visitor answers false.
Status exportData(fileEg& e, const sys::BeanVisitor& visitor);
// One unit per path id from `start` upward (never beyond the highest id
// given), until `limit` units: the listing, path, content, and (the first time
// a data file appears) node and length pairs. kInvalidArgument for a bad range.
Status exportByIncr(fileEg& e, int64_t start, int64_t limit, const sys::BeansVisitor& visitor);
// The same for chosen paths, each unit with id 0 and no listing pair;
// kInvalidArgument for none.
Status exportByPaths(fileEg& e, std::span<const std::string> paths, const sys::BeansVisitor& visitor);
// One unit per stored path id of the range, with the decompressed content and
// its compression type; ids whose path is gone are skipped without counting.
// Each content is sized from its record and decoded where `place` allows
// (plain memory when null); one that finds no room waits on place->retry, and
// the export ends kRefused when that gives up.
Status exportFile(fileEg& e, int64_t start, int64_t limit, sys::ExportPlacement* place,
                  const sys::FileVisitor& visitor);

// Imports one pair (kInvalidArgument for a bean without a key).
Status importData(fileEg& e, const stub::SnapshotBean& bean, bool cover);
// Imports several pairs in one write; `cover` gives an imported listing of a
// path that exists here a new id in place of the local one.
Status importBatch(fileEg& e, std::span<const stub::SnapshotBean* const> beans, bool cover);
// For a metadata pair that is a content record: the name of the data file that
// the store's content record under its key names (the imported one, or the
// local one an import kept); none for any other pair or a key not stored.
std::optional<std::string> contentDataFile(fileEg& e, const stub::SnapshotBean& bean);
// Stores an exported file again through the append; no error for a unit
// without a path or data.
Status importFile(fileEg& e, const stub::SnapshotFile& file);

}  // namespace stor
