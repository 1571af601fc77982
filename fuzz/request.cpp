// Fuzz target: one request as a client could send it, through the request
// parser, the target and query parsing, forms (urlencoded and multipart),
// cookies and the console's route table.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ravlo/request.h"
#include "ravlo/trie.h"

namespace {

class Nop final : public ravlo::Handler {
 public:
  void ServeHTTP(ravlo::ResponseWriter&, ravlo::Request&) override {}
};

ravlo::trie& Routes() {
  static ravlo::trie* t = [] {
    auto* r = new ravlo::trie(1024);
    for (const char* p : {"/login", "/init", "/", "/r/", "/file", "/append/", "/delete/", "/a/:id", "/a/:id/b",
                          "/w/*/x", "/monitorData", "/export"}) {
      r->handle(p, std::make_shared<Nop>());
    }
    return r;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::string_body> parser;
  parser.header_limit(1 << 20);
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const http::request<http::string_body>& msg = parser.get();
  ravlo::StringBody body(msg.body());
  ravlo::Request r(msg.base(), &body, "127.0.0.1:1", false);
  if (!r.Valid()) return 0;
  Routes().findHandler(r);
  r.Query();
  r.FormValue("a");
  r.FormFile("file");
  r.Cookies();
  r.CookieValue("t1");
  r.Info();
  return 0;
}
