// The allocator's policy for a server whose connections come and go in threads
// of their own and now and then carry messages of many megabytes.
#pragma once

namespace util {

// Sets glibc's allocator so that memory returns to the system once large
// requests are done: blocks of 256 KiB and more are mapped on their own and
// unmapped when freed (the threshold no longer rises after such a free), free
// memory above 1 MiB at the top of a heap is given back, and the threads share
// one arena per processor instead of eight. Call once from main, before any
// thread starts.
void SetAllocatorPolicy();

}  // namespace util
