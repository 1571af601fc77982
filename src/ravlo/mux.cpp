// The trie multiplexer and the prefix multiplexer.
#include "ravlo/mux.h"

#include <algorithm>
#include <map>
#include <shared_mutex>
#include <vector>

#include "ravlo/log.h"
#include "ravlo/request.h"

namespace ravlo {

// The trie's handle gives nothing back here, so registration through this multiplexer always
// reports success, whatever the trie makes of the pattern.
thrift::Error serveMux::Handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  trie_->handle(pattern, std::move(handler));
  return {};
}

trie::Found serveMux::findHandler(Request& r) {
  frameworkLog().Debug("[url.path]", r.Path());
  return trie_->findHandler(r);
}

void serveMux::ServeHTTP(ResponseWriter& w, Request& r) {
  trie::Found f = findHandler(r);
  if (f.found) {
    f.handler->ServeHTTP(w, r);
    return;
  }
  // A redirect only happens when the trie offers a path that does not already end in '/'. For
  // example, a redirect of "/docs" is answered with a 301 to the percent-escaped "/docs/".
  if (!f.redirect.empty() && f.redirect.back() != '/') {
    Redirect(w, r, PathEscape(f.redirect + "/"), 301);
    return;
  }
  w.WriteHeader(404);
}

std::unique_ptr<RavloMux> NewRavloMux() { return NewRavloMuxWithLimit(kDefaultRouteCache); }

std::unique_ptr<RavloMux> NewRavloMuxWithLimit(int64_t limit) {
  return std::make_unique<serveMux>(std::make_unique<trie>(limit));
}

namespace {

class prefixMux final : public RavloMux {
 public:
  thrift::Error Handle(std::string_view pattern, std::shared_ptr<Handler> handler) override {
    if (pattern.empty() || pattern.front() != '/') {
      return thrift::Error("http: invalid pattern " + std::string(pattern));
    }
    if (!handler) return thrift::Error("http: nil handler");
    std::unique_lock lk(mu_);
    // emplace leaves an existing entry untouched and reports false, so a repeated pattern is
    // refused and keeps its first handler.
    if (!routes_.emplace(std::string(pattern), std::move(handler)).second) {
      return thrift::Error("http: multiple registrations for " + std::string(pattern));
    }
    // The subtree list is rebuilt from routes_ on each registration and holds raw pointers owned
    // by routes_. Sorting by length, longest first, lets Match take the longest matching prefix:
    // for "/a/b/x", "/a/b/" wins over "/a/".
    subtrees_.clear();
    for (const auto& [p, h] : routes_) {
      if (p.back() == '/') subtrees_.emplace_back(p, h.get());
    }
    std::sort(subtrees_.begin(), subtrees_.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return {};
  }

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    const std::string& path = r.Path();
    // A target without a leading '/', such as "*", gets 400; for "*" the connection is also marked
    // to close.
    if (path.empty() || path.front() != '/') {
      if (r.RequestURI() == "*") w.Header().set(http::field::connection, "close");
      w.WriteHeader(400);
      return;
    }
    // CONNECT targets are not cleaned. Any other path that CleanPath changes is answered with a
    // 301 to the cleaned path, with the query kept.
    if (r.Method() != "CONNECT") {
      std::string clean = CleanPath(path);
      if (clean != path) {
        RedirectKeepingQuery(w, r, clean);
        return;
      }
    }
    Handler* h = nullptr;
    bool slash_route = false;
    {
      std::shared_lock lk(mu_);
      // "/dir" goes to "/dir/" when only the latter is a pattern, before any
      // shorter pattern could take it.
      slash_route = path.back() != '/' && routes_.count(path) == 0 && routes_.count(path + "/") != 0;
      if (!slash_route) h = Match(path);
    }
    if (slash_route) {
      RedirectKeepingQuery(w, r, path + "/");
    } else if (h != nullptr) {
      h->ServeHTTP(w, r);
    } else {
      NotFound(w);
    }
  }

 private:
  Handler* Match(const std::string& path) const {
    // An exact pattern is tried first, then the subtree prefixes in longest-first order; nullptr
    // leads to NotFound.
    if (auto it = routes_.find(path); it != routes_.end()) return it->second.get();
    for (const auto& [prefix, h] : subtrees_) {
      if (path.compare(0, prefix.size(), prefix) == 0) return h;
    }
    return nullptr;
  }

  static void RedirectKeepingQuery(ResponseWriter& w, Request& r, const std::string& path) {
    std::string url = PathEscape(path);
    if (!r.RawQuery().empty()) url += "?" + r.RawQuery();
    Redirect(w, r, url, 301);
  }

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Handler>, std::less<>> routes_;
  std::vector<std::pair<std::string, Handler*>> subtrees_;  // longest first
};

}  // namespace

std::unique_ptr<RavloMux> NewServeMux() { return std::make_unique<prefixMux>(); }

}  // namespace ravlo
