// The storage hook slots, empty until their owners fill them at start-up.
#include "sys/hooks.h"

namespace sys {

// Each slot starts as an empty std::function; only the owners named in the header assign them.
std::function<void(std::string_view)> KeyStoreInit;
std::function<int64_t()> Count;
std::function<int64_t()> Seq;
std::function<Outcome<int64_t>(std::string_view, std::string_view, int32_t)> AppendData;
std::function<Outcome<pelkit::util::SharedBytes>(std::string_view)> GetData;
// The target is taken by non-const reference so that the engine can set `refused` and `why` on it.
std::function<Outcome<pelkit::util::SharedBytes>(std::string_view, DecodeTarget&)> GetDataTo;
std::function<ERROR(std::string_view)> DelData;
std::function<Outcome<bool>(std::string_view)> Has;
std::function<Outcome<std::vector<PathBean>>(std::string_view)> FindLike;
std::function<Outcome<std::vector<PathBean>>(int64_t, int64_t)> FindLimit;
std::function<ERROR(std::string_view)> DefragAndCover;
std::function<Outcome<FragBean>(std::string_view)> FragAnalysis;
std::function<bool(std::string_view)> IsEmptyBigFile;
std::function<ERROR(std::string_view, std::string_view)> Modify;
// ExportData and ImportData answer a general thrift::Error rather than a table value; ToError
// converts a table value when one is needed.
std::function<thrift::Error(BeanVisitor)> ExportData;
std::function<ERROR(int64_t, int64_t, BeansVisitor)> ExportByIncr;
std::function<ERROR(int64_t, int64_t, ExportPlacement*, FileVisitor)> ExportFile;
std::function<ERROR(std::span<const std::string>, BeansVisitor)> ExportByPaths;
std::function<thrift::Error(const stub::SnapshotBean&, bool)> ImportData;
std::function<std::optional<std::string>(const stub::SnapshotBean&)> ContentDataFile;
std::function<ERROR(const stub::SnapshotFile&)> ImportFile;

}  // namespace sys
