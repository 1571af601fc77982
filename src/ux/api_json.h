// The short JSON answers of the console's endpoints, written as fixed texts
// around values that are escaped as JSON strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/errors.h"

namespace ux {

// `text` as a JSON string with its quotes; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);

// '{"status":true}'
std::string statusTrue();
// The upload API's answers: '{"status":true, "name":"<name>","size":<size>}',
// '{"status":true, "name":"<name>"}' and '{"status":false, "desc":"<info>"}'.
std::string appendOk(std::string_view name, int64_t size);
std::string deleteOk(std::string_view name);
std::string apiFailure(sys::ERROR err);
// '{"status":false,"desc":"<text>"}' (the defragmentation's answers).
std::string statusFalse(std::string_view desc);

}  // namespace ux
