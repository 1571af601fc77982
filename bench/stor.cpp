// The storage engine's costs beside raw LevelDB: 1 KiB values written and read by
// 1, 4 and 16 threads, through LevelDB directly and through the metadata stores;
// and what checking a read against its fingerprint costs beside the whole read.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "stor/committer.h"
#include "stor/db.h"
#include "stor/engine.h"
#include "stor/fingerprint.h"

namespace {

// The 1 KiB value written by every put and every preload.
const std::string kValue(1024, 'v');

// mkdtemp replaces the XXXXXX in place, so the template must be a writable string; it answers the
// new directory's path.
std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivbench_XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// Encodes i as 8 big-endian bytes, so key order matches numeric order: 258 becomes six zero bytes,
// then 0x01, then 0x02.
std::string keyOf(uint64_t i) {
  std::string k(8, '\0');
  for (int b = 7; b >= 0; --b, i >>= 8) k[b] = static_cast<char>(i & 0xFF);
  return k;
}

// ---- raw LevelDB ----
leveldb::DB* raw = nullptr;
std::string rawDir;
std::atomic<uint64_t> rawSeq{0};

// Runs once per benchmark run, before its threads start. It opens a fresh database, resets the
// counter and preloads keys 0 to 9999 for the gets.
void rawSetup(const benchmark::State& state) {
  rawDir = tempDir();
  leveldb::Options o;
  o.create_if_missing = true;
  leveldb::DB::Open(o, rawDir, &raw);
  rawSeq = 0;
  leveldb::WriteOptions wo;
  wo.sync = state.range(0) != 0;
  for (uint64_t i = 0; i < 10000; ++i) raw->Put(leveldb::WriteOptions(), keyOf(i), kValue);
}

void rawTeardown(const benchmark::State&) {
  delete raw;
  raw = nullptr;
  std::filesystem::remove_all(rawDir);
}

void BM_RawLevelDBPut(benchmark::State& state) {
  leveldb::WriteOptions wo;
  wo.sync = state.range(0) != 0;
  for (auto _ : state) {
    // The counter is shared by all threads, so fetch_add gives each Put a distinct number. Adding
    // 10000 keeps new keys clear of the preloaded ones.
    uint64_t i = rawSeq.fetch_add(1) + 10000;
    benchmark::DoNotOptimize(raw->Put(wo, keyOf(i), kValue));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawLevelDBGet(benchmark::State& state) {
  std::string v;
  // Each thread starts at its index times 7919 and cycles over the preloaded keys only, so every
  // get hits: thread 2 starts at key 5838.
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    raw->Get(leveldb::ReadOptions(), keyOf(i++ % 10000), &v);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the metadata stores ----
stor::DBPtr store;
std::string storeDir;
std::atomic<uint64_t> storeSeq{0};

// Sets the global sync flag from the sync argument before the store opens. Type 2 is given a file
// path inside the directory; other types get the directory itself.
void storeSetup(const benchmark::State& state, int dbtype) {
  storeDir = tempDir();
  sys::Sync = state.range(0) != 0;
  sys::DBConfig c = stor::DefaultConfig(dbtype);
  c.Path = dbtype == 2 ? storeDir + "/kiv.db" : storeDir;
  store = stor::New(c).value;
  storeSeq = 0;
  for (uint64_t i = 0; i < 10000; ++i) store->Put(keyOf(i), kValue);
}
void ldbSetup(const benchmark::State& s) { storeSetup(s, 0); }
void sqliteSetup(const benchmark::State& s) { storeSetup(s, 2); }

// Stores are closed before the directory is removed. The sync flag goes back to false, so the next
// benchmark starts without it.
void storeTeardown(const benchmark::State&) {
  stor::CloseStores();
  store.reset();
  std::filesystem::remove_all(storeDir);
  sys::Sync = false;
}

void BM_StoreBatch(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t i = storeSeq.fetch_add(1) + 10000;
    // Each call is a batch of one pair and an empty second list, so it compares one to one with
    // the group commit below.
    benchmark::DoNotOptimize(store->Batch({{keyOf(i), kValue}}, {}));
  }
  state.SetItemsProcessed(state.iterations());
}

// The same writes through the engine's group commit.
std::unique_ptr<stor::Committer> committer;
// Opens the LevelDB store, then wraps it in the committer. committerTeardown destroys the
// committer before the store is closed and released.
void committerSetup(const benchmark::State& s) {
  ldbSetup(s);
  committer = std::make_unique<stor::Committer>(store, 0, 0);
}
void committerTeardown(const benchmark::State& s) {
  committer.reset();
  storeTeardown(s);
}

void BM_CommitterWrite(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t i = storeSeq.fetch_add(1) + 10000;
    stor::Commit c;
    // Every thread submits its own commit of one put to the shared committer; keys come from the
    // same counter as the store batches.
    c.puts.emplace_back(keyOf(i), kValue);
    benchmark::DoNotOptimize(committer->Write(c));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreGet(benchmark::State& state) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) benchmark::DoNotOptimize(store->Get(keyOf(i++ % 10000)));
  state.SetItemsProcessed(state.iterations());
}

// ---- the engine: append and get of 1 KiB contents ----
std::unique_ptr<stor::fileEg> engine;
std::string engineDir;
std::atomic<uint64_t> engineSeq{0};

std::string contentOf(uint64_t i) {
  std::string c = kValue;
  // Writes i little-endian over the first 8 bytes: i = 1 gives 0x01, then seven zero bytes, then
  // 1016 'v'.
  for (int b = 0; b < 8; ++b) c[b] = static_cast<char>((i >> (8 * b)) & 0xFF);  // distinct contents
  return c;
}

void engineSetup(const benchmark::State& state, int dbtype) {
  engineDir = tempDir();
  sys::Sync = state.range(0) != 0;
  sys::DBConfig c = stor::DefaultConfig(dbtype);
  // Metadata goes under kivdb and contents under kivfile, with a file size of 256 MiB. The
  // engine's sync follows the same flag as the store, and start runs before the preload of files
  // g0 to g9999.
  c.Path = dbtype == 2 ? engineDir + "/kivdb/kiv.db" : engineDir + "/kivdb";
  stor::EngineConfig ec;
  ec.fileDir = engineDir + "/kivfile";
  ec.fileSize = 256 << 20;
  ec.sync = sys::Sync;
  engine = std::make_unique<stor::fileEg>(stor::New(c).value, ec);
  engine->start();
  engineSeq = 0;
  for (uint64_t i = 0; i < 10000; ++i) engine->append(std::string("g").append(std::to_string(i)), contentOf(i), 0);
}
void engineLdbSetup(const benchmark::State& s) { engineSetup(s, 0); }
void engineSqliteSetup(const benchmark::State& s) { engineSetup(s, 2); }

void engineTeardown(const benchmark::State&) {
  // Closes the engine first, then the stores, then removes the directory that holds both.
  engine->close();
  stor::CloseStores();
  engine.reset();
  std::filesystem::remove_all(engineDir);
  sys::Sync = false;
}

void BM_EngineAppend(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t i = engineSeq.fetch_add(1) + 10000;
    // Names start with "a" and numbers from 10000, so appends never collide with the preloaded g
    // files or with each other across threads.
    auto r = engine->append(std::string("a").append(std::to_string(i)), contentOf(i), 0);
    // A status that tests true stops the benchmark with its text.
    if (r.status) state.SkipWithError(r.status.ToString().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EngineGet(benchmark::State& state) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    // Reads cycle over the preloaded g files; only the length of the answer is checked.
    auto b = engine->getData(std::string("g").append(std::to_string(i++ % 10000)));
    if (b.value.size() != kValue.size()) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- read verification: a read checks the content against its fingerprint ----
// The check alone, on contents of range(0) bytes, by fingerprint kind range(1)
// (0 CRC-64, the default; 1 MD5; 3 SHA-256).
void BM_ReadVerification(benchmark::State& state) {
  const std::string content(static_cast<size_t>(state.range(0)), 'v');
  // The fingerprint is computed once, outside the loop. Each iteration recomputes it over the same
  // content and compares, so only the check is timed.
  const std::string fp = stor::Fingerprint(state.range(1), content);
  for (auto _ : state) {
    bool ok = stor::Fingerprint(state.range(1), content) == fp;
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The whole read of a content of range(0) bytes (cached location, mapped
// record, the check), from one thread over LevelDB.
void BM_EngineGetOfSize(benchmark::State& state) {
  // Builds its own engine in each run, since the content size changes with the argument. There is
  // no Setup or Teardown for it, so its cleanup follows the timed loop.
  const std::string dir = tempDir();
  sys::DBConfig c = stor::DefaultConfig(0);
  c.Path = dir + "/kivdb";
  stor::EngineConfig ec;
  ec.fileDir = dir + "/kivfile";
  ec.fileSize = 256 << 20;
  auto e = std::make_unique<stor::fileEg>(stor::New(c).value, ec);
  e->start();
  constexpr int kFiles = 64;
  for (int i = 0; i < kFiles; ++i) {
    std::string content(static_cast<size_t>(state.range(0)), 'v');
    // The first 8 bytes carry the index so that the 64 contents differ.
    content.replace(0, 8, keyOf(static_cast<uint64_t>(i)));
    e->append(std::string("s").append(std::to_string(i)), content, 0);
  }
  int i = 0;
  for (auto _ : state) {
    auto b = e->getData(std::string("s").append(std::to_string(i++ % kFiles)));
    if (b.value.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  e->close();
  stor::CloseStores();
  std::filesystem::remove_all(dir);
}

// Runs each benchmark with 1, 4 and 16 threads and reports rates by wall time rather than by
// per-thread CPU time.
#define THREADS ->Threads(1)->Threads(4)->Threads(16)->UseRealTime()

// Writes run with sync 0 and 1; the matching gets run only with 0.
BENCHMARK(BM_RawLevelDBPut)->Setup(rawSetup)->Teardown(rawTeardown)->ArgName("sync")->Arg(0)->Arg(1) THREADS;
BENCHMARK(BM_RawLevelDBGet)->Setup(rawSetup)->Teardown(rawTeardown)->ArgName("sync")->Arg(0) THREADS;
BENCHMARK(BM_StoreBatch)->Name("BM_LevelDBStoreBatch")->Setup(ldbSetup)->Teardown(storeTeardown)->ArgName("sync")->Arg(0)->Arg(1) THREADS;
BENCHMARK(BM_CommitterWrite)->Name("BM_LevelDBGroupCommit")->Setup(committerSetup)->Teardown(committerTeardown)->ArgName("sync")->Arg(0)->Arg(1) THREADS;
BENCHMARK(BM_StoreGet)->Name("BM_LevelDBStoreGet")->Setup(ldbSetup)->Teardown(storeTeardown)->ArgName("sync")->Arg(0) THREADS;
BENCHMARK(BM_StoreBatch)->Name("BM_SQLiteStoreBatch")->Setup(sqliteSetup)->Teardown(storeTeardown)->ArgName("sync")->Arg(0) THREADS;
BENCHMARK(BM_StoreGet)->Name("BM_SQLiteStoreGet")->Setup(sqliteSetup)->Teardown(storeTeardown)->ArgName("sync")->Arg(0) THREADS;
BENCHMARK(BM_EngineAppend)->Name("BM_EngineLevelDBAppend")->Setup(engineLdbSetup)->Teardown(engineTeardown)->ArgName("sync")->Arg(0)->Arg(1) THREADS;
BENCHMARK(BM_EngineGet)->Name("BM_EngineLevelDBGet")->Setup(engineLdbSetup)->Teardown(engineTeardown)->ArgName("sync")->Arg(0) THREADS;
BENCHMARK(BM_EngineAppend)->Name("BM_EngineSQLiteAppend")->Setup(engineSqliteSetup)->Teardown(engineTeardown)->ArgName("sync")->Arg(0)->Arg(1) THREADS;
// Nine runs, three sizes times three fingerprint kinds, each on one thread.
BENCHMARK(BM_ReadVerification)->ArgNames({"bytes", "hash"})->ArgsProduct({{1 << 10, 64 << 10, 1 << 20}, {0, 1, 3}});
BENCHMARK(BM_EngineGetOfSize)->ArgName("bytes")->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_EngineGet)->Name("BM_EngineSQLiteGet")->Setup(engineSqliteSetup)->Teardown(engineTeardown)->ArgName("sync")->Arg(0) THREADS;

}  // namespace

BENCHMARK_MAIN();
