// The command-line tool's way to an admin console: the factory behind
// sys::AdminWsClient.
#pragma once

#include <string>

#include "sys/ws.h"

namespace ux {

// Opens a WebSocket connection to the console endpoint `path`.
// With `host`: to that host ("host:port"), over TLS when `tls`, with `user` and
// `password`. Without: to the console of the data directory `dir` (sys::DataDir
// when empty) as its key store records it under "webaddr" (127.0.0.1 put before
// a bare ":port"), over TLS when this process's configuration names the
// console's certificate and key (that certificate is trusted as the console's
// own), as an account of that key store with its stored digest for password (an
// administrator when there is one). TLS certificates are verified unless
// -insecure. The handshake's Origin is "http://127.0.0.1".
thrift::Result<sys::WSRef> newAdminLocalWsClient(bool tls, const std::string& dir,
                                                 const std::string& host, const std::string& path,
                                                 const std::string& user,
                                                 const std::string& password);

// Fills sys::AdminWsClient with newAdminLocalWsClient.
void RegisterWsClient();

}  // namespace ux
