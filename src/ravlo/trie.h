// The routing trie: path segments as nodes, with exact children, one named
// parameter child (":name") and one wildcard child ("*" or a trailing "/") per
// node, and a bounded cache of the handler found for parameter-free paths.
//
// Precedence at each level: exact segment, parameter, wildcard, then the
// nearest wildcard seen on the way, which takes the rest of the path. A path
// that ends on a node without handler but with a wildcard child asks for a
// redirect to the path with "/" appended. Route parameters are added to the
// request's query.
//
// Routes are inserted before the first lookup and never removed; lookups may
// then run from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pelkit/hashmap/limit_hash_map.h"
#include "ravlo/response.h"

namespace ravlo {

class Request;

struct trieNode {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<trieNode>, Hash, std::equal_to<>> children;
  std::shared_ptr<Handler> handler;
  std::unique_ptr<trieNode> wildcard;
  std::unique_ptr<trieNode> param;
  std::string path;  // parameter name, or the segment that made a wildcard
};

class trie {
 public:
  using HashFn = uint64_t (*)(std::string_view);
  // A route cache of `cache_limit` entries in 64 segments, keyed by `hash` of
  // the path (the process's keyed hash unless a test chooses another).
  explicit trie(int64_t cache_limit, HashFn hash = nullptr);

  void handle(std::string_view pattern, std::shared_ptr<Handler> handler);

  struct Found {
    Handler* handler = nullptr;
    bool found = false;
    std::string redirect;  // the request path, when it should end with "/"
  };
  // Finds the route of the request's path; may add route parameters to its query.
  Found findHandler(Request& r);

  // Entries in the route cache (for tests and statistics).
  int64_t CacheLen() const { return m_->Len(); }

 private:
  // A cached route: the handler and a second, independent hash of the path,
  // so that two paths sharing the cache key never share the route.
  struct CacheEntry {
    uint64_t check = 0;
    Handler* handler = nullptr;
  };
  uint64_t Check(std::string_view path) const;

  trieNode root_;
  std::unique_ptr<pelkit::hashmap::LimitHashMap<uint64_t, CacheEntry>> m_;
  HashFn hash_;
  uint64_t check_seed_;
};

// Routes longer than this are never cached.
inline constexpr size_t kMaxCachedPath = 256;

}  // namespace ravlo
