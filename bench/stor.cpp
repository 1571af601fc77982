// The storage engine's costs beside raw LevelDB: 1 KiB values written and read by
// 1, 4 and 16 threads, through LevelDB directly and through the metadata stores.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "stor/db.h"

namespace {

const std::string kValue(1024, 'v');

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivbench_XXXXXX").string();
  return mkdtemp(tmpl.data());
}

std::string keyOf(uint64_t i) {
  std::string k(8, '\0');
  for (int b = 7; b >= 0; --b, i >>= 8) k[b] = static_cast<char>(i & 0xFF);
  return k;
}

// ---- raw LevelDB ----
leveldb::DB* raw = nullptr;
std::string rawDir;
std::atomic<uint64_t> rawSeq{0};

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
    uint64_t i = rawSeq.fetch_add(1) + 10000;
    benchmark::DoNotOptimize(raw->Put(wo, keyOf(i), kValue));
  }
  state.SetBytesProcessed(state.iterations() * kValue.size());
}

void BM_RawLevelDBGet(benchmark::State& state) {
  std::string v;
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    raw->Get(leveldb::ReadOptions(), keyOf(i++ % 10000), &v);
    benchmark::DoNotOptimize(v);
  }
}

// ---- the metadata stores ----
stor::DBPtr store;
std::string storeDir;
std::atomic<uint64_t> storeSeq{0};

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

void storeTeardown(const benchmark::State&) {
  stor::CloseStores();
  store.reset();
  std::filesystem::remove_all(storeDir);
  sys::Sync = false;
}

void BM_StoreBatch(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t i = storeSeq.fetch_add(1) + 10000;
    benchmark::DoNotOptimize(store->Batch({{keyOf(i), kValue}}, {}));
  }
}

void BM_StoreGet(benchmark::State& state) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) benchmark::DoNotOptimize(store->Get(keyOf(i++ % 10000)));
}

#define THREADS ->Threads(1)->Threads(4)->Threads(16)->UseRealTime()

BENCHMARK(BM_RawLevelDBPut)->Setup(rawSetup)->Teardown(rawTeardown)->ArgName("sync")->Arg(0)->Arg(1) THREADS;
BENCHMARK(BM_RawLevelDBGet)->Setup(rawSetup)->Teardown(rawTeardown)->ArgName("sync")->Arg(0) THREADS;
BENCHMARK(BM_StoreBatch)->Name("BM_LevelDBStoreBatch")->Setup(ldbSetup)->Teardown(storeTeardown)->ArgName("sync")->Arg(0)->Arg(1) THREADS;
BENCHMARK(BM_StoreGet)->Name("BM_LevelDBStoreGet")->Setup(ldbSetup)->Teardown(storeTeardown)->ArgName("sync")->Arg(0) THREADS;
BENCHMARK(BM_StoreBatch)->Name("BM_SQLiteStoreBatch")->Setup(sqliteSetup)->Teardown(storeTeardown)->ArgName("sync")->Arg(0) THREADS;
BENCHMARK(BM_StoreGet)->Name("BM_SQLiteStoreGet")->Setup(sqliteSetup)->Teardown(storeTeardown)->ArgName("sync")->Arg(0) THREADS;

}  // namespace

BENCHMARK_MAIN();
