// The console start's process-wide steps.
#include "ux/webstart.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "pelkit/keystore/store.h"
#include "sys/conf.h"
#include "sys/exit.h"
#include "sys/flag.h"
#include "sys/fmtlog.h"
#include "sys/logsink.h"
#include "sys/server.h"
#include "sys/shutdown.h"
#include "util/addr.h"
#include "ux/webdebug.h"

namespace ux {

namespace {

// The pause startDebugListener makes after detaching rvDebug, so the listener has time to bind
// before the start goes on; nothing checks that it did.
constexpr auto kDebugStartWait = std::chrono::milliseconds(500);

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // Only blanks, tabs, CR and LF are trimmed, and the result is a view into `s`, which must
  // outlive it. For example, "  8080\n" gives b = 2, last = 5, length 4, so "8080"; text that is
  // all white space gives an empty view.
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

void startDebugListener() {
  if (trimSpace(sys::Flags.debug).empty()) return;
  // Detached, never joined: rvDebug keeps serving until the process ends.
  std::thread(rvDebug).detach();
  std::this_thread::sleep_for(kDebugStartWait);
}

void addSignalEvent() { sys::InstallShutdownHandler(); }

std::string webAddrRecord(std::string_view webAddr) {
  std::string_view addr = trimSpace(webAddr);
  if (addr.empty()) return "";
  // A trimmed bare port such as "8080" is recorded as ":8080", which newAdminLocalWsClient later
  // prefixes with 127.0.0.1.
  return util::ParseAddr(addr).value;  // refused forms are recorded as they are
}

void initStore() { pelkit::keystore::adminStore.PutOther("webaddr", webAddrRecord(sys::WebAddr)); }

thrift::Error serveTlsThenPlain(ravlo::Ravlo& rv, const std::atomic<bool>& isClose, const ServiceTexts& texts,
                                const std::string& addr, const std::string& certFile, const std::string& keyFile) {
  thrift::Error err;
  rv.SetMaxConnsPerAddr(sys::HttpMaxConnsPerAddr);
  if (!certFile.empty() && !keyFile.empty()) {
    sys::FmtLog(texts.name, " start tls [", addr, "]");
    // A failed TLS start falls through to plain HTTP below; the warning is skipped when a close is
    // already under way.
    err = rv.HttpsStart(addr, certFile, keyFile);
    if (err && !isClose.load())
      sys::logWarn(std::string(texts.name) + " TLS start failed, serving plain HTTP: " + err.Text());
  }
  if (!isClose.load()) {
    sys::FmtLog(texts.plainStart, " [", addr, "]");
    err = rv.HttpStart(addr);
  }
  // Once isClose is set, any start error is dropped, because a server stopped by shutdown is
  // expected to return.
  if (isClose.load()) return thrift::Error();
  if (err) {
    std::cout << texts.name << " start failed: " << err.Text() << std::endl;
    (void)sys::Service->Close();
    sys::Exit(1);
  }
  return err;
}

}  // namespace ux
