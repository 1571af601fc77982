// Address normalising and the URL test.
#include "util/addr.h"

#include <boost/url/parse.hpp>

namespace util {

thrift::Result<std::string> ParseAddr(std::string_view addr) {
  std::string text(addr);
  if (addr.find(':') != std::string_view::npos) return {std::move(text), {}};
  // Only four- or five-character texts can be a bare port, and each character must be a decimal
  // digit: "8080" becomes ":8080", while "80", "123456" and "" are refused.
  bool port = addr.size() == 4 || addr.size() == 5;
  for (char c : addr) port = port && c >= '0' && c <= '9';
  if (port) return {":" + text, {}};
  thrift::Error err("error format :" + text);
  return {std::move(text), std::move(err)};
}

bool IsURL(std::string_view s) {
  auto u = boost::urls::parse_uri(s);
  // "mailto:x" parses as a URI but has an empty host, so it is not a URL here.
  return u && !u->scheme().empty() && !u->encoded_host().empty();
}

}  // namespace util
