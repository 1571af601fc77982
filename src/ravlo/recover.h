// The framework's recovery guard.
#pragma once

#include <exception>
#include <string>

#include "ravlo/log.h"
#include "tavrin/thrift/error.h"

namespace ravlo {

// The description of the failure being handled.
std::string CurrentFailureText();

// Runs `fn`; a failure thrown inside is stopped here and, with `err`, kept
// there as its description.
template <class F>
void ravloRecover(F&& fn, thrift::Error* err = nullptr) {
  try {
    fn();
  } catch (...) {
    if (err != nullptr) *err = thrift::Error(CurrentFailureText());
  }
}

}  // namespace ravlo
