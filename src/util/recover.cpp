// The recovery guard's report: the stack, at ERROR, on the default logger.
#include "util/recover.h"

#include "quillo/logger/logger.h"

namespace util {

void LogRecovered() {
  // Skip this function so the stack starts at the guard's caller.
  logger::Error(logger::StackText(1));
}

}  // namespace util
