// What the console's start does for the whole process, beside serving its own
// routes: the debug listener, the one shutdown signal handler, and the record
// of the console's address in the key store for the command-line tool.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "ravlo/ravlo.h"
#include "tavrin/thrift/error.h"

namespace ux {

// Names one web service in its start lines: "<name> start tls [addr]", then
// "<plainStart> [addr]", and "<name> start failed: <error>" on the console.
struct ServiceTexts {
  const char* name;        // "webAdmin", "client"
  const char* plainStart;  // "webAdmin start", "client listen"
};

// The request body limit of the web routes that take forms, and of those that
// take none: no form of the console comes near it, and a request not yet
// authenticated can make the server hold no more.
inline constexpr int64_t kFormBodyLimit = 1 << 20;
// The room an upload's multipart framing (boundaries, part headers, the other
// fields) gets beside the largest storable file.
inline constexpr int64_t kUploadFraming = 1 << 20;

// Serves `rv` on `addr`: with TLS when both PEM files are given, then plain
// HTTP when TLS could not start (or no certificate is set), unless `isClose`
// was set meanwhile. One client address may hold sys::HttpMaxConnsPerAddr of
// its connections. When neither can serve, prints the failure, closes every
// service and ends the process with code 1. Returns when the server stops.
thrift::Error serveTlsThenPlain(ravlo::Ravlo& rv, const std::atomic<bool>& isClose, const ServiceTexts& texts,
                                const std::string& addr, const std::string& certFile, const std::string& keyFile);

// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// Starts the debug listener (rvDebug) in a task of its own when -debug is set,
// and gives it 500 ms to come up.
void startDebugListener();

// Installs the process's one handler of the signals 15, 2 and 10: it logs
// "services closing down", closes every registered service (5, 4, 3, 1), logs
// "services stopped" and ends the process with code 0. Later signals do nothing.
void addSignalEvent();

// The console's address as the key store records it: trimmed; a bare port of
// four or five digits with ':' in front; any other text as it is.
std::string webAddrRecord(std::string_view webAddr);

// Records webAddrRecord(sys::WebAddr) under "webaddr" in the key store.
void initStore();

}  // namespace ux
