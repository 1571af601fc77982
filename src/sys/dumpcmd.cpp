// The five export and import commands over the console's WebSocket endpoints.
#include "sys/dumpcmd.h"

#include <fcntl.h>
#include <stdio.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pelkit/compress/compress.h"
#include "stub/records.h"
#include "sys/conf.h"
#include "sys/dump.h"
#include "sys/flag.h"
#include "sys/ws.h"

namespace sys {

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kDone = 0;
constexpr uint8_t kVerifyFail = 1;
constexpr uint8_t kDataError = 2;
// Client control bytes of the imports.
constexpr char kEndOfRecords = 1;
constexpr char kCoverOn = 2;
constexpr char kCoverOff = 3;
// How long an import whose send failed waits for the console's answer. The
// wait ends as soon as the connection does, so it costs nothing when the
// console closed; it is long so that a busy machine still lets the tool read
// the reason the console gave for ending the import.
constexpr auto kAnswerAfterLoss = std::chrono::seconds(30);

// The status byte of a one-byte message; -1 for a record.
int statusOf(std::string_view msg) { return msg.size() == 1 ? static_cast<uint8_t>(msg[0]) : -1; }

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The local time in a strftime layout.
std::string localTime(const char* layout) {
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// "<time><label> <name> ( <ms> ms)".
std::string doneLine(std::string_view label, const std::string& name, int64_t startMs) {
  return localTime("%Y-%m-%d %H:%M:%S") + std::string(label) + " " + name + " ( " +
         std::to_string(nowMs() - startMs) + " ms)\n";
}

std::string verifyFailLine() {
  return "verification fail,user:" + Flags.user + " or pwd:" + MaskPassword(Flags.pwd) +
         " is incorrect\n";
}

thrift::Result<WSRef> connect(const std::string& uri) {
  return AdminWsClient(Flags.tls, Flags.p, Flags.host, uri, Flags.user, Flags.pwd);
}

// 16 bytes: start and limit, each big-endian signed 64-bit.
std::string rangeRequest(int64_t start, int64_t limit) {
  std::string out;
  for (int64_t v : {start, limit}) {
    auto u = static_cast<uint64_t>(v);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
  }
  return out;
}

// Renames a finished dump to <name>_<start>_<lastId> without replacing any file;
// the name it ends with.
std::string renameDone(const std::string& name, int64_t lastId) {
  std::string to = name + "_" + std::to_string(Flags.start) + "_" + std::to_string(lastId);
  if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
  return name;
}

// One export: what differs between the three.
struct ExportSpec {
  std::string uri;
  std::string request;
  uint8_t kind = dump::kMeta;
  std::string defaultPrefix = "kivmeta";
  std::string_view label = "，export meta data >>";
  bool renames = false;
  // For the range exports: printed, without connecting, when -start or -limit
  // is not above 0.
  const char* needsRange = nullptr;
  // Writes the records of one message; false (after printing why) stops.
  std::function<bool(std::string_view msg, dump::Writer& w, int64_t& lastId, std::ostream& out)> onRecord;
};

// Creates the dump file; prints why not and answers false when it cannot.
bool createDump(const ExportSpec& spec, std::string& name, dump::Writer& w, std::ostream& out) {
  name = Flags.o.empty() ? spec.defaultPrefix + localTime("%Y%m%d%H%M%S") : Flags.o;
  if (!Flags.o.empty()) {
    fs::path parent = fs::path(name).parent_path();
    std::error_code ec;
    if (!parent.empty()) fs::create_directories(parent, ec);
  }
  bool exists = false;
  auto created = dump::Writer::Create(name, spec.kind, exists);
  if (created.err) {
    if (exists) {
      out << "file already exists: " << name << "\n";
    } else {
      out << created.err.Text() << "\n";
    }
    return false;
  }
  w = std::move(created.value);
  return true;
}

// A range export of `uri`; the finished dump is renamed.
ExportSpec rangeSpec(std::string uri, const char* needsRange) {
  ExportSpec spec;
  spec.uri = std::move(uri);
  spec.request = rangeRequest(Flags.start, Flags.limit);
  spec.renames = true;
  spec.needsRange = needsRange;
  return spec;
}

// The tool's exit code: 0 only when the console finished the export and the
// dump is whole; every failure is 1.
int runExport(const ExportSpec& spec, std::ostream& out) {
  if (spec.needsRange && !(Flags.start > 0 && Flags.limit > 0)) {
    out << spec.needsRange << "\n";
    return 1;
  }
  auto dialled = connect(spec.uri);
  if (dialled.err) {
    out << "export error: " << dialled.err.Text() << "\n";
    return 1;
  }
  WSRef ws = dialled.value;
  std::string name;
  dump::Writer w;
  if (!createDump(spec, name, w, out)) {
    (void)ws->Close();
    return 1;
  }
  const int64_t start = nowMs();
  (void)ws->Send(spec.request);
  (void)w.Header(Flags.gz && spec.kind == dump::kFile);
  int code = 1;
  bool answered = false;
  int64_t lastId = 0;
  thrift::Error err = ws->Receive([&](std::string_view msg) {
    const int status = statusOf(msg);
    if (status < 0) return spec.onRecord(msg, w, lastId, out);
    answered = true;
    if (status == kDone) {
      if (thrift::Error err = w.Close()) {
        out << err.Text() << "\n";  // the dump is not whole: not finished
      } else {
        std::string final = spec.renames ? renameDone(name, lastId) : name;
        out << doneLine(spec.label, final, start);
        code = 0;
      }
    } else if (status == kVerifyFail) {
      (void)w.Close();
      std::error_code ec;
      fs::remove(name, ec);
      out << verifyFailLine();
    } else if (status == kDataError) {
      // The console's engine failed: the dump is incomplete and keeps its first name.
      out << "export error: the console could not finish the export\n";
    }
    (void)ws->Close();
    return false;
  });
  // A lost connection leaves the dump as far as it came, under its first name.
  if (err && !answered) out << "export error: " << err.Text() << "\n";
  (void)w.Close();
  (void)ws->Close();
  return code;
}

bool writeRecord(dump::Writer& w, std::string_view bytes, std::ostream& out) {
  if (thrift::Error err = w.Record(bytes)) {
    out << err.Text() << "\n";
    return false;
  }
  return true;
}

// State shared by an import's sending task and its receiving task. The
// receiver reports the console's answer; the sender reports any other outcome
// once the receiver has had its say. Only the first report is printed.
struct ImportRun {
  explicit ImportRun(std::ostream& o) : out(o) {}
  std::ostream& out;
  std::mutex mu;
  std::condition_variable cv;
  bool reported = false;      // the outcome was printed: nothing more is
  bool answered = false;      // the console sent its answer
  bool receiverDone = false;  // the receiving task ended
  bool endSent = false;       // the end of the records is sent (or being sent)
  thrift::Error received;     // why the receiving task ended without an answer
  int code = 1;               // the tool's exit code

  // Prints `text` as the outcome with its exit code, unless one was printed.
  void say(const std::string& text, int exitCode = 1) {
    std::lock_guard l(mu);
    if (reported) return;
    reported = true;
    out << text;
    code = exitCode;
  }
  // True once the console has answered: the sender stops.
  bool answeredYet() {
    std::lock_guard l(mu);
    return answered;
  }
};

// The line for the console's answer, and the exit code that goes with it.
// A 0 that came before the end of the records was sent cannot cover them all.
std::pair<std::string, int> answerLine(int status, bool beforeEnd, std::string_view label, int64_t start,
                                       uint16_t closeCode) {
  if (status == kDone && beforeEnd) return {"import error: the console answered before the end of the records\n", 1};
  if (status == kDone) return {doneLine(label, Flags.o, start), 0};
  if (status == kVerifyFail && closeCode == kCloseNeedsAdministrator) {
    return {"verification fail,user:" + Flags.user + " is not an administrator: " +
                std::string(kNeedsAdministrator) + "\n",
            1};
  }
  if (status == kVerifyFail) return {verifyFailLine(), 1};
  if (status == kDataError) return {"data error and service disconnected\n", 1};
  return {"import error: unexpected answer from the console\n", 1};
}

// The lines that tell of the data files a metadata import still needs, from
// the console's message after its {0}: a name a line.
std::string missingDataFilesLines(std::string_view names) {
  std::string list;
  size_t n = 0;
  while (!names.empty()) {
    size_t end = names.find('\n');
    std::string_view name = names.substr(0, end);
    names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    if (name.empty()) continue;
    list.append(n++ ? ", " : "").append(name);
  }
  if (n == 0) return "";
  return "the imported metadata needs " + std::to_string(n) + " data file" + (n == 1 ? "" : "s") +
         " missing under kivfile/ of the server: " + list +
         "\ncopy them there from the server the metadata came from; until then their files fail to read\n";
}

// Receives the console's answer; a metadata import's {0} is followed by the
// names of the data files it still needs (`listsMissing`).
void receiveAnswer(ImportRun& run, WS& ws, std::string_view label, int64_t start, bool listsMissing) {
  int status = -1;
  bool beforeEnd = false;
  thrift::Error err = ws.Receive([&](std::string_view msg) {
    status = statusOf(msg);
    std::lock_guard l(run.mu);
    run.answered = true;
    beforeEnd = !run.endSent;
    return false;
  });
  std::string missing;
  if (status == kDone && listsMissing) {
    err = ws.Receive([&](std::string_view msg) {
      missing = missingDataFilesLines(msg);
      return false;
    });
  }
  if (status == kVerifyFail) {
    // The console closes the connection 2 s later; its close frame tells an
    // account that lacks the right from wrong credentials.
    (void)ws.Receive([](std::string_view) { return true; });
  }
  if (run.answeredYet()) {
    auto [line, code] = answerLine(status, beforeEnd, label, start, ws.PeerCloseCode());
    run.say(missing + line, code);
  }
  std::lock_guard l(run.mu);
  run.received = err;
  run.receiverDone = true;
  run.cv.notify_all();
}

// How the sending side of an import ended.
struct Sent {
  thrift::Error lost;   // a send failed: the connection is gone
  std::string refused;  // the dump cannot be sent (the line to print)
};

// Sends the control byte, the records of the dump and the end marker; stops
// early when the console has answered.
Sent sendDump(ImportRun& run, WS& ws, uint8_t kind, const char* wrongKind) {
  Sent out;
  if ((out.lost = ws.Send(std::string(1, Flags.cover ? kCoverOn : kCoverOff)))) return out;
  auto opened = dump::Reader::Open(Flags.o);
  if (opened.err) {
    out.refused = "import error: " + opened.err.Text() + "\n";
    return out;
  }
  dump::Reader& r = opened.value;
  uint8_t fileKind = 0, compression = 0;
  if (!r.Header(fileKind, compression) || fileKind != kind) {
    out.refused = std::string(wrongKind) + "\n";
    return out;
  }
  const bool inflate = kind == dump::kFile && compression == 1;
  const size_t limit = MaxWireMessage();
  // A zlib stream is at most slightly longer than what it holds.
  const size_t stored = inflate ? limit + limit / 1024 + 64 : limit;
  std::string rec;
  thrift::Error err;
  while (!run.answeredYet() && r.Next(kind, stored, rec, err)) {
    if (inflate) {
      auto plain = pelkit::compress::UnZlib(rec, limit);
      if (!plain.err) rec = std::move(plain.value);
    }
    if (rec.size() > limit) {
      err = thrift::Error("a record of " + std::to_string(rec.size()) +
                          " bytes is longer than the message limit of " + std::to_string(limit));
      break;
    }
    if ((out.lost = ws.Send(rec))) return out;
  }
  if (err) {
    out.refused = "import error: " + err.Text() + "\n";
  } else {
    {
      std::lock_guard l(run.mu);
      if (run.answered) return out;
      run.endSent = true;
    }
    out.lost = ws.Send(std::string(1, kEndOfRecords));
  }
  return out;
}

// The tool's exit code: 0 only when the console acknowledged every record.
int runImport(std::ostream& out, const std::string& uri, uint8_t kind, std::string_view label,
              const char* wrongKind) {
  std::error_code ec;
  if (!fs::exists(Flags.o, ec)) {
    out << "file does not exist: " << Flags.o << "\n";
    return 1;
  }
  auto dialled = connect(uri);
  if (dialled.err) {
    out << "import error: " << dialled.err.Text() << "\n";
    return 1;
  }
  WSRef ws = dialled.value;
  // A console that keeps the connection but answers nothing, not even pings,
  // must not hold the tool for ever; a slow one that answers is waited for.
  ws->SetIdleDeadline(ImportIdleTimeout);
  const int64_t start = nowMs();
  ImportRun run(out);
  std::thread receiver([&] { receiveAnswer(run, *ws, label, start, kind == dump::kMeta); });
  Sent sent = sendDump(run, *ws, kind, wrongKind);
  if (sent.refused.empty()) {
    // The console answers once it has handled every record sent before the
    // end, which may be long after the last send, and closing earlier could
    // drop records it has not read yet: the wait ends with the answer, with
    // the connection, or at the idle deadline. After a failed send the answer
    // that may already be on its way is given a few seconds.
    std::unique_lock l(run.mu);
    if (sent.lost && !run.answered) {
      run.cv.wait_for(l, kAnswerAfterLoss, [&] { return run.receiverDone; });
    } else {
      run.cv.wait(l, [&] { return run.receiverDone; });
    }
  }
  if (ws->PeerCloseCode() == kCloseTryAgainLater) {
    run.say("import error: the console ended the import: " + ws->PeerCloseReason() + "\n");
  } else if (!sent.refused.empty()) {
    run.say(sent.refused);
  } else if (sent.lost) {
    run.say("import error: " + sent.lost.Text() + "\n");
  } else {
    thrift::Error why;
    {
      std::lock_guard l(run.mu);
      why = run.received;
    }
    run.say("import error: the connection ended before the console's answer" +
            (why ? ": " + why.Text() : std::string()) + "\n");
  }
  (void)ws->Close();
  receiver.join();
  std::lock_guard l(run.mu);
  return run.code;
}

}  // namespace

int exportmeta(std::ostream& out) {
  ExportSpec spec;
  spec.uri = "/export";
  spec.request = std::string(1, '\x01');
  spec.onRecord = [](std::string_view msg, dump::Writer& w, int64_t&, std::ostream& o) {
    return writeRecord(w, msg, o);
  };
  return runExport(spec, out);
}

int exportincr(std::ostream& out) {
  ExportSpec spec = rangeSpec("/exportincr",
                              "error parameter:start and limit must be assigned at the same time "
                              "or not at the same time");
  spec.onRecord = [](std::string_view msg, dump::Writer& w, int64_t& lastId, std::ostream& o) {
    auto beans = stub::BytesToSnapshotBeans(msg);
    if (beans.err) return true;  // not a unit: skipped
    lastId = beans.value.id();
    for (const stub::SnapshotBean& bean : beans.value.beans()) {
      auto bytes = stub::ToBytes(bean);
      if (bytes.err) continue;
      if (!writeRecord(w, bytes.value, o)) return false;
    }
    return true;
  };
  return runExport(spec, out);
}

int exportfile(std::ostream& out) {
  ExportSpec spec = rangeSpec("/exportfile",
                              "to export the file, you need to assign start and limit values. e.g. "
                              "-start 1 -limit 10");
  spec.kind = dump::kFile;
  spec.defaultPrefix = "kivfile";
  spec.label = "，export file data>>";
  spec.onRecord = [](std::string_view msg, dump::Writer& w, int64_t& lastId, std::ostream& o) {
    auto file = stub::BytesToSnapshotFile(msg);
    if (file.err) return true;  // not a unit: skipped
    lastId = file.value.id();
    // The message is the unit's encoding: it is stored as it came.
    if (Flags.gz) {
      auto packed = pelkit::compress::Zlib(msg);
      if (!packed.err) return writeRecord(w, packed.value, o);
    }
    return writeRecord(w, msg, o);
  };
  return runExport(spec, out);
}

int importmeta(std::ostream& out) {
  return runImport(out, "/import", dump::kMeta, "，import meta data >>",
                   "the metadata format is incorrect");
}

int importfile(std::ostream& out) {
  return runImport(out, "/importfile", dump::kFile, "，import file >>",
                   "the file data format is incorrect");
}

}  // namespace sys
