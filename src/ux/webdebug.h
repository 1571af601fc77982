// The profiling debug listener (-debug): gperftools' CPU and heap profiles
// behind the usual /debug/pprof/ paths, in the formats google-pprof reads.
//
// Heap profiles need tcmalloc as the process's allocator: a run with -debug
// loads it (sanitizer builds keep their own allocator and answer the heap
// profile with 501); other runs keep the C library's allocator.
#pragma once

#include <string>
#include <string_view>

namespace ux {

// Called first in main: when -debug is given, runs the program again with
// tcmalloc loaded as its allocator and heap sampling on from the start (every
// 512 KiB allocated, unless TCMALLOC_SAMPLE_PARAMETER says otherwise): tcmalloc
// reads its sampling rate only when it starts. Not under the sanitizers.
void PrepareProfiling(int argc, char** argv);

// One answer of the debug listener.
struct DebugAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// The answer for `path` (below /debug/pprof/) with the query parameter
// "seconds" (the CPU profile's length; 30 when absent, at most 600):
//   ""         the list of profiles,
//   "profile"  a CPU profile over that many seconds (one at a time),
//   "heap"     a sample of the live heap,
//   "cmdline"  the program's arguments, NUL-separated.
DebugAnswer pprof(std::string_view path, std::string_view seconds);

// The debug listener's address: -debug trimmed; a bare port of four or five
// digits listens on 127.0.0.1 only; any other text is taken as it is.
std::string debugAddress(std::string_view flag);

// The debug listener, run in a task of its own: when -debug is set, serves
// pprof() under /debug/pprof/ on debugAddress(-debug) (written back to the
// option) until the process ends; a failed start is logged.
void rvDebug();

}  // namespace ux
