// URL query and form values: parsing, encoding and the percent escapes of query
// components and paths.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/thrift/error.h"

namespace ravlo {

// Values of a query or form: each name with its values in the order they came.
// Names are kept sorted, which is also the order of Encode.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value under the name, or empty text.
  std::string Get(std::string_view name) const;
  // Every value under the name (empty when there is none).
  const std::vector<std::string>& All(std::string_view name) const;
  bool Has(std::string_view name) const { return map_.find(name) != map_.end(); }
  // Adds a value after those already under the name.
  void Add(std::string_view name, std::string value);
  // Replaces every value under the name by one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool empty() const { return map_.empty(); }
  const Map& map() const { return map_; }

  // "a=1&a=2&b=x+y": names sorted, values in order, each escaped as a query
  // component.
  std::string Encode() const;

 private:
  Map map_;
};

// Parses "a=1&b=2" into `out` (values added after existing ones). A pair whose
// escapes are malformed or whose name holds ';' is skipped; the first such
// problem is returned, the rest is still parsed.
thrift::Error ParseQuery(std::string_view query, Values& out);

// True when the texts are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Percent-escaping of a query component: everything but letters, digits and
// "-_.~" is escaped, a blank becomes '+'.
std::string QueryEscape(std::string_view s);
// The inverse: "%XX" decoded and '+' turned into a blank; a '%' without two hex
// digits fails with "invalid URL escape".
thrift::Result<std::string> QueryUnescape(std::string_view s);
// Decodes "%XX" only ('+' stays); fails like QueryUnescape.
thrift::Result<std::string> PathUnescape(std::string_view s);
// Escapes what cannot stand in a URL path as it is (a blank, '?', '#', '%',
// controls, non-ASCII bytes); '/' stays.
std::string PathEscape(std::string_view s);

}  // namespace ravlo
