// The storage service: hook slots, start and stop, the memory sampler.
#include "stor/service.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "stor/datafile.h"
#include "stor/export.h"
#include "stor/fingerprint.h"
#include "stor/memstat.h"
#include "sys/conf.h"
#include "sys/exit.h"
#include "sys/hooks.h"

namespace stor {

namespace {

std::atomic<fileEg*> running{nullptr};
std::mutex engineMu;
// Engines stay allocated for the life of the process, so that a hook that
// loaded a pointer just before a stop never finds it freed.
std::vector<std::unique_ptr<fileEg>> engines;
std::jthread sampler;

void startSampler() {
  if (sampler.joinable()) return;
  sampler = std::jthread([](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, st, std::chrono::seconds(10), [] { return false; })) {
      if (st.stop_requested()) return;
      setMemStat(newRam());
    }
  });
}

}  // namespace

fileEg* Running() { return running.load(std::memory_order_acquire); }

Error initStore() {
  // A stop that arrives while the engine starts waits for the start to finish.
  std::lock_guard lock(engineMu);
  const auto& db = sys::Conf.DBConfig;
  auto store = db ? New(*db) : NewWithDefaults(sys::Conf.DBType);
  if (store.err) return store.err;
  auto e = std::make_unique<fileEg>(store.value, EngineConfig::FromSettings());
  if (Error err = e->start()) return err;
  running.store(e.get(), std::memory_order_release);
  engines.push_back(std::move(e));
  startSampler();
  return {};
}

Error closeStore() {
  std::lock_guard lock(engineMu);
  fileEg* e = running.exchange(nullptr, std::memory_order_acq_rel);
  Error err;
  if (e) err = e->close();
  CloseStores();
  return err;
}

thrift::Error servie::Serve() {
  const auto& db = sys::Conf.DBConfig;
  auto store = db ? New(*db) : NewWithDefaults(sys::Conf.DBType);
  if (store.err) {
    std::printf("init error:%s\n", store.err.Text().c_str());
    sys::Exit(1);
  }
  return initStore();
}

thrift::Error servie::Close() {
  closeStore();
  return {};
}

void Register() {
  sys::Servers.Put(1, std::make_shared<servie>());
  setMemStat(newRam());
  sys::AppendData = [](std::string_view path, std::string_view data, int32_t compressType) {
    fileEg* e = Running();
    return e ? e->append(path, data, compressType) : sys::Outcome<int64_t>{0, sys::ERR_STOPSERVICE};
  };
  sys::GetData = [](std::string_view path) {
    fileEg* e = Running();
    return e ? e->getData(path) : pelkit::util::SharedBytes();
  };
  sys::DelData = [](std::string_view path) {
    fileEg* e = Running();
    return e ? e->delData(path) : sys::ERR_STOPSERVICE;
  };
  sys::Count = [] {
    fileEg* e = Running();
    return e ? e->count() : int64_t{0};
  };
  sys::Seq = [] {
    fileEg* e = Running();
    return e ? e->seq() : int64_t{0};
  };
  sys::FindLike = [](std::string_view prefix) {
    fileEg* e = Running();
    return e ? e->findLike(prefix) : std::vector<sys::PathBean>();
  };
  sys::Has = [](std::string_view path) {
    fileEg* e = Running();
    return e && e->has(path);
  };
  sys::FindLimit = [](int64_t start, int64_t limit) {
    fileEg* e = Running();
    return e ? e->findLimit(start, limit) : std::vector<sys::PathBean>();
  };
  sys::FragAnalysis = [](std::string_view node) {
    fileEg* e = Running();
    return e ? e->fragAnalysis(node) : sys::Outcome<sys::FragBean>{{}, sys::ERR_STOPSERVICE};
  };
  sys::DefragAndCover = [](std::string_view node) {
    fileEg* e = Running();
    return e ? e->defragAndCover(node) : sys::ERR_STOPSERVICE;
  };
  sys::Modify = [](std::string_view path, std::string_view newpath) {
    fileEg* e = Running();
    return e ? e->modify(path, newpath) : sys::ERR_STOPSERVICE;
  };
  sys::ImportData = [](const stub::SnapshotBean& bean, bool cover) {
    fileEg* e = Running();
    return e ? importData(*e, bean, cover) : sys::ERR_STOPSERVICE->Error();
  };
  sys::ImportFile = [](const stub::SnapshotFile& file) {
    fileEg* e = Running();
    return e ? importFile(*e, file) : sys::ERR_STOPSERVICE;
  };
  sys::ExportData = [](sys::BeanVisitor visitor) {
    fileEg* e = Running();
    return e ? exportData(*e, visitor) : sys::ERR_STOPSERVICE->Error();
  };
  sys::ExportByIncr = [](int64_t start, int64_t limit, sys::BeansVisitor visitor) {
    fileEg* e = Running();
    return e ? exportByIncr(*e, start, limit, visitor) : sys::ERR_STOPSERVICE;
  };
  sys::ExportFile = [](int64_t start, int64_t limit, sys::FileVisitor visitor) {
    fileEg* e = Running();
    return e ? exportFile(*e, start, limit, visitor) : sys::ERR_STOPSERVICE;
  };
  sys::ExportByPaths = [](std::span<const std::string> paths, sys::BeansVisitor visitor) {
    fileEg* e = Running();
    return e ? exportByPaths(*e, paths, visitor) : sys::ERR_STOPSERVICE;
  };
  sys::IsEmptyBigFile = [](std::string_view fullPath) {
    return isEmptyBigFile(fullPath, FingerprintLen(sys::FileHash));
  };
}

}  // namespace stor
