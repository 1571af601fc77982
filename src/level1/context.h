// The per-connection state of the RPC service: whether the connection has
// authenticated and with which rights, the accepted socket, and the mutex that
// serialises the connection's handler calls and its closing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tavrin/thrift/context.h"
#include "tavrin/thrift/transport.h"

namespace level1 {

class pcontext {
 public:
  explicit pcontext(std::shared_ptr<thrift::TTransport> socket);

  const int64_t Id;  // a fresh unique id; nothing reads it
  // Set by a successful Auth; reset when its account was deleted or given
  // another password since (under mux, like the fields below).
  bool isAuth = false;
  // Whether the authenticated account may change files: administrators only.
  bool canWrite = false;
  // The account as Auth found it: its name, its stored password digest, and
  // the key store's accounts version when it was last looked up.
  std::string account;
  std::string digest;
  uint64_t accountsVersion = 0;
  const std::shared_ptr<thrift::TTransport> tt;  // the accepted socket itself
  const std::string peer;  // the client's address ("ip:port"), empty when unknown
  std::mutex mux;

  // Closes the socket once (later calls do nothing).
  void close();

 private:
  friend bool noAuthAndClose(pcontext& pc);
  bool _isClose = false;
};

std::shared_ptr<pcontext> newCliContext(std::shared_ptr<thrift::TTransport> socket);

// The call context of a connection: carries its pcontext under "CliContext".
void setCliContext(thrift::Context& ctx, pcontext* pc);
// The connection's pcontext; null when the context carries none.
pcontext* ctx2CliContext(const thrift::Context& ctx);

// True when the connection has authenticated. Otherwise closes the socket at
// once (without marking it closed) and answers false. Call under pc.mux.
bool noAuthAndClose(pcontext& pc);

}  // namespace level1
