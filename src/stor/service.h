// The storage engine as the registry's service of key 1: its registration fills
// the storage hook slots, Serve opens the metadata store and the engine, Close
// stops them.
#pragma once

#include "stor/engine.h"
#include "sys/server.h"
#include "tavrin/thrift/error.h"

namespace stor {

// The registry's service of key 1. Serve opens the metadata store and starts the
// engine (a store that cannot be opened prints "init error:" and the message and
// ends the process with code 1); Close stops the engine and closes the stores.
class servie final : public sys::Server {
 public:
  thrift::Error Serve() override;
  thrift::Error Close() override;
};

// Puts the service into the server registry under key 1, fills the storage hook
// slots with the engine's operations and takes the first memory sample. Called
// once from main, before start-up.
void Register();

// Opens the metadata store configured in sys::Conf ("db", else "dbtype") and
// starts an engine over it as the running one; the sampler of memory figures
// starts with the first engine. Answers the store's or the engine's error.
Error initStore();
// Stops the running engine (operations then answer 5104) and closes every store;
// a start under way is let finish first.
Error closeStore();

// The running engine; null before initStore and after closeStore.
fileEg* Running();

}  // namespace stor
