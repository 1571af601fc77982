// Request multiplexers: the interface a Ravlo dispatches through, the trie
// multiplexer (route parameters, wildcards, a route cache) and a prefix
// multiplexer with the common rules (exact patterns, "/dir/" subtrees, the
// longest pattern wins, "/dir" redirected to "/dir/", unclean paths redirected
// to their clean form).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "ravlo/response.h"
#include "ravlo/trie.h"
#include "tavrin/thrift/error.h"

namespace ravlo {

class RavloMux : public Handler {
 public:
  // Routes the pattern to the handler. The prefix multiplexer refuses a
  // pattern it already has, or one not starting with "/".
  virtual thrift::Error Handle(std::string_view pattern, std::shared_ptr<Handler> handler) = 0;
  thrift::Error HandleFunc(std::string_view pattern, HandlerFunc f) {
    return Handle(pattern, MakeHandler(std::move(f)));
  }
};

// The trie multiplexer.
class serveMux final : public RavloMux {
 public:
  explicit serveMux(std::unique_ptr<trie> t) : trie_(std::move(t)) {}
  thrift::Error Handle(std::string_view pattern, std::shared_ptr<Handler> handler) override;
  // Found: the handler answers. Not found with a redirect path: 301 to that
  // path + "/". Otherwise 404 with an empty body.
  void ServeHTTP(ResponseWriter& w, Request& r) override;
  trie::Found findHandler(Request& r);
  trie& routes() { return *trie_; }

 private:
  std::unique_ptr<trie> trie_;
};

// Trie multiplexers with a route cache of 262144 entries, or of `limit`.
std::unique_ptr<RavloMux> NewRavloMux();
std::unique_ptr<RavloMux> NewRavloMuxWithLimit(int64_t limit);
// The prefix multiplexer.
std::unique_ptr<RavloMux> NewServeMux();

inline constexpr int64_t kDefaultRouteCache = 262144;

}  // namespace ravlo
