// The spine of the process: the service interface, the server registry, the one
// process object that starts and stops every registered service, and the pid file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pelkit/hashmap/tree_map.h"
#include "tavrin/thrift/error.h"

namespace sys {

// A service of the registry.
class Server {
 public:
  virtual ~Server() = default;
  // Stops the service; may be called while Serve still runs, and more than once.
  virtual thrift::Error Close() = 0;
  // Runs the service (it may block for the life of the process, as an accept
  // loop does); called once, in a thread of its own.
  virtual thrift::Error Serve() = 0;
};

// The server registry: services by key, started in ascending and closed in
// descending key order. Keys: 1 storage engine, 3 RPC service, 4 admin console,
// 5 client file service. Services register with Servers.Put(key, service) in
// their package's registration function, before sys::Service->Serve runs.
using ServerRegistry = pelkit::hashmap::TreeMap<int64_t, std::shared_ptr<Server>>;
extern ServerRegistry Servers;

// The process object. Serve runs start-up (options, configuration, data directory,
// logs, banner, key store, pid file, services) and never returns; Close closes
// every registered service in descending key order, ignoring their errors and
// failures, and always succeeds. Close does not end the process.
class server final : public Server {
 public:
  thrift::Error Close() override;
  thrift::Error Serve() override;
};

// The one process object.
extern Server* const Service;

// The server core's registration: records the process's arguments (without the
// program name) and puts every setting at its built-in default. Called first
// from main.
void Init(int argc, char** argv);

// The process's arguments as recorded by Init.
extern std::vector<std::string> Args;

// Starts every registered service's Serve in a thread of its own, in ascending key
// order, waiting `gap` after each start; a Serve that returns an error has it
// written with sys::FmtLog, and one that throws is caught by the recovery guard
// and reported as "service <key> failed". Returns after the last start.
void startServices(std::chrono::milliseconds gap = std::chrono::milliseconds(512));

// The start banner: a newline, seven tab-indented lines of 68 characters spelling
// KIV between '=' borders, and a final tab (492 characters).
std::string Banner();

}  // namespace sys
