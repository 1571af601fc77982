// Filters: intercepts that run before a route's handler. A filter may be given
// to several routes; it is filled before they are served and read concurrently
// afterwards.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pelkit/hashmap/map.h"
#include "ravlo/context.h"
#include "tavrin/thrift/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace ravlo {

class Filter {
 public:
  using PlainIntercept = std::function<bool(ResponseWriter&, ravlo::Request&)>;

  Filter();
  ~Filter();

  // Intercepts paths matched (anywhere) by the regular expression. Returns
  // "Duplicate matching[<pattern>]" for an expression already present, which
  // keeps the first intercept. An expression that does not compile never matches.
  thrift::Error AddIntercept(std::string_view pattern, Intercept fn);
  // Intercepts paths whose text after the last "." is one of the suffixes
  // (given as "png", ".png" or "x.png"); a later call replaces the intercept
  // for every suffix.
  void AddSuffixIntercept(const std::vector<std::string>& suffixes, Intercept fn);
  // Called on static routes when the requested file does not exist.
  void AddPageNotFoundIntercept(Intercept fn);

  // For the per-route handling.
  bool HasNotFound() const;
  bool RunNotFound(ResponseWriter& w, ravlo::Request& r) const;
  bool HasSuffixes() const { return suffixMap_.Len() > 0; }
  bool RunSuffix(ResponseWriter& w, ravlo::Request& r, std::string_view path) const;
  bool HasMatches() const;
  // Runs the intercepts whose expression matches the path, in registration
  // order, until one answers; true when one did.
  bool processGlobal(ResponseWriter& w, ravlo::Request& r, std::string_view path) const;

 private:
  struct Match {
    std::string pattern;
    std::unique_ptr<re2::RE2> re;  // none when it does not compile
    PlainIntercept fn;
  };
  mutable std::shared_mutex mu_;
  PlainIntercept notFoundhandler_;
  pelkit::hashmap::MapL<std::string, uint8_t> suffixMap_;
  PlainIntercept suffixHandler_;
  std::vector<Match> matchMap_;
};

std::shared_ptr<Filter> NewFilter();

// True when the expression matches somewhere in the text.
bool matchString(const re2::RE2& re, std::string_view text);

}  // namespace ravlo
