// The storage engine as the registry's service of key 1: its registration fills
// the storage hook slots, Serve opens the metadata store and starts the engine,
// Close stops them. The hook slots are the engine's boundary: the one place
// where a Status becomes a value of the business error table and where the
// cause of a failure is logged.
#pragma once

#include <functional>

#include "stor/engine.h"
#include "stor/status.h"
#include "sys/errors.h"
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

// The value of the business error table that answers a status (null for ok).
sys::ERROR BusinessError(const Status& s);

// Opens the metadata store configured in sys::Conf ("db", else "dbtype") and
// starts an engine over it as the running one. Reads are served as soon as the
// store is open and the counters are loaded; writes once the start is over.
// The sampler of memory figures starts with the first engine.
Status initStore();
// Stops the running engine (operations then answer 5104) and closes every store;
// a start under way is let finish first.
Status closeStore();

// The running engine; null before the store is open and after closeStore.
fileEg* Running();

// Test-only: the next starts open the store this answers, in place of the
// configured one (null restores the configured one).
void SetStoreOpenerForTest(std::function<Result<DBPtr>()> open);

}  // namespace stor
