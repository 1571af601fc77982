// kiv: the storage server and its command-line tool. Each package registers its
// services and fills its hook slots here, in a fixed order, before start-up.
#include <csignal>
#include <cstdio>

#include "keystore/keystore.h"
#include "level1/service.h"
#include "pelkit/image/image.h"
#include "quillo/logger/logger.h"
#include "stor/service.h"
#include "stub/records.h"
#include "sys/server.h"
#include "util/alloc.h"
#include "ux/admin_service.h"
#include "ux/client_service.h"
#include "ux/webdebug.h"
#include "ux/wsclient.h"

int main(int argc, char** argv) {
  ux::PrepareProfiling(argc, argv);  // may run the program again, before anything else
  // A peer that goes away must not end the process: writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  util::SetAllocatorPolicy();
  logger::Init();
  // The stored-record schema, before anything encodes or decodes a record.
  if (thrift::Error err = stub::RegisterSchema()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  sys::Init(argc, argv);
  // Registration, in order: the key store, the RPC service, the storage engine,
  // the web services (each package adds its call here as it arrives).
  keystore::Register();
  if (thrift::Error err = pelkit::image::Register()) logger::Warn("image transforms: ", err);
  level1::Register();
  stor::Register();
  ux::RegisterAdmin();
  ux::RegisterClient();
  ux::RegisterWsClient();
  (void)sys::Service->Serve();  // never returns: the process ends by sys::Exit
  return 0;
}
