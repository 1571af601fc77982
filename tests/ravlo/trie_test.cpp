// The routing trie and its multiplexer: the console's route table, route
// parameters, wildcards, redirects, and the route cache.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ravlo/mux.h"
#include "ravlo/request.h"
#include "ravlo/trie.h"

namespace {

// A handler that only has a name.
class Named final : public ravlo::Handler {
 public:
  explicit Named(std::string name) : name(std::move(name)) {}
  void ServeHTTP(ravlo::ResponseWriter&, ravlo::Request&) override {}
  std::string name;
};

// A request for a target, with its header kept alongside.
struct Req {
  explicit Req(const std::string& target) {
    header.method(boost::beast::http::verb::get);
    header.target(target);
    header.version(11);
    req = std::make_unique<ravlo::Request>(header, nullptr, "127.0.0.1:1", false);
  }
  ravlo::RequestHeader header;
  std::unique_ptr<ravlo::Request> req;
};

struct Lookup {
  Lookup(std::string r = {}, std::string d = {}, std::string q = {})
      : route(std::move(r)), redirect(std::move(d)), query(std::move(q)) {}
  std::string route;     // name of the route found, "" when none
  std::string redirect;  // the redirect path, when one is asked for
  std::string query;     // the query text after the lookup
};

Lookup Find(ravlo::trie& t, const std::string& target) {
  Req r(target);
  auto f = t.findHandler(*r.req);
  Lookup out;
  if (f.found) out.route = static_cast<Named*>(f.handler)->name;
  out.redirect = f.redirect;
  out.query = r.req->RawQuery();
  return out;
}

void Add(ravlo::trie& t, const std::string& pattern) { t.handle(pattern, std::make_shared<Named>(pattern)); }

// The console's routes as it registers them.
const std::vector<std::string> kConsole = {
    "/login",    "/init",    "/lang",     "/",           "/about",       "/bootstrap.css", "/bootstrap.min.js",
    "/r/",       "/file",    "/fragment", "/defrag",     "/filedata",    "/monitor",       "/monitorData",
    "/append/",  "/delete/", "/rename",   "/export",     "/exportincr",  "/exportfile",    "/import",
    "/importfile",
};

struct Case {
  std::string target;
  Lookup want;
};

void Check(ravlo::trie& t, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (int pass = 0; pass < 2; ++pass) {  // the second lookup may come from the cache
      Lookup got = Find(t, c.target);
      EXPECT_EQ(got.route, c.want.route) << c.target << " pass " << pass;
      EXPECT_EQ(got.redirect, c.want.redirect) << c.target << " pass " << pass;
      if (!c.want.query.empty()) {
        EXPECT_EQ(got.query, c.want.query) << c.target;
      }
    }
  }
}

TEST(Trie, ConsoleRouteTableWithParametersAndWildcards) {
  ravlo::trie t(1024);
  for (const std::string& p : kConsole) Add(t, p);
  Add(t, "/a/:id");
  Add(t, "/a/x");
  Add(t, "/a/:name/b");
  Add(t, "/w/*/end");
  Check(t, {
               // every console route by its own path
               {"/login", {"/login"}},
               {"/init", {"/init"}},
               {"/lang", {"/lang"}},
               {"/", {"/"}},
               {"/about", {"/about"}},
               {"/bootstrap.css", {"/bootstrap.css"}},
               {"/bootstrap.min.js", {"/bootstrap.min.js"}},
               {"/file", {"/file"}},
               {"/fragment", {"/fragment"}},
               {"/defrag", {"/defrag"}},
               {"/filedata", {"/filedata"}},
               {"/monitor", {"/monitor"}},
               {"/monitorData", {"/monitorData"}},
               {"/rename", {"/rename"}},
               {"/export", {"/export"}},
               {"/exportincr", {"/exportincr"}},
               {"/exportfile", {"/exportfile"}},
               {"/import", {"/import"}},
               {"/importfile", {"/importfile"}},
               // trailing-slash routes take everything below them
               {"/r/", {"/r/"}},
               {"/r/a", {"/r/"}},
               {"/r/docs/a.md", {"/r/"}},
               {"/r/a/b/c", {"/r/"}},
               {"/append/", {"/append/"}},
               {"/append/a%20b.txt", {"/append/"}},
               {"/delete/x/y", {"/delete/"}},
               // ... and their bare names ask for the slash
               {"/r", {"", "/r"}},
               {"/append", {"", "/append"}},
               {"/delete", {"", "/delete"}},
               // the root's wildcard takes what nothing else does
               {"/login/x", {"/"}},
               {"/anything/at/all", {"/"}},
               {"/monitorData/extra", {"/"}},
               // parameters: exact beats parameter, names added to the query
               {"/a/7", {"/a/:id", "", "id=7"}},
               {"/a/7?id=1", {"/a/:id", "", "id=1&id=7"}},
               {"/a/x", {"/a/x"}},
               {"/a/y", {"/a/:id", "", "id=y"}},
               {"/a/9/b", {"/a/:name/b", "", "id=9"}},  // the first name given at that level
               // a wildcard consumes exactly one segment before more segments
               {"/w/any/end", {"/w/*/end"}},
               // a remembered wildcard still gets the parameters seen on the way
               {"/a/7/zzz", {"/", "", "id=7"}},
           });
}

TEST(Trie, PathEndingOnNodeWithoutHandlerIsNotFound) {
  ravlo::trie t(1024);
  Add(t, "/");
  Add(t, "/file/x");
  Check(t, {{"/file", {}}, {"/file/x", {"/file/x"}}, {"/file/y", {"/"}}});
  ravlo::trie none(1024);
  Add(none, "/only");
  Check(none, {{"/other", {}}, {"/only/more", {}}});
}

TEST(Trie, LaterInsertionAtTheSameNodeReplacesTheHandler) {
  ravlo::trie t(1024);
  Add(t, "/a/");
  Add(t, "/a/*");  // the same node as "/a/"
  Check(t, {{"/a/q", {"/a/*"}}});
}

TEST(Trie, CacheHoldsParameterFreePathsShorterThan256Bytes) {
  ravlo::trie t(1024);
  Add(t, "/");
  Add(t, "/a/:id");
  Find(t, "/x");
  Find(t, "/a/1");
  Find(t, "/" + std::string(254, 'l'));  // 255 bytes: cached
  Find(t, "/" + std::string(255, 'l'));  // 256 bytes: never cached
  EXPECT_EQ(t.CacheLen(), 2);
}

uint64_t ConstantHash(std::string_view) { return 42; }

TEST(Trie, CacheNeverMisroutesWhenEveryPathHashesAlike) {
  ravlo::trie t(1024, ConstantHash);
  for (const std::string& p : kConsole) Add(t, p);
  // Each lookup may overwrite the one shared cache entry; each must still
  // find its own route.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& p : kConsole) {
      EXPECT_EQ(Find(t, p).route, p) << p;
      EXPECT_EQ(Find(t, p + (p.back() == '/' ? "x" : "")).route, p) << p;
    }
  }
}

TEST(Trie, RequestWithoutLeadingSlashIsNotFound) {
  ravlo::trie t(16);
  Add(t, "/");
  Check(t, {{"*", {}}});
}

}  // namespace
