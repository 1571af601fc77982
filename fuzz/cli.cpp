// Fuzz target: the command-line tool's export and import commands against a
// console that answers what the input gives: status bytes and records, each
// sent once the console has received a given number of the tool's messages,
// over a real WebSocket connection on loopback (the tool's own client). What
// must hold:
// - an export succeeds only on the console's 0, and its dump then holds
//   exactly the records the console sent before it (metadata records as sent,
//   the pairs of each unit of an incremental export, file units as sent);
// - an import succeeds only on a 0 that the console sent after it had
//   received every record of the dump (a 0 racing the end marker is the
//   console's answer to records all sent).
// Input: byte 0 the command (mod 5; bit 3: -gz, bit 4: -cover); for imports a
// 2-byte length and the dump file; then steps, each a byte (messages the
// console must have received first: mod 4 for imports, mod 2 for exports), a
// 2-byte length and the message.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/support.h"
#include "pelkit/compress/compress.h"
#include "ravlo/ravlo.h"
#include "ravlo/websocket.h"
#include "stub/records.h"
#include "sys/conf.h"
#include "sys/dump.h"
#include "sys/dumpcmd.h"
#include "sys/flag.h"
#include "sys/ws.h"

namespace {

namespace fs = std::filesystem;

struct Step {
  size_t after = 0;  // messages received first
  std::string msg;
};

// The console's script and what it saw, for the one connection of an input.
struct Console {
  std::mutex mu;
  bool active = false;
  std::vector<Step> steps;
  size_t next = 0;      // the first step not sent
  size_t received = 0;  // messages received from the tool
  size_t needed = 0;    // an import's messages before the end: the control byte and every record
  int status = -1;      // the first status byte sent
  bool statusAfterAll = false;
  std::vector<std::string> recordsBeforeStatus;

  // Sends every step that is due; closes once the script is over.
  void sendDue(ravlo::Websocket& ws) {
    while (next < steps.size() && steps[next].after <= received) {
      const std::string& m = steps[next++].msg;
      if (m.size() == 1 && status < 0) {
        status = static_cast<uint8_t>(m[0]);
        statusAfterAll = received >= needed;
      } else if (m.size() != 1 && status < 0) {
        recordsBeforeStatus.push_back(m);
      }
      (void)ws.SendBinary(m);
    }
    if (next == steps.size()) (void)ws.Close();
  }
};

Console console;
bool importing = false;

void OnMessage(ravlo::HttpContext& ctx) {
  ravlo::Websocket& ws = *ctx.WS;
  const auto msg = ws.Read();
  std::lock_guard l(console.mu);
  if (!console.active) return;
  ++console.received;
  console.sendDue(ws);
}

int StartConsole() {
  static ravlo::Ravlo* rv = [] {
    auto* r = ravlo::NewRavlo().release();
    ravlo::WebsocketConfig c;
    c.OnOpen = [](ravlo::HttpContext& ctx) {
      std::lock_guard l(console.mu);
      if (console.active) console.sendDue(*ctx.WS);
    };
    for (const char* uri : {"/export", "/exportincr", "/exportfile", "/import", "/importfile"})
      r->HandleWebSocketBindConfig(uri, OnMessage, c);
    std::thread([r] { r->HttpStart("127.0.0.1:0"); }).detach();
    for (int i = 0; i < 5000 && r->ListenPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (r->ListenPort() == 0) abort();
    return r;
  }();
  return rv->ListenPort();
}

struct Input {
  std::string_view in;
  uint8_t byte() {
    if (in.empty()) return 0;
    const uint8_t b = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return b;
  }
  std::string_view piece() {
    const size_t n = std::min<size_t>(size_t{byte()} << 8 | byte(), in.size());
    std::string_view b = in.substr(0, n);
    in.remove_prefix(n);
    return b;
  }
};

// The records of the dump the export wrote (its name may have a range appended).
std::vector<std::string> DumpRecords(const std::string& dir, uint8_t kind, bool gz) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) {
    if (f.path().filename().string().rfind("dump", 0) != 0) continue;
    auto r = sys::dump::Reader::Open(f.path());
    if (r.err) abort();
    uint8_t k = 0, compression = 0;
    if (!r.value.Header(k, compression) || k != kind || compression != (gz ? 1 : 0)) abort();
    std::string rec;
    thrift::Error err;
    while (r.value.Next(kind, 1 << 26, rec, err)) {
      if (gz) {
        auto plain = pelkit::compress::UnZlib(rec, 1 << 26);
        if (plain.err) abort();
        rec = plain.value;
      }
      out.push_back(rec);
    }
    if (err) abort();
  }
  return out;
}

// The records of an import's dump file.
size_t RecordsIn(const std::string& path, uint8_t kind) {
  auto r = sys::dump::Reader::Open(path);
  if (r.err) return 0;
  uint8_t k = 0, compression = 0;
  if (!r.value.Header(k, compression)) return 0;
  std::string rec;
  thrift::Error err;
  size_t n = 0;
  while (r.value.Next(kind, 1 << 26, rec, err)) ++n;
  return n;
}

// What the dump of a successful export must hold, from the records sent.
std::vector<std::string> Expected(int command, const std::vector<std::string>& sent) {
  std::vector<std::string> out;
  for (const std::string& m : sent) {
    if (command == 0) {
      out.push_back(m);
    } else if (command == 1) {
      auto beans = stub::BytesToSnapshotBeans(m);
      if (beans.err) continue;
      for (const stub::SnapshotBean& b : beans.value.beans()) {
        auto bytes = stub::ToBytes(b);
        if (!bytes.err) out.push_back(bytes.value);
      }
    } else if (!stub::BytesToSnapshotFile(m).err) {
      out.push_back(m);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = [] {
    const int p = StartConsole();
    sys::ImportIdleTimeout = std::chrono::seconds(2);  // a console whose script waits for more
    sys::AdminWsClient = [p](bool, const std::string&, const std::string&, const std::string& uri,
                             const std::string& user, const std::string& pwd) {
      const std::string base = "127.0.0.1:" + std::to_string(p);
      return sys::NewKivClient("ws://" + base + uri, "http://" + base, user, pwd);
    };
    return p;
  }();
  (void)port;
  Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  const uint8_t flags = in.byte();
  const int command = flags % 5;
  const std::string dir = fuzz::ScratchDir() + "/cli";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  sys::Flags = {};
  sys::Flags.user = "admin";
  sys::Flags.pwd = "pw";
  sys::Flags.o = dir + "/dump";
  sys::Flags.start = 1;
  sys::Flags.limit = 10;
  sys::Flags.gz = flags & 8;
  sys::Flags.cover = flags & 16;
  importing = command >= 3;
  if (importing) fuzz::WriteFile(sys::Flags.o, in.piece());
  {
    std::lock_guard l(console.mu);
    console.steps.clear();
    while (!in.in.empty() && console.steps.size() < 64) {
      Step s;
      // An export sends one message: a step after more would never come.
      s.after = in.byte() % (importing ? 4 : 2);
      s.msg = std::string(in.piece());
      if (s.msg.empty()) continue;
      console.steps.push_back(std::move(s));
    }
    console.active = true;
    console.next = console.received = 0;
    console.statusAfterAll = false;
    console.needed = importing ? 1 + RecordsIn(sys::Flags.o, command == 3 ? sys::dump::kMeta : sys::dump::kFile) : 0;
    console.status = -1;
    console.recordsBeforeStatus.clear();
  }
  std::ostringstream out;
  int code = 1;
  switch (command) {
    case 0: code = sys::exportmeta(out); break;
    case 1: code = sys::exportincr(out); break;
    case 2: code = sys::exportfile(out); break;
    case 3: code = sys::importmeta(out); break;
    case 4: code = sys::importfile(out); break;
  }
  std::lock_guard l(console.mu);
  console.active = false;
  if (code != 0) return 0;
  if (console.status != 0) abort();  // success without the console's 0
  if (importing) {
    if (!console.statusAfterAll) abort();  // a 0 sent before every record had come
    return 0;
  }
  const uint8_t kind = command == 2 ? sys::dump::kFile : sys::dump::kMeta;
  if (DumpRecords(dir, kind, command == 2 && sys::Flags.gz) != Expected(command, console.recordsBeforeStatus)) abort();
  return 0;
}
