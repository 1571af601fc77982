// The storage hook slots: replaceable operations that the storage engine (and
// the key store) fill once during start-up, before any service runs, and that
// every network service and command calls instead of calling the engine.
// Slots are read without locking; they are written only while the process is
// still single-threaded and never changed afterwards. Calling an empty slot
// throws std::bad_function_call (a programming error).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelkit/util/shared_bytes.h"
#include "sys/beans.h"
#include "sys/errors.h"
#include "tavrin/thrift/error.h"

namespace stub {
class SnapshotBean;
class SnapshotBeans;
class SnapshotFile;
}  // namespace stub

namespace sys {

class AnswerBudget;

// A value together with a business error; the value is meaningful only when
// `err` is null.
template <class T>
struct Outcome {
  T value{};
  ERROR err = nullptr;
};

// Export visitors: called once per record, in the engine's order, on the
// calling thread. The record is valid only during the call. ExportData stops
// when its visitor answers false; the other exports do not consult the answer.
using BeanVisitor = std::function<bool(const stub::SnapshotBean&)>;
using BeansVisitor = std::function<bool(const stub::SnapshotBeans&)>;
// A file's unit comes without its data (id, path and compression type set),
// and the decoded content beside it: a view of a mapped file or of memory
// counted for the export, never copied into the unit.
using FileVisitor = std::function<bool(const stub::SnapshotFile& unit, std::string_view data)>;

// Opens the key store under the data directory `dir`. Filled by keystore::Init.
extern std::function<void(std::string_view dir)> KeyStoreInit;

// The storage slots are filled by stor::Register with the engine's operations
// named below. A slot called while the storage engine starts waits a while for
// it; one called when no engine serves answers 5104. A failure is never
// answered as an empty success: reads answer their value empty with a null
// error only for a path that is not stored, and an error for any failure.

// Number of stored paths. Filled by stor::fileEg::count.
extern std::function<int64_t()> Count;
// Highest path id given so far. Filled by stor::fileEg::seq.
extern std::function<int64_t()> Seq;
// Stores `data` under `path` with a compression type; the value is the path id.
// Filled by stor::fileEg::append.
extern std::function<Outcome<int64_t>(std::string_view path, std::string_view data,
                                      int32_t compressType)>
    AppendData;
// The content stored under `path`, decompressed; empty with no error when the
// path is not stored. Filled by stor::fileEg::getData.
extern std::function<Outcome<pelkit::util::SharedBytes>(std::string_view path)> GetData;

// Where the decoded bytes of one answer may go, asked once their length is
// known and before a byte is decoded: a stored form under kCountedAnswer (see
// answer_budget.h) decodes into memory uncounted; one under 1 MiB into memory
// counted in `memory` for `address`; a larger one, or one that memory has no
// room for, into a temporary file beside the data files, counted once in
// `disk` and shared by every reader of the same content while any holds it.
// Where neither has room, the read fails with `refused` set and `why` naming
// the bound that held (the disk budget, or the free space the disk keeps for
// the store); nothing was decoded then.
struct DecodeTarget {
  std::string address;  // the client's, "ip" or "ip:port"
  AnswerBudget* memory = nullptr;
  AnswerBudget* disk = nullptr;
  bool refused = false;
  std::string why = {};
};
// Where a file export decodes each file (see DecodeTarget). A file that finds
// no room is decoded again once `retry` (which waits a while) answers true;
// when it answers false the export ends refused. Nothing of the file was
// decoded meanwhile.
struct ExportPlacement {
  DecodeTarget to;
  std::function<bool()> retry;
};
// GetData whose decoded bytes go where `to` says (see DecodeTarget); an
// uncompressed content is the mapped stored view as for GetData. Filled by
// stor::fileEg::getDataTo.
extern std::function<Outcome<pelkit::util::SharedBytes>(std::string_view path, DecodeTarget& to)> GetDataTo;
// Filled by stor::fileEg::delData.
extern std::function<ERROR(std::string_view path)> DelData;
// True when the path is stored. Filled by stor::fileEg::has.
extern std::function<Outcome<bool>(std::string_view path)> Has;
// Files whose path begins with `prefix`. Filled by stor::fileEg::findLike.
extern std::function<Outcome<std::vector<PathBean>>(std::string_view prefix)> FindLike;
// At most `limit` files, path ids downward from `start`. Filled by stor::fileEg::findLimit.
extern std::function<Outcome<std::vector<PathBean>>(int64_t start, int64_t limit)> FindLimit;
// Compacts the data file named `node`. Filled by stor::fileEg::defragAndCover.
extern std::function<ERROR(std::string_view node)> DefragAndCover;
// Filled by stor::fileEg::fragAnalysis.
extern std::function<Outcome<FragBean>(std::string_view node)> FragAnalysis;
// True when the data file at `fullPath` holds no record yet. Filled by
// stor::isEmptyBigFile (it needs no running engine).
extern std::function<bool(std::string_view fullPath)> IsEmptyBigFile;
// Renames `path` to `newpath`. Filled by stor::fileEg::modify.
extern std::function<ERROR(std::string_view path, std::string_view newpath)> Modify;

// Every metadata pair. Filled by stor::exportData.
extern std::function<thrift::Error(BeanVisitor visitor)> ExportData;
// The metadata of path ids in a range. Filled by stor::exportByIncr.
extern std::function<ERROR(int64_t start, int64_t limit, BeansVisitor visitor)> ExportByIncr;
// The contents of path ids in a range, decoded where `place` says (in plain
// memory when null). Filled by stor::exportFile.
extern std::function<ERROR(int64_t start, int64_t limit, ExportPlacement* place, FileVisitor visitor)> ExportFile;
// The metadata of chosen paths. Filled by stor::exportByPaths.
extern std::function<ERROR(std::span<const std::string> paths, BeansVisitor visitor)>
    ExportByPaths;
// Imports one metadata pair; `cover` replaces an existing pair. Filled by stor::importData.
extern std::function<thrift::Error(const stub::SnapshotBean& bean, bool cover)> ImportData;
// For a metadata pair that is a content record: the name of the data file
// (under kivfile/) that the stored content record under its key names; none
// for any other pair. Filled by stor::contentDataFile.
extern std::function<std::optional<std::string>(const stub::SnapshotBean& bean)> ContentDataFile;
// Imports one exported file. Filled by stor::importFile.
extern std::function<ERROR(const stub::SnapshotFile& file)> ImportFile;

}  // namespace sys
