// Source positions for log lines: the caller's frame, whole call stacks
// resolved through a process-wide frame cache, function short names and
// paths relative to the working directory. Internal to the logger package.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace logger {

// One resolved frame.
struct callerInfo {
  std::string FileName;
  int Line = 0;
  std::string FuncName;  // short name; may be empty
};
using CallerInfo = callerInfo;

// Frames of one line, innermost first.
struct callStack {
  std::vector<callerInfo> stack;
  void Push(std::string_view file, int line) { PushWithFunc(file, line, {}); }
  void PushWithFunc(std::string_view file, int line, std::string_view func) {
    stack.push_back(callerInfo{std::string(file), line, std::string(func)});
  }
  void Pop() {
    if (!stack.empty()) stack.pop_back();
  }
};

namespace internal {

// Fills `out` with the frame that called the level operation, given as
// `loc`; with depth > 0 the frame that many calls further out; with `whole`
// every frame from there outward. Function names only with `with_func`.
void CollectCallStack(callStack& out, const std::source_location& loc, int depth, bool whole,
                      bool with_func);

// The frames of the current thread's stack, innermost first, leaving out
// `skip` frames besides this function's own.
void CurrentStack(callStack& out, int skip, bool with_func);

// The unqualified name of a function from its full name ("void a::B::f(int)"
// and "a::B::f(int)" give "f").
std::string ShortFuncName(std::string_view full);

// `file` relative to the working directory, or `file` itself when that
// cannot be made. The working directory is cached: it is read again only
// after a second in which no relative path was asked for.
std::string RelativePath(std::string_view file);

// Makes the process-wide frame cache (also made on first use).
void InitFrames();

}  // namespace internal
}  // namespace logger
