// The console's file list over a store of 1,000,000 files: the first, a middle
// and the last page of 50 (and of 500), as "/filedata" builds them (listing by
// path id through the storage slots, then the JSON text), and a prefix search
// that matches 10 files. A page seeks by path id, so its cost must not depend
// on where it lies in the store.
//
// The store is built once per run in a temporary directory (KIV_BENCH_FILES
// changes the number of files).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "stor/db.h"
#include "stor/engine.h"
#include "stor/service.h"
#include "sys/conf.h"
#include "sys/hooks.h"
#include "ux/console_data.h"

namespace {

int64_t files() {
  const char* n = std::getenv("KIV_BENCH_FILES");
  return n ? std::atoll(n) : 1000000;
}

sys::Outcome<std::vector<sys::PathBean>> listed(stor::Result<std::vector<sys::PathBean>>&& r) {
  return {std::move(r.value), stor::BusinessError(r.status)};
}

// One engine over a store of files() paths "dir<i/1000>/file<i>" with distinct
// 24-byte contents, its listing slots filled.
struct Store {
  std::string dir;
  std::unique_ptr<stor::fileEg> e;

  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivbench_XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    sys::DBConfig c = stor::DefaultConfig(1);
    c.Path = dir + "/kivdb";
    stor::EngineConfig ec;
    ec.fileDir = dir + "/kivfile";
    ec.fileSize = 256 << 20;
    e = std::make_unique<stor::fileEg>(stor::New(c).value, ec);
    e->start();
    const int64_t n = files();
    for (int64_t i = 0; i < n; ++i) {
      std::string content = "content of file " + std::to_string(i);
      content.resize(24, '.');
      e->append("dir" + std::to_string(i / 1000) + "/file" + std::to_string(i), content, 0);
    }
    stor::fileEg* eng = e.get();
    sys::Seq = [eng] { return eng->seq(); };
    sys::Count = [eng] { return eng->count(); };
    sys::FindLimit = [eng](int64_t start, int64_t limit) { return listed(eng->findLimit(start, limit)); };
    sys::FindLike = [eng](std::string_view prefix) { return listed(eng->findLike(prefix)); };
  }
  ~Store() {
    e->close();
    stor::CloseStores();
    std::filesystem::remove_all(dir);
  }
};

Store& store() {
  static Store s;
  return s;
}

// range(0): the page size; range(1): 0 first, 1 middle, 2 last page.
void BM_FileDataPage(benchmark::State& state) {
  Store& s = store();
  const int64_t count = state.range(0);
  const int64_t pages = (s.e->seq() + count - 1) / count;
  const int64_t page = state.range(1) == 0 ? 1 : state.range(1) == 1 ? pages / 2 : pages;
  size_t bytes = 0;
  for (auto _ : state) {
    std::optional<ux::FilePage> p = ux::searchByPage(page, count, 0).value;
    if (!p) {
      state.SkipWithError("no page");
      break;
    }
    std::string json = ux::filePageJson(*p);
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel("page " + std::to_string(page) + " of " + std::to_string(pages));
}
BENCHMARK(BM_FileDataPage)
    ->ArgNames({"count", "where"})
    ->ArgsProduct({{50, 500}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

void BM_FileDataPrefix(benchmark::State& state) {
  store();
  for (auto _ : state) {
    std::optional<ux::FilePage> p = ux::searchByPrev("dir500/file50000").value;  // 11 matches
    if (!p) {
      state.SkipWithError("no match");
      break;
    }
    benchmark::DoNotOptimize(ux::filePageJson(*p));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileDataPrefix)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
