// Caller frames and call stacks: captured with the toolchain's libbacktrace,
// resolved once per code address into a bounded frame cache.
#include "quillo/logger/caller.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "pelkit/hashmap/limit_hash_map.h"

namespace logger::internal {
namespace {

using Frames = std::vector<callerInfo>;  // one address may stand for inlined calls
using FrameCache = pelkit::hashmap::LimitHashMap<uintptr_t, std::shared_ptr<const Frames>>;

FrameCache& Cache() {
  static FrameCache* cache = pelkit::hashmap::NewLimitHashMap<uintptr_t, std::shared_ptr<const Frames>>(8192).release();
  return *cache;
}

void OnError(void*, const char*, int) {}  // missing debug information: frames stay unknown

backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, OnError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (!name) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

int OnFrame(void* data, uintptr_t, const char* file, int line, const char* func) {
  auto* frames = static_cast<Frames*>(data);
  frames->push_back(callerInfo{file ? file : "", line, func ? ShortFuncName(Demangle(func)) : ""});
  return 0;
}

// The frames behind one code address, innermost first, from the cache.
std::shared_ptr<const Frames> Resolve(uintptr_t pc) {
  if (auto hit = Cache().Get(pc)) return *hit;
  auto frames = std::make_shared<Frames>();
  if (State()) backtrace_pcinfo(State(), pc, OnFrame, OnError, frames.get());
  std::shared_ptr<const Frames> done = std::move(frames);
  Cache().Put(pc, done);
  return done;
}

struct Pcs {
  uintptr_t pc[128];
  int n = 0;
};

int OnPc(void* data, uintptr_t pc) {
  auto* pcs = static_cast<Pcs*>(data);
  if (pc == static_cast<uintptr_t>(-1) || pcs->n == 128) return 1;
  pcs->pc[pcs->n++] = pc;
  return 0;
}

// Every frame of the current stack, innermost first, from `skip` frames out.
__attribute__((noinline)) Frames Capture(int skip) {
  Pcs pcs;
  if (State()) backtrace_simple(State(), skip + 1, OnPc, OnError, &pcs);
  Frames all;
  for (int i = 0; i < pcs.n; ++i) {
    auto frames = Resolve(pcs.pc[i]);
    all.insert(all.end(), frames->begin(), frames->end());
  }
  return all;
}

bool SameFile(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto base = [](std::string_view p) {
    auto s = p.rfind('/');
    return s == std::string_view::npos ? p : p.substr(s + 1);
  };
  return !a.empty() && !b.empty() && base(a) == base(b) && (a.ends_with(b) || b.ends_with(a));
}

}  // namespace

void InitFrames() {
  Cache();
  State();
}

std::string ShortFuncName(std::string_view full) {
  // Cut at the parameter list: the first '(' outside template brackets.
  int depth = 0;
  size_t end = full.size();
  for (size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  std::string_view name = full.substr(0, end);
  // Drop a return type (up to the last space outside brackets), then the scope.
  size_t start = 0;
  depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (depth == 0 && c == ' ') start = i + 1;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return std::string(name.substr(start));
}

void CollectCallStack(callStack& out, const std::source_location& loc, int depth, bool whole,
                      bool with_func) {
  auto own = [&] {
    out.PushWithFunc(loc.file_name(), static_cast<int>(loc.line()),
                     with_func ? ShortFuncName(loc.function_name()) : std::string());
  };
  if (depth <= 0 && !whole) {
    own();
    return;
  }
  Frames all = Capture(1);
  // Find the caller among the captured frames by its position, then move out.
  size_t at = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].Line == static_cast<int>(loc.line()) && SameFile(all[i].FileName, loc.file_name())) {
      at = i;
      break;
    }
  }
  if (at == all.size()) {  // no debug information: the caller's own position
    own();
    return;
  }
  at += static_cast<size_t>(depth > 0 ? depth : 0);
  if (at >= all.size()) at = all.size() - 1;
  for (size_t i = at; i < all.size(); ++i) {
    if (all[i].FileName.empty()) continue;  // frames without debug information
    out.PushWithFunc(all[i].FileName, all[i].Line, with_func ? all[i].FuncName : std::string());
    if (!whole) break;
  }
}

__attribute__((noinline)) void CurrentStack(callStack& out, int skip, bool with_func) {
  Frames all = Capture(skip + 1);
  for (auto& f : all) {
    if (f.FileName.empty()) continue;
    out.PushWithFunc(f.FileName, f.Line, with_func ? f.FuncName : std::string());
  }
  asm volatile("" ::: "memory");  // keeps this frame (no tail call)
}

std::string RelativePath(std::string_view file) {
  static std::mutex mu;
  static std::string cwd;
  static std::chrono::steady_clock::time_point last;
  std::string dir;
  {
    std::lock_guard<std::mutex> lk(mu);
    auto now = std::chrono::steady_clock::now();
    if (cwd.empty() || now - last > std::chrono::seconds(1)) {
      std::error_code ec;
      auto p = std::filesystem::current_path(ec);
      cwd = ec ? std::string() : p.string();
    }
    last = now;
    dir = cwd;
  }
  if (dir.empty()) return std::string(file);
  std::error_code ec;
  auto rel = std::filesystem::path(file).lexically_relative(dir);
  if (rel.empty()) return std::string(file);
  return rel.string();
}

}  // namespace logger::internal
