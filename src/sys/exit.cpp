// Process exit: flush what is buffered, then leave without running destructors.
#include "sys/exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "sys/logsink.h"

namespace sys {

void Exit(int code) {
  flushLogs();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace sys
