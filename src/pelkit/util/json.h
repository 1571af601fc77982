// JSON text of records and records from JSON text (nlohmann json). A record type
// takes part through nlohmann's to_json / from_json.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tavrin/thrift/error.h"

namespace pelkit::util {

// The compact JSON text of `value`; invalid UTF-8 in texts becomes U+FFFD.
template <class T, class Json = nlohmann::json>
thrift::Result<std::string> JsonEncode(const T& value) {
  thrift::Result<std::string> out;
  try {
    const Json j = value;
    out.value = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    out.err = thrift::Error(std::string("json encode: ") + e.what());
  }
  return out;
}

// A new value of T filled from the JSON `text`.
template <class T, class Json = nlohmann::json>
thrift::Result<T> JsonDecode(std::string_view text) {
  thrift::Result<T> out;
  const Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    out.err = thrift::Error("json decode: malformed JSON text");
    return out;
  }
  try {
    j.get_to(out.value);
  } catch (const std::exception& e) {
    out.err = thrift::Error(std::string("json decode: ") + e.what());
  }
  return out;
}

}  // namespace pelkit::util
