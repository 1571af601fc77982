// The storage engine as the registry's service of key 1: its registration fills
// the storage hook slots, Serve opens the metadata store and the engine, Close
// stops them.
#pragma once

#include "stor/engine.h"
#include "tavrin/thrift/error.h"

namespace stor {

// Fills the storage hook slots with the engine's operations and takes the first
// memory sample. Called once from main, before the services start.
void Register();

// Opens the metadata store configured in sys::Conf ("db", else "dbtype") and
// starts an engine over it as the running one; the sampler of memory figures
// starts with the first engine. Answers the store's or the engine's error.
Error initStore();
// Stops the running engine (operations then answer 5104) and closes every store.
Error closeStore();

// The running engine; null before initStore and after closeStore.
fileEg* Running();

}  // namespace stor
