// Static directory routes with curl: files, ranges, conditional requests,
// directories, and the refusal of paths that would leave the root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "ravlo/ravlo.h"

namespace {

using ravlotest::Curl;
using ravlotest::HeaderOf;
using ravlotest::Serving;
namespace fs = std::filesystem;

// Builds a tree under the temporary directory for each test. `secret.txt` sits beside `pub`,
// outside the served root. `link` (relative), `abslink` (absolute) and `up` (a directory link to
// the parent) reach it only by leaving `pub`, while `inlink` points at `a.txt` inside it.
class Static : public ::testing::Test {
 protected:
  void SetUp() override {
    pub_ = dir_ / "pub";
    fs::create_directories(pub_ + "/sub");
    fs::create_directories(pub_ + "/dir2");
    std::ofstream(pub_ + "/a.txt") << "hello static";
    std::ofstream(pub_ + "/sub/index.html") << "<p>index</p>";
    // The space, `<`, `&` and `>` in this name make the listing show two escapes: percent-encoding
    // in the href and HTML entities in the visible text.
    std::ofstream(pub_ + "/dir2/b <&>.txt") << "b";
    std::ofstream(dir_ / "secret.txt") << "secret";
    fs::create_symlink("../secret.txt", pub_ + "/link");
    fs::create_symlink(dir_ / "secret.txt", pub_ + "/abslink");
    fs::create_symlink("a.txt", pub_ + "/inlink");
    fs::create_directory_symlink("..", pub_ + "/up");
  }

  // `dir_` is declared before `pub_` and `curl_`, and members are built in declaration order, so
  // `curl_` is built from a directory that already exists.
  kivtest::TempDir dir_{"static"};
  std::string pub_;
  Curl curl_{dir_};
};

TEST_F(Static, ServesFilesDirectoriesAndRanges) {
  Serving s([&](ravlo::Ravlo& rv) { rv.HandleStatic("/static/", pub_); });
  // Range cases on the 12-byte "hello static": "0-4" gives bytes 0 to 4, "hello". "-6" gives the
  // last six bytes, "static". "100-" starts past the end and gets 416. A 2100 If-Modified-Since is
  // later than the file's time, so the answer is 304. The last column holds the redirect target
  // that the 301 rows expect.
  ravlotest::CheckRoutes(curl_, s, {
      {"/static/a.txt", {}, 200, "hello static", ""},
      {"/static/inlink", {}, 200, "hello static", ""},
      {"/static/a.txt", {"-r", "0-4"}, 206, "hello", ""},
      {"/static/a.txt", {"-r", "-6"}, 206, "static", ""},
      {"/static/a.txt", {"-r", "100-"}, 416, "invalid range: failed to overlap\n", ""},
      {"/static/a.txt", {"-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}, 304, "", ""},
      {"/static/sub", {}, 301, "", "sub/"},
      {"/static/sub/", {}, 200, "<p>index</p>", ""},
      {"/static/sub/index.html", {}, 301, "", "./"},
      {"/static/a.txt/", {}, 301, "", "../a.txt"},
      {"/static/nope", {}, 404, "404 page not found\n", ""},
      {"/static/dir2/", {}, 200, "<pre>\n<a href=\"b%20%3C&amp;%3E.txt\">b &lt;&amp;&gt;.txt</a>\n</pre>\n", ""},
  });
  auto r = curl_.Get(s.url("/static/a.txt"), {"-r", "0-4"});
  // The total after the slash is the file's full length, 12 bytes, not the 5 bytes sent.
  EXPECT_EQ(HeaderOf(r.headers, "Content-Range"), "bytes 0-4/12");
  EXPECT_EQ(HeaderOf(r.headers, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(HeaderOf(r.headers, "Last-Modified").empty());
}

TEST_F(Static, PathsLeavingTheRootAreRefused) {
  Serving s([&](ravlo::Ravlo& rv) { rv.HandleStatic("/static/", pub_); });
  // Dot segments, whether plain or percent-encoded, and an encoded NUL get 400. Links that resolve
  // outside `pub` get 403.
  const std::pair<std::string, int> cases[] = {
      {"/static/../secret.txt", 400},
      {"/static/%2e%2e/secret.txt", 400},
      {"/static/sub%2f..%2f..%2fsecret.txt", 400},
      {"/static/..%5csecret.txt", 404},  // a backslash is a plain name character here
      {"/static/a.txt%00.png", 400},
      {"/static/link", 403},
      {"/static/abslink", 403},
      {"/static/up/secret.txt", 403},
  };
  for (const auto& [path, status] : cases) {
    // `--path-as-is` stops curl from folding the dot segments away before sending, so the server
    // sees them.
    auto r = curl_.Get(s.url(path), {"--path-as-is"});
    EXPECT_EQ(r.status, status) << path;
    // No answer, error pages included, may carry the outside file's content.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
  }
}

// The `s2` intercept replaces only the not-found answer, so existing files are still served. The
// `s3` handler runs before the file is served, and the header it sets stays on the file's
// response.
TEST_F(Static, NotFoundInterceptAndHandlerBeforeTheFiles) {
  Serving s([&](ravlo::Ravlo& rv) {
    auto f = ravlo::NewFilter();
    f->AddPageNotFoundIntercept([](ravlo::HttpContext& ctx) {
      ctx.ResponseBytes(404, std::string_view("custom missing"));
      return true;
    });
    rv.HandleStaticWithFilter("/s2/", pub_, f);
    rv.HandleStatic("/s3/", pub_, [](ravlo::HttpContext& ctx) { ctx.Writer().Header().set("X-Handler", "ran"); });
  });
  auto r = curl_.Get(s.url("/s2/nope"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "custom missing");
  EXPECT_EQ(curl_.Get(s.url("/s2/a.txt")).body, "hello static");
  r = curl_.Get(s.url("/s3/a.txt"));
  EXPECT_EQ(r.body, "hello static");
  EXPECT_EQ(HeaderOf(r.headers, "X-Handler"), "ran");
}

}  // namespace
