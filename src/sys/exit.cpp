// Process exit: flush what is buffered, then leave without running destructors.
#include "sys/exit.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace sys {

void Exit(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace sys
