// The import endpoints: records handed to the engine one by one, in order.
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>

#include "ravlo/websocket.h"
#include "stub/records.h"
#include "sys/conf.h"
#include "sys/hooks.h"
#include "util/recover.h"
#include "ux/export.h"

namespace ux {

namespace {

constexpr char kDone = 0;
constexpr char kDataError = 2;
constexpr char kEndOfRecords = 1;
constexpr char kCoverOn = 2;
constexpr char kCoverOff = 3;

// What one import connection keeps between its messages. The overwrite switch
// belongs to the connection, so that two imports never change each other's.
struct ImportState {
  bool cover = true;
  int64_t failed = 0;  // records the engine did not import
  // The data files that the imported content records name (a metadata
  // import's), at most kMaxDataFiles of them.
  std::set<std::string> dataFiles;
};

// Data file names a metadata import remembers: far more than a store has
// (each file holds up to a GiB), few enough to list in one message.
constexpr size_t kMaxDataFiles = 4096;

// Those of `names` that are not under the data directory's kivfile/.
std::vector<std::string> missingDataFiles(const std::set<std::string>& names) {
  const std::filesystem::path dir = std::filesystem::path(sys::DataDir.empty() ? "." : sys::DataDir) / "kivfile";
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    std::error_code ec;
    if (!std::filesystem::exists(dir / name, ec)) missing.push_back(name);
  }
  return missing;
}

// After a metadata import's {0}: one text message with the data files its
// content records need that are missing under kivfile/, a line each (empty
// when none), also logged at WARN so that the operator knows what to copy.
void tellMissingDataFiles(ravlo::Websocket& ws, const ImportState& st, std::string_view route) {
  std::string lines, list;
  for (const std::string& name : missingDataFiles(st.dataFiles)) {
    lines.append(name).append("\n");
    list.append(list.empty() ? "" : ", ").append(name);
  }
  if (!list.empty()) {
    const auto dir = std::filesystem::absolute(std::filesystem::path(sys::DataDir.empty() ? "." : sys::DataDir));
    wireWarn(route, "the imported content records need data files that are missing under " +
                        (dir / "kivfile").lexically_normal().string() + ": " + list +
                        "; their paths fail to read until the files are copied there");
  }
  (void)ws.SendText(lines);
}

std::mutex statesMu;
std::unordered_map<int64_t, ImportState> states;  // by connection id

// The connection's state. Only the connection's own receiving task uses it;
// map nodes stay where they are until the connection ends.
ImportState& stateOf(ravlo::Websocket& ws) {
  std::lock_guard l(statesMu);
  return states[ws.Id];
}

// An undecodable record: {2} and the connection closed at once.
void dataError(ravlo::Websocket& ws, std::string_view route, const thrift::Error& err) {
  wireWarn(route, err.Text());
  (void)ws.SendBinary(std::string_view(&kDataError, 1));
  (void)ws.Close();
}

// A one-byte message of an import connection.
void control(ravlo::Websocket& ws, ImportState& st, char byte, std::string_view route) {
  if (byte == kCoverOn) st.cover = true;
  if (byte == kCoverOff) st.cover = false;
  if (byte != kEndOfRecords) return;
  if (st.failed == 0) {
    (void)ws.SendBinary(std::string_view(&kDone, 1));
    if (route == "/import") tellMissingDataFiles(ws, st, route);
    return;
  }
  // Records were lost: the import must not end as complete.
  dataError(ws, route, thrift::Error(std::to_string(st.failed) + " records were not imported"));
}

// One message of an import connection: a control byte, or a record for
// `take`, which imports it and answers the decoding error of a bad one.
template <class Take>
void importMessage(ravlo::HttpContext& ctx, std::string_view route, const Take& take) {
  util::Recover([&] {
    ravlo::Websocket& ws = *ctx.WS;
    auto msg = ws.Read();
    ImportState& st = stateOf(ws);
    if (msg.size() == 1) return control(ws, st, msg.data()[0], route);
    if (thrift::Error err = take(msg.view(), st)) dataError(ws, route, err);
  });
}

}  // namespace

void forgetImportState(ravlo::Websocket& ws) {
  std::lock_guard l(statesMu);
  states.erase(ws.Id);
}

void importHandler(ravlo::HttpContext& ctx) {
  importMessage(ctx, "/import", [](std::string_view msg, ImportState& st) {
    auto bean = stub::BytesToSnapshotBean(msg);
    if (bean.err) return bean.err;
    if (thrift::Error err = sys::ImportData(bean.value, st.cover)) {
      ++st.failed;
      wireWarn("/import", err.Text());
    } else if (sys::ContentDataFile && st.dataFiles.size() < kMaxDataFiles) {
      if (auto name = sys::ContentDataFile(bean.value)) st.dataFiles.insert(std::move(*name));
    }
    return thrift::Error();
  });
}

void importfileHandler(ravlo::HttpContext& ctx) {
  importMessage(ctx, "/importfile", [&ctx](std::string_view msg, ImportState& st) {
    // The decoded record copies the file's bytes: they count with the message.
    if (!ctx.WS->Hold(msg.size())) {
      wireWarn("/importfile", ravlo::kNoRoomForMessages);
      (void)ctx.WS->Close(ravlo::kCloseTryAgainLater, ravlo::kNoRoomForMessages);
      return thrift::Error();
    }
    auto file = stub::BytesToSnapshotFile(msg);
    if (file.err) return file.err;
    const std::string& path = stub::GetPath(&file.value);
    // Keeping existing entries keeps a stored path's content as it is.
    if (!st.cover && !path.empty()) {
      sys::Outcome<bool> has = sys::Has(path);
      if (has.err) {
        ++st.failed;
        wireWarn("/importfile", path + ": " + has.err->Error().Text());
        return thrift::Error();
      }
      if (has.value) return thrift::Error();
    }
    sys::ERROR err = sys::ImportFile(file.value);
    if (err && err != sys::ERR_EXIST) {
      ++st.failed;
      wireWarn("/importfile", path + ": " + err->Error().Text());
    }
    return thrift::Error();
  });
}

}  // namespace ux
