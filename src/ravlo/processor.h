// Thrift over HTTP: one call per POST, read from the request body and answered
// in the response body ("application/x-thrift").
#pragma once

#include <cstdint>
#include <memory>

#include "ravlo/response.h"

namespace apache::thrift {
class TProcessor;
}  // namespace apache::thrift
namespace thrift {
class TProcessor;
}  // namespace thrift

namespace ravlo {

// Protocol types of processor routes.
inline constexpr int8_t kThriftJson = 1;        // the published library's JSON protocol
inline constexpr int8_t kThriftSimpleJson = 2;  // write-only; cannot read a call
inline constexpr int8_t kThriftBinary = 3;      // the runtime's binary protocol
inline constexpr int8_t kThriftCompact = 4;     // the runtime's compact protocol

// The key under which a processor's call context carries the request's
// HttpContext (the runtime's Context value; the JSON processor gets the
// HttpContext as its connection context).
extern const char kHttpContextKey[];

// Answers one request by the processor. A failure is logged at ERROR as
// "processorHandler Error:" with the failure; the client gets what was written.
void processorHandler(ResponseWriter& w, Request& r, const std::shared_ptr<apache::thrift::TProcessor>& json,
                      const std::shared_ptr<thrift::TProcessor>& runtime, int8_t type);

// Bodies of processor calls larger than this are refused (the runtime's
// default message size limit).
inline constexpr int64_t kMaxThriftBody = 104857600;

}  // namespace ravlo
