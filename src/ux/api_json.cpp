// The short JSON answers of the console's endpoints.
#include "ux/api_json.h"

#include <nlohmann/json.hpp>

namespace ux {

std::string jsonString(std::string_view text) {
  // An indent of -1 writes compact JSON, and ensure_ascii false keeps non-ASCII text as UTF-8. The
  // replace handler turns invalid bytes into U+FFFD instead of throwing.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string statusTrue() { return R"({"status":true})"; }

std::string appendOk(std::string_view name, int64_t size) {
  return R"({"status":true, "name":)" + jsonString(name) + R"(,"size":)" + std::to_string(size) + "}";
}

std::string deleteOk(std::string_view name) { return R"({"status":true, "name":)" + jsonString(name) + "}"; }

std::string apiFailure(sys::ERROR err) {
  // A null error gives an empty "desc".
  return R"({"status":false, "desc":)" + jsonString(err ? err->info : std::string_view()) + "}";
}

std::string statusFalse(std::string_view desc) { return R"({"status":false,"desc":)" + jsonString(desc) + "}"; }

}  // namespace ux
