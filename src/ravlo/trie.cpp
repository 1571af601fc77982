// Route insertion and lookup in the trie, with the route cache.
#include "ravlo/trie.h"

#include <xxhash.h>

#include <random>
#include <utility>

#include "pelkit/util/hash.h"
#include "ravlo/request.h"

namespace ravlo {
namespace {

// Trims spaces, tabs, CR and LF from both ends of a route pattern.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The next "/"-separated segment of `rest`; `last` tells whether it was the final one.
std::string_view NextSegment(std::string_view& rest, bool& last) {
  // Example: rest "a/b" returns "a" and leaves "b" with last false; the next call returns "b" with
  // last true. "a/" ends with an empty final segment.
  size_t slash = rest.find('/');
  std::string_view seg = rest.substr(0, slash);
  last = slash == std::string_view::npos;
  rest = last ? std::string_view() : rest.substr(slash + 1);
  return seg;
}

uint64_t RandomSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
}

}  // namespace

// Without a given hash function the cache is keyed by pelkit's Hash64.
trie::trie(int64_t cache_limit, HashFn hash)
    : m_(pelkit::hashmap::NewLimitHashMap<uint64_t, CacheEntry>(cache_limit)),
      hash_(hash != nullptr ? hash : [](std::string_view s) { return pelkit::util::Hash64(s); }),
      check_seed_(RandomSeed()) {}

// A hash separate from hash_, with its own per-process seed, so a cache hit needs both values of
// the path to match.
uint64_t trie::Check(std::string_view path) const {
  return XXH3_64bits_withSeed(path.data(), path.size(), check_seed_);
}

void trie::handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  std::string_view rest = TrimSpace(pattern);
  // An empty pattern sets last, so the loop is skipped and the handler lands on the root node.
  bool last = rest.empty();
  NextSegment(rest, last);  // the empty text before the leading "/"
  trieNode* node = &root_;
  while (!last) {
    std::string_view seg = NextSegment(rest, last);
    if (seg.empty() || seg == "*") {
      if (!node->wildcard) {
        node->wildcard = std::make_unique<trieNode>();
        node->wildcard->path.append(seg);  // appended: g++ 12's optimiser sees a false overlap in an assignment
      }
      node = node->wildcard.get();
    } else if (seg.front() == ':') {
      if (!node->param) {
        node->param = std::make_unique<trieNode>();
        // One param child per node: a later route naming a different parameter at the same place
        // reuses the first name.
        node->param->path = seg.substr(1);
      }
      node = node->param.get();
    } else {
      auto it = node->children.find(seg);
      if (it == node->children.end()) {
        it = node->children.emplace(std::string(seg), std::make_unique<trieNode>()).first;
      }
      node = it->second.get();
    }
  }
  // Handling the same pattern again replaces its handler.
  node->handler = std::move(handler);
}

trie::Found trie::findHandler(Request& r) {
  const std::string& path = r.Path();
  if (path.empty() || path.front() != '/') return {};
  const uint64_t key = hash_(path);
  if (auto hit = m_->Get(key); hit && hit->check == Check(path)) return {hit->handler, true, {}};

  std::vector<std::pair<std::string_view, std::string_view>> params;
  std::string_view rest = std::string_view(path).substr(1);
  trieNode* node = &root_;
  trieNode* remembered = nullptr;
  for (bool last = false; !last;) {
    std::string_view seg = NextSegment(rest, last);
    if (auto it = node->children.find(seg); it != node->children.end()) {
      // The level's wildcard is remembered before following an exact child, so a later dead end
      // can fall back to it.
      if (node->wildcard) remembered = node->wildcard.get();
      node = it->second.get();
      // Route "/static/" alone and path "/static": no handler on this node, so a redirect to
      // "/static/" is asked for.
      if (last && !node->handler && node->wildcard) return {nullptr, false, path};
    } else if (node->param) {
      // A parameter name met twice keeps one entry holding the later segment.
      auto same = std::find_if(params.begin(), params.end(), [&](auto& p) { return p.first == node->param->path; });
      if (same != params.end()) {
        same->second = seg;
      } else {
        params.emplace_back(node->param->path, seg);
      }
      if (node->wildcard) remembered = node->wildcard.get();
      node = node->param.get();
    } else if (node->wildcard) {
      remembered = node->wildcard.get();
      node = node->wildcard.get();
    } else if (remembered != nullptr) {
      node = remembered;  // takes the rest of the path
      break;
    } else {
      return {};
    }
  }
  if (!node->handler) return {};
  // Paths with parameters are not cached, since a cache hit returns before the parameters would be
  // added to the query.
  if (!params.empty()) {
    Values query = r.Query();
    for (const auto& [name, value] : params) query.Add(name, std::string(value));
    r.SetRawQuery(query.Encode());
  } else if (path.size() < kMaxCachedPath) {
    m_->Put(key, CacheEntry{Check(path), node->handler.get()});
  }
  return {node->handler.get(), true, {}};
}

}  // namespace ravlo
