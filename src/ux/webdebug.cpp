// gperftools behind /debug/pprof/: CPU profiles through libprofiler, heap
// samples through tcmalloc, which a -debug run loads as its allocator.
#include "ux/webdebug.h"

#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>

#include "pelkit/util/decimal.h"
#include "pelkit/util/file.h"
#include "ravlo/ravlo.h"
#include "sys/flag.h"
#include "sys/fmtlog.h"
#include "util/recover.h"
#include "ux/webstart.h"

namespace {

// tcmalloc's extension object when tcmalloc is the process's allocator (it is
// looked up, not linked: the program keeps the C library's allocator unless
// a -debug run loaded tcmalloc first).
MallocExtension* tcmalloc() {
  using Instance = MallocExtension* (*)();
  static const auto instance =
      reinterpret_cast<Instance>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return instance ? instance() : nullptr;
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// The memory statistics read the allocator's figures here. Under tcmalloc the C
// library's arena is unused: its figures would be tcmalloc's; otherwise they are
// the C library's own.
__attribute__((no_sanitize("vptr"))) struct mallinfo2 mallinfo2(void) noexcept {
  if (MallocExtension* ext = tcmalloc()) {
    struct mallinfo2 mi {};
    size_t allocated = 0, heap = 0;
    ext->GetNumericProperty("generic.current_allocated_bytes", &allocated);
    ext->GetNumericProperty("generic.heap_size", &heap);
    mi.arena = heap;
    mi.uordblks = allocated;
    mi.fordblks = heap > allocated ? heap - allocated : 0;
    return mi;
  }
  using Glibc = struct mallinfo2 (*)();
  static const auto glibc = reinterpret_cast<Glibc>(dlsym(RTLD_NEXT, "mallinfo2"));
  return glibc ? glibc() : (struct mallinfo2){};
}
#endif

namespace ux {

namespace {

constexpr const char* kSampleEnv = "TCMALLOC_SAMPLE_PARAMETER";
constexpr const char* kSampleRate = "524288";
constexpr const char* kTcmalloc = "libtcmalloc.so.4";
// Set in the environment of the run started again, so that it starts no other.
constexpr const char* kProfilingEnv = "KIV_HEAP_PROFILING";
constexpr int64_t kDefaultSeconds = 30;
constexpr int64_t kMaxSeconds = 600;
constexpr std::string_view kPrefix = "/debug/pprof/";

std::mutex cpuProfileMu;  // one CPU profile at a time

DebugAnswer fail(int status, std::string text) {
  DebugAnswer a;
  a.status = status;
  a.body = std::move(text) + "\n";
  return a;
}

DebugAnswer cpuProfile(std::string_view secondsText) {
  int64_t seconds = kDefaultSeconds;
  if (!secondsText.empty()) {
    auto v = pelkit::util::ParseInt64(secondsText);
    if (!v || *v <= 0 || *v > kMaxSeconds) {
      return fail(400, "seconds must be a number from 1 to " + std::to_string(kMaxSeconds));
    }
    seconds = *v;
  }
  std::unique_lock lock(cpuProfileMu, std::try_to_lock);
  if (!lock.owns_lock()) return fail(409, "a CPU profile is already being taken");
  const char* tmp = getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/kiv-cpu-XXXXXX";
  int fd = mkstemp(name.data());
  if (fd < 0) return fail(500, "cannot create a file for the profile");
  close(fd);
  if (!ProfilerStart(name.c_str())) {
    unlink(name.c_str());
    return fail(500, "the CPU profiler could not start");
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  auto bytes = pelkit::util::ReadFile(name);
  unlink(name.c_str());
  if (bytes.err) return fail(500, "cannot read the profile: " + bytes.err.Text());
  DebugAnswer a;
  a.contentType = "application/octet-stream";
  a.body = std::move(bytes.value);
  return a;
}

// Not checked by the sanitizers' virtual-call test: tcmalloc's type is not linked.
__attribute__((no_sanitize("vptr"))) DebugAnswer heapProfile() {
  MallocExtension* ext = tcmalloc();
  if (!ext) {
    return fail(501, "heap profiles need tcmalloc as the allocator (loaded by -debug runs, except "
                     "under the sanitizers)");
  }
  DebugAnswer a;
  ext->GetHeapSample(&a.body);
  return a;
}

DebugAnswer index() {
  DebugAnswer a;
  a.contentType = "text/html; charset=utf-8";
  a.body =
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<p>Profiles, for google-pprof &lt;kiv binary&gt; &lt;url&gt;:</p>\n"
      "<ul><li><a href=\"profile?seconds=30\">profile</a>: CPU profile, ?seconds=N</li>\n"
      "<li><a href=\"heap\">heap</a>: a sample of the live heap</li>\n"
      "<li><a href=\"cmdline\">cmdline</a>: the program's arguments</li></ul>\n"
      "</body></html>\n";
  return a;
}

}  // namespace

void PrepareProfiling(int argc, char** argv) {
#if !defined(__SANITIZE_ADDRESS__)
  if (argc < 1 || getenv(kProfilingEnv) != nullptr) return;
  std::vector<std::string> args(argv + 1, argv + argc);
  sys::Options opts;
  if (sys::ParseFlags(args, opts).outcome != sys::FlagOutcome::kOk || opts.debug.empty()) return;
  const char* old = getenv("LD_PRELOAD");
  std::string preload = old && *old ? std::string(kTcmalloc) + ":" + old : kTcmalloc;
  setenv(kProfilingEnv, "1", 1);
  setenv("LD_PRELOAD", preload.c_str(), 1);
  if (getenv(kSampleEnv) == nullptr) setenv(kSampleEnv, kSampleRate, 1);
  execv("/proc/self/exe", argv);
  // Could not run again: go on without heap samples.
  if (old) setenv("LD_PRELOAD", old, 1); else unsetenv("LD_PRELOAD");
#else
  // The sanitizers bring their own allocator: no tcmalloc under them.
  (void)argc;
  (void)argv;
#endif
}

DebugAnswer pprof(std::string_view path, std::string_view seconds) {
  if (path.empty()) return index();
  if (path == "profile") return cpuProfile(seconds);
  if (path == "heap") return heapProfile();
  if (path == "cmdline") {
    DebugAnswer a;
    auto self = pelkit::util::ReadFile("/proc/self/cmdline");
    a.body = self.err ? std::string() : std::move(self.value);
    if (!a.body.empty() && a.body.back() == '\0') a.body.pop_back();
    return a;
  }
  return fail(404, "unknown profile: " + std::string(path));
}

namespace {

void pprofHandler(ravlo::HttpContext& ctx) {
  std::string_view path = ctx.ReqInfo().Path;
  path = path.size() > kPrefix.size() ? path.substr(kPrefix.size()) : std::string_view();
  DebugAnswer a = pprof(path, ctx.GetParam("seconds"));
  ctx.Writer().Header().set(boost::beast::http::field::content_type, a.contentType);
  (void)ctx.ResponseBytes(a.status, a.body);
}

}  // namespace

void rvDebug() {
  util::Recover([] {
    std::string addr = debugAddress(sys::Flags.debug);
    if (addr.empty()) return;
    sys::Flags.debug = addr;
    sys::FmtLog("Debug start[", addr, "]");
    // Lives as long as the process: the listener serves until the end.
    static std::unique_ptr<ravlo::Ravlo> rv = ravlo::NewRavlo();
    rv->UseServeMux();
    (void)rv->Handle(kPrefix, pprofHandler);
    if (thrift::Error err = rv->HttpStart(addr)) sys::FmtLog("debug  start failed:", err);
  });
}

std::string debugAddress(std::string_view flag) {
  flag = trimSpace(flag);
  bool port = (flag.size() == 4 || flag.size() == 5) &&
              flag.find_first_not_of("0123456789") == std::string_view::npos;
  return port ? "127.0.0.1:" + std::string(flag) : std::string(flag);
}

}  // namespace ux
