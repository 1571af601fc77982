// Stack capture for the recovery guard.
#include "util/recover.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "sys/logsink.h"

namespace util {

namespace {

// "binary(mangled+0x1f) [0x...]" with the function name demangled when possible.
std::string demangleFrame(const char* frame) {
  std::string s(frame);
  size_t open = s.find('(');
  size_t plus = s.find('+', open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

}  // namespace

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    if (!out.empty()) out += '\n';
    out += symbols ? demangleFrame(symbols.get()[i]) : std::to_string(reinterpret_cast<uintptr_t>(frames[i]));
  }
  return out;
}

void LogRecovered() { sys::logError(StackTrace()); }

}  // namespace util
