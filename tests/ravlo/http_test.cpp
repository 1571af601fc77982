// The framework over HTTP with curl as the client: forms, uploads, cookies,
// 100-continue, keep-alive with unread bodies, methods, redirects, intercepts,
// failures of handlers, framing of answers, and start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "harness.h"
#include "ravlo/ravlo.h"

namespace {

using ravlotest::Curl;
using ravlotest::HeaderOf;
using ravlotest::Serving;

// Concatenates the strings with "|" between them, and an empty vector gives "". For example, {"b",
// "c", "q"} gives "b|c|q", which is how the /form test expects to see every value of a field.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

// Routes shared by the tests below.
void Routes(ravlo::Ravlo& rv) {
  // Answers four comma-separated fields: the first body value of "a", the query value of "a",
  // every value of "a" joined with "|", and "t" with blanks trimmed. The forms test expects
  // "b|c|q" for the third field, so body values come before query values.
  rv.Handle("/form", [](ravlo::HttpContext& ctx) {
    std::string a = ctx.PostParam("a");
    ctx.ResponseString(a + "," + ctx.GetParam("a") + "," + Join(ctx.PostParams("a")) + "," +
                       ctx.PostParamTrimSpace("t"));
  });
  // Answers the field "a", the uploaded name, the size from the part header, the size of the
  // opened file and its first bytes. A FormFile error is written as the body with the default
  // status, so tests compare the error text.
  rv.Handle("/upload", [](ravlo::HttpContext& ctx) {
    auto f = ctx.FormFile("file");
    if (f.err) {
      ctx.ResponseString(f.err.Text());
      return;
    }
    auto bytes = f.header->Bytes();
    // substr(0, 8) keeps at most 8 bytes, and a view without a data pointer gives "" instead of a
    // std::string built from it.
    std::string first = bytes.value.view().substr(0, 8).data() ? std::string(bytes.value.view().substr(0, 8)) : "";
    ctx.ResponseString(ctx.PostParam("a") + "," + f.header->Filename + "," + std::to_string(f.header->Size) + "," +
                       std::to_string(f.file->Size()) + "," + first);
  });
  // Set-Cookie is added on every answer, including when the read failed. With duplicate "t1"
  // cookies the test expects the first one, "abc".
  rv.Handle("/cookie", [](ravlo::HttpContext& ctx) {
    auto [v, err] = ctx.GetCookie("t1");
    ctx.SetCookie("t1", "v1", "/", 86400);
    ctx.ResponseString(err ? "error:" + err.Text() : v);
  });
  // Reading the body here is what makes the server send the 100 Continue go-ahead. It is also what
  // the body-limit test reads up to its limit.
  rv.Handle("/echo", [](ravlo::HttpContext& ctx) { ctx.ResponseString(ctx.RequestBody()); });
  // Never reads the request body, so the tests of unread bodies, drain limits and Expect without a
  // go-ahead post to it.
  rv.Handle("/ignore", [](ravlo::HttpContext& ctx) { ctx.ResponseString("ignored"); });
  // Only GET is routed, and the method test expects "-X get" to be answered too. POST gets 405
  // with an empty body.
  rv.GET("/only-get", [](ravlo::HttpContext& ctx) { ctx.ResponseString("got"); });
  // A subtree pattern. "/r" alone is redirected 301 to "/r/" with the query dropped, and
  // ReqInfo().Path holds the decoded path.
  rv.Handle("/r/", [](ravlo::HttpContext& ctx) { ctx.ResponseString("r:" + ctx.ReqInfo().Path); });
  // The exception becomes a 500 answer and the connection is closed, as
  // FailingHandlerAnswers500AndTheServerGoesOn checks.
  rv.Handle("/throw", [](ravlo::HttpContext&) { throw std::runtime_error("handler failed"); });
  // The routes test expects status 0 to be answered as 200 with an empty body.
  rv.Handle("/empty", [](ravlo::HttpContext& ctx) { ctx.ResponseBytes(0, std::string_view()); });
  // One 300000-byte buffer sent whole: tests expect Content-Length 300000, HEAD to give that
  // length with no body, and the connection to stay usable afterwards.
  rv.Handle("/shared", [](ravlo::HttpContext& ctx) {
    auto big = std::make_shared<std::string>(300000, 's');
    ctx.Writer().Header().set(boost::beast::http::field::content_type, "application/octet-stream");
    ctx.ResponseBytes(200, pelkit::util::SharedBytes(big, *big));
  });
  // 20 writes of 10000 bytes give 200000. Under --http1.0 the same bytes still arrive, with no
  // chunked framing available.
  rv.Handle("/stream", [](ravlo::HttpContext& ctx) {  // more than is buffered: chunked
    std::string piece(10000, 'c');
    for (int i = 0; i < 20; ++i) ctx.Writer().Write(std::string_view(piece));
  });
  // The relative target is resolved against "/redirect", so the Location header becomes
  // "/login?x=1" with status 302.
  rv.Handle("/redirect", [](ravlo::HttpContext& ctx) { ctx.Redirect("login?x=1"); });
  // The body arrives as "bad thing\n", with the newline added, under status 418.
  rv.Handle("/err", [](ravlo::HttpContext& ctx) { ctx.Error("bad thing", 418); });
  // A request for "/ab" reaches this route, so the blanks are dropped from the pattern when it is
  // mounted.
  rv.Handle("/ a b ", [](ravlo::HttpContext& ctx) { ctx.ResponseString("blanks"); });
}

// dir_ is declared before curl_ because Curl keeps a reference to it, and members are built in
// declaration order.
class Http : public ::testing::Test {
 protected:
  kivtest::TempDir dir_{"http"};
  Curl curl_{dir_};
};

TEST_F(Http, FormsTakeTheBodyBeforeTheQuery) {
  Serving s(Routes);
  // "+bt+" decodes to " bt ", which is trimmed to "bt". PostParam("a") takes the first body value
  // "b", and GetParam("a") takes only the query "q".
  auto r = curl_.Get(s.url("/form?a=q&t=%20qt%20"), {"-d", "a=b&a=c&t=+bt+"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "b,q,b|c|q,bt");
  // Multipart fields are ranked like urlencoded ones: the part "a=m" comes before the query "a=q".
  r = curl_.Get(s.url("/form?a=q"), {"-F", "a=m", "-F", "t= mt "});
  EXPECT_EQ(r.body, "m,q,m|q,mt");
  // With no body, PostParam falls back to the query value, and the missing "t" gives an empty last
  // field.
  r = curl_.Get(s.url("/form?a=q"));
  EXPECT_EQ(r.body, "q,q,q,");
}

TEST_F(Http, MultipartUploadsInMemoryAndSpilledToDisk) {
  Serving s(Routes);
  std::string small = dir_ / "small.txt", large = dir_ / "large.bin";
  { std::ofstream(small) << "0123456789"; }
  { std::ofstream(large, std::ios::binary) << std::string(40 << 20, 'L'); }  // beyond the 32 MiB budget
  // curl sends the name "../dir/x.txt". The handler sees only "x.txt", the part after the last
  // slash.
  auto r = curl_.Get(s.url("/upload"), {"-F", "a=1", "-F", "file=@" + small + ";filename=../dir/x.txt"});
  EXPECT_EQ(r.body, "1,x.txt,10,10,01234567");
  // 40 << 20 is 41943040 bytes, and both sizes must match it. No "a" is sent, so the first field
  // is empty.
  r = curl_.Get(s.url("/upload"), {"-F", "file=@" + large});
  EXPECT_EQ(r.body, ",large.bin," + std::to_string(40 << 20) + "," + std::to_string(40 << 20) + ",LLLLLLLL");
  // A urlencoded body makes FormFile fail on the Content-Type.
  r = curl_.Get(s.url("/upload"), {"-d", "a=1"});
  EXPECT_EQ(r.body, "request Content-Type isn't multipart/form-data");
  // A multipart body with no part named "file".
  r = curl_.Get(s.url("/upload"), {"-F", "other=@" + small});
  EXPECT_EQ(r.body, "http: no such file");
}

TEST_F(Http, CookiesAreReadAndSet) {
  Serving s(Routes);
  // Two "t1" cookies: the first is read, and "x" is ignored.
  auto r = curl_.Get(s.url("/cookie"), {"-b", "x=1; t1=abc; t1=second"});
  EXPECT_EQ(r.body, "abc");
  EXPECT_EQ(HeaderOf(r.headers, "Set-Cookie"), "t1=v1; Path=/; Max-Age=86400");
  // Without a cookie the handler writes the error text, prefixed "error:".
  r = curl_.Get(s.url("/cookie"));
  EXPECT_EQ(r.body, "error:http: named cookie not present");
}

TEST_F(Http, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Serving s(Routes);
  // curl's -D file holds every header block, so the interim "100 Continue" block can be searched
  // for there.
  auto r = curl_.Get(s.url("/echo"), {"-H", "Expect: 100-continue", "--data-binary", "payload"});
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("100 Continue"), std::string::npos) << r.headers;
  EXPECT_EQ(r.body, "payload");
  // A handler that never reads: no go-ahead, and the connection is not kept.
  auto many = curl_.Many({s.url("/ignore"), s.url("/ignore")}, {"-H", "Expect: 100-continue", "-d", "x=1"});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].first, 200);
  // A connection count of 1 on the second transfer means curl had to open a new connection.
  EXPECT_EQ(many[1].second, 1);
}

TEST_F(Http, UnreadBodiesKeepTheConnectionUpToTheDrainLimit) {
  Serving s(Routes);
  std::string small = dir_ / "small", large = dir_ / "large";
  { std::ofstream(small, std::ios::binary) << std::string(100 << 10, 's'); }
  { std::ofstream(large, std::ios::binary) << std::string(1 << 20, 'l'); }
  // "Expect:" with no value stops curl from sending Expect, so the 100 KiB body goes out unasked.
  // The server drains it and the second transfer reuses the connection.
  auto kept = curl_.Many({s.url("/ignore"), s.url("/ignore")}, {"-H", "Expect:", "--data-binary", "@" + small});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1], std::make_pair(200, 0));  // reused
  // 1 MiB of unread body is past the drain limit, so the server closes instead of reading it. The
  // limit therefore lies between 100 KiB and 1 MiB.
  auto closed = curl_.Many({s.url("/ignore"), s.url("/ignore")}, {"-H", "Expect:", "--data-binary", "@" + large});
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].first, 200);
  EXPECT_EQ(closed[1], std::make_pair(200, 1));  // a new connection
  // A chunked body of the same 100 KiB is drained as well, and the connection is reused.
  auto chunked = curl_.Many({s.url("/ignore"), s.url("/ignore")},
                            {"-H", "Expect:", "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + small});
  ASSERT_EQ(chunked.size(), 2u);
  EXPECT_EQ(chunked[1], std::make_pair(200, 0));
}

TEST_F(Http, MethodsRedirectsAndMissingRoutes) {
  Serving s(Routes);
  // "/r?q=1" is redirected to "/r/" without its query here, while the ServeMux test below keeps
  // the query. A missing route answers 404 with an empty body.
  ravlotest::CheckRoutes(curl_, s, {
      {"/only-get", {}, 200, "got", ""},
      {"/only-get", {"-X", "get"}, 200, "got", ""},
      {"/only-get", {"-X", "POST"}, 405, "", ""},
      {"/r", {}, 301, "<a href=\"/r/\">Moved Permanently</a>.\n\n", "/r/"},
      {"/r?q=1", {}, 301, "<a href=\"/r/\">Moved Permanently</a>.\n\n", "/r/"},
      {"/r/a%20b/c", {}, 200, "r:/r/a b/c", ""},
      {"/nothing", {}, 404, "", ""},
      {"/redirect", {}, 302, "<a href=\"/login?x=1\">Found</a>.\n\n", "/login?x=1"},
      {"/err", {}, 418, "bad thing\n", ""},
      {"/empty", {}, 200, "", ""},
      {"/ab", {}, 200, "blanks", ""},
  });
}

TEST_F(Http, AnswersAreFramedWhole) {
  Serving s(Routes);
  auto r = curl_.Get(s.url("/shared"));
  EXPECT_EQ(r.body, std::string(300000, 's'));
  EXPECT_EQ(HeaderOf(r.headers, "Content-Length"), "300000");
  r = curl_.Get(s.url("/stream"));
  EXPECT_EQ(r.body, std::string(200000, 'c'));
  EXPECT_EQ(HeaderOf(r.headers, "Transfer-Encoding"), "chunked");
  r = curl_.Get(s.url("/stream"), {"--http1.0"});
  EXPECT_EQ(r.body, std::string(200000, 'c'));
  // -I sends HEAD, and curl writes the header block to the -o file. Finding no "sss" there shows
  // that none of the 300000 bytes were sent.
  r = curl_.Get(s.url("/shared"), {"-I"});  // curl writes the header block as the body
  EXPECT_EQ(r.body.find("sss"), std::string::npos);
  EXPECT_EQ(HeaderOf(r.headers, "Content-Length"), "300000");
  EXPECT_EQ(HeaderOf(r.headers, "Content-Type"), "application/octet-stream");
  auto many = curl_.Many({s.url("/shared"), s.url("/stream"), s.url("/empty"), s.url("/shared")});
  ASSERT_EQ(many.size(), 4u);
  // Index 0 opened the connection. Every later answer, whether length-framed, chunked or empty,
  // must leave it reusable, with count 0.
  for (size_t i = 1; i < many.size(); ++i) EXPECT_EQ(many[i], std::make_pair(200, 0));
}

TEST_F(Http, BodyLimitFailsReadsPastItAndClosesTheConnection) {
  Serving s([](ravlo::Ravlo& rv) {
    // Request bodies are capped at 10 bytes.
    rv.SetMaxBytesReader(10);
    Routes(rv);
  });
  // 5 bytes fit under the cap and are echoed whole.
  EXPECT_EQ(curl_.Get(s.url("/echo"), {"--data-binary", "12345"}).body, "12345");
  // A chunked body tells its length only by its end (a declared one past the
  // limit is answered 413 unread: see limits_test.cpp).
  const std::vector<std::string> chunked = {"-H", "Transfer-Encoding: chunked", "--data-binary",
                                            "0123456789abcdefghij"};
  // 20 chunked bytes pass the cap of 10. The answer still comes, but the connection is dropped, so
  // the second transfer connects again.
  auto many = curl_.Many({s.url("/echo"), s.url("/echo")}, chunked);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].first, 200);
  EXPECT_EQ(many[1], std::make_pair(200, 1));
  // The read stops at the cap, so the echo holds the first 10 bytes and the status stays 200.
  EXPECT_EQ(curl_.Get(s.url("/echo"), chunked).body, "0123456789");
}

TEST_F(Http, FailingHandlerAnswers500AndTheServerGoesOn) {
  Serving s(Routes);
  auto many = curl_.Many({s.url("/throw"), s.url("/empty")});
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].first, 500);
  EXPECT_EQ(many[1], std::make_pair(200, 1));  // the failed connection was closed
}

// A file of `lines` header lines of 30 KiB each, for curl -H @file.
std::string HeaderFile(const kivtest::TempDir& dir, int lines) {
  // Each line carries 30 << 10 = 30720 bytes of value, so 30 lines come to about 900 KiB.
  std::string path = dir / ("headers" + std::to_string(lines));
  std::ofstream out(path);
  for (int i = 0; i < lines; ++i) out << "X-Big" << i << ": " << std::string(30 << 10, 'x') << "\n";
  return path;
}

TEST_F(Http, BadRequestsAreRefused) {
  Serving s(Routes);
  // A leading "@" makes curl read the header lines from that file.
  std::string headers = std::string("@").append(HeaderFile(dir_, 30));  // 900 KiB: within the limit
  auto r = curl_.Get(s.url("/empty"), {"-H", headers});
  EXPECT_EQ(r.status, 200);
  // 1200 KiB is more than curl sends: python's http.client does.
  const char* script =
      "import http.client, sys\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=60)\n"
      "c.putrequest('GET', '/empty')\n"
      "for i in range(40): c.putheader('X-Big%d' % i, 'x' * (30 << 10))\n"
      "c.endheaders()\n"
      "print(c.getresponse().status)\n";
  // 40 lines of 30 KiB are 1200 KiB, past the total header limit, so the answer is 431.
  EXPECT_EQ(ravlotest::Run({"/usr/bin/python3", "-c", script, std::to_string(s.port())}), "431\n");
  // One 100 KiB line is refused with 431, while 30 KiB lines pass, so a per-line cap lies between
  // the two.
  r = curl_.Get(s.url("/empty"), {"-H", "X-Long: " + std::string(100 << 10, 'x')});  // one line too long to hold
  EXPECT_EQ(r.status, 431);
  // A malformed escape is no reason to refuse: the route gets the path as received.
  r = curl_.Get(s.url("/r/%zz"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "r:/r/%zz");
  // A well-formed escape is decoded, so "%20" becomes a blank.
  r = curl_.Get(s.url("/r/a%20b"));
  EXPECT_EQ(r.body, "r:/r/a b");
}

TEST_F(Http, NoSniffOnEveryAnswerOfAServerThatAsksForIt) {
  {
    // Scoped so this server is closed before the next one starts.
    Serving plain(Routes);  // not asked: answers stay as the handlers make them
    EXPECT_EQ(HeaderOf(curl_.Get(plain.url("/ignore")).headers, "X-Content-Type-Options"), "");
  }
  Serving s([](ravlo::Ravlo& rv) {
    Routes(rv);
    rv.SetNoSniff(true);
  });
  struct Case {
    std::string path;
    std::vector<std::string> args;
    int status;
  };
  // Besides handler answers, these cover answers the server makes itself: 404, 405, 500, 431 and
  // 400. All of them must carry nosniff.
  const Case cases[] = {
      {"/ignore", {}, 200},
      {"/nowhere", {}, 404},
      {"/only-get", {"-X", "POST"}, 405},
      {"/throw", {}, 500},
      {"/ignore", {"-H", "X-Long: " + std::string(100 << 10, 'x')}, 431},
      {"/ignore", {"-H", "Host:"}, 400},  // HTTP/1.1 without a Host header
  };
  for (const Case& c : cases) {
    auto r = curl_.Get(s.url(c.path), c.args);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(HeaderOf(r.headers, "X-Content-Type-Options"), "nosniff") << c.path << " " << c.status;
  }
}

TEST_F(Http, IntercepsRunInOrderUntilOneAnswers) {
  std::atomic<int> second_calls{0};
  Serving s([&](ravlo::Ravlo& rv) {
    auto f = ravlo::NewFilter();
    // AddIntercept returns an error that is false on success. Returning false from an intercept
    // passes the request on to the next one.
    EXPECT_FALSE(f->AddIntercept(".*?", [](ravlo::HttpContext& ctx) {
      if (ctx.GetParam("stop") != "1") return false;
      ctx.ResponseString("first");
      return true;
    }));
    EXPECT_FALSE(f->AddIntercept("[^\\s]+", [&](ravlo::HttpContext& ctx) {
      ++second_calls;
      if (ctx.GetParam("stop") != "2") return false;
      ctx.ResponseString("second");
      return true;
    }));
    // The same pattern string is refused, and the error text names it.
    auto dup = f->AddIntercept(".*?", [](ravlo::HttpContext&) { return true; });
    EXPECT_EQ(dup.Text(), "Duplicate matching[.*?]");
    EXPECT_FALSE(f->AddIntercept("(unclosed", [](ravlo::HttpContext&) { return true; }));
    // The test expects "logo.png" and "logo.gif" to be answered here, while "logo.png.bak" reaches
    // the handler.
    f->AddSuffixIntercept({"x.png", ".gif"}, [](ravlo::HttpContext& ctx) {
      ctx.ResponseString("suffix");
      return true;
    });
    rv.HandleWithFilter("/f/", f, [](ravlo::HttpContext& ctx) { ctx.ResponseString("handler"); });
    // Mounted without a handler: when no intercept answers, the test expects 200 with an empty
    // body.
    rv.HandleWithFilter("/bare", f);
  });
  EXPECT_EQ(curl_.Get(s.url("/f/a?stop=1")).body, "first");
  // The first intercept answered, so the second was never called.
  EXPECT_EQ(second_calls.load(), 0);
  ravlotest::CheckBodies(curl_, s, {
      {"/f/a?stop=2", "second"},
      {"/f/a", "handler"},
      {"/f/img/logo.png", "suffix"},
      {"/f/img/logo.gif", "suffix"},
      {"/f/img/logo.png.bak", "handler"},
  });
  auto bare = curl_.Get(s.url("/bare"));
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, "");
}

TEST_F(Http, PatternsAreCheckedWhenMounted) {
  ravlo::Ravlo rv;
  // An empty pattern is refused by Handle itself, but the other faults below surface only when
  // HttpStart mounts the routes.
  EXPECT_EQ(rv.Handle("", [](ravlo::HttpContext&) {}).Text(), "pattern must not be empty");
  rv.Handle("/dup", [](ravlo::HttpContext&) {});
  // With blanks dropped this is "/dup" again, so HttpStart reports the repetition even across
  // Handle and HandleWebSocket.
  rv.HandleWebSocket("/ d u p", [](ravlo::HttpContext&) {});
  EXPECT_EQ(rv.HttpStart("127.0.0.1:0").Text(), "pattern cannot be defined repeatedly : /dup");
  ravlo::Ravlo rooted;
  // Accepted by Handle, then refused at start for not starting with "/".
  rooted.Handle("x", [](ravlo::HttpContext&) {});
  EXPECT_EQ(rooted.HttpStart("127.0.0.1:0").Text(),
            "pattern is in an incorrect format and must start with a `/` : x");
}

TEST_F(Http, FailedTlsStartThenPlainStartMountsOnce) {
  std::string bad_cert = dir_ / "missing.pem";
  Serving s(Routes, [&](ravlo::Ravlo& rv) {
    // The certificate file does not exist, so HTTPS start must fail before the plain start is
    // tried on the same Ravlo.
    thrift::Error tls = rv.HttpsStart("127.0.0.1:0", bad_cert, bad_cert);
    if (!tls) return thrift::Error("TLS start should have failed");
    return rv.HttpStart("127.0.0.1:0");
  });
  // The plain start serves /empty after the failed TLS attempt.
  EXPECT_EQ(curl_.Get(s.url("/empty")).status, 200);
  // Stop returns what the start returned, which after Close is the server-closed error.
  EXPECT_TRUE(ravlo::IsServerClosed(s.Stop()));
}

TEST_F(Http, CloseEndsServingAndKeptConnections) {
  Serving s(Routes);
  EXPECT_EQ(curl_.Get(s.url("/empty")).status, 200);
  thrift::Error err = s.Stop();
  EXPECT_TRUE(ravlo::IsServerClosed(err)) << err.Text();
  // After Close, a Ravlo cannot be started again.
  EXPECT_TRUE(ravlo::IsServerClosed(s.rv().HttpStart("127.0.0.1:0")));
}

TEST_F(Http, PrefixMultiplexerLongestPatternWins) {
  Serving s([](ravlo::Ravlo& rv) {
    rv.UseServeMux();
    rv.Handle("/", [](ravlo::HttpContext& ctx) { ctx.ResponseString("root"); });
    rv.Handle("/tree/", [](ravlo::HttpContext& ctx) { ctx.ResponseString("tree"); });
    rv.Handle("/tree/leaf/", [](ravlo::HttpContext& ctx) { ctx.ResponseString("leaf"); });
    rv.Handle("/exact", [](ravlo::HttpContext& ctx) { ctx.ResponseString("exact"); });
  });
  // The mode reported after UseServeMux.
  EXPECT_EQ(s.rv().Mod(), 2);
  // "/exact" matches only itself, so "/exact/more" falls to "/", and the longest subtree prefix
  // wins.
  ravlotest::CheckBodies(curl_, s, {
      {"/tree/x", "tree"},
      {"/tree/leaf/y", "leaf"},
      {"/exact", "exact"},
      {"/exact/more", "root"},
  });
  auto r = curl_.Get(s.url("/tree?q=1"));
  EXPECT_EQ(r.status, 301);
  // Unlike the default router, this redirect keeps the query.
  EXPECT_EQ(HeaderOf(r.headers, "Location"), "/tree/?q=1");
  // --path-as-is makes curl send ".." unchanged, and the mux answers with a redirect to the
  // cleaned path.
  r = curl_.Get(s.url("/a/../tree/x"), {"--path-as-is"});
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(HeaderOf(r.headers, "Location"), "/tree/x");
}

}  // namespace

namespace {

// A self-signed certificate and key for 127.0.0.1, made by openssl.
std::pair<std::string, std::string> MakeCert(const kivtest::TempDir& dir, const std::string& name) {
  std::string cert = dir / (name + "-cert.pem"), key = dir / (name + "-key.pem");
  // -nodes leaves the key unencrypted for the server to load. The IP subjectAltName lets curl
  // verify the certificate against 127.0.0.1. curl's output is ignored, so a failed run shows only
  // in the checks that follow.
  ravlotest::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                  "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  return {cert, key};
}

TEST_F(Http, ServesTlsFromFilesAndFromBytes) {
  auto [cert, key] = MakeCert(dir_, "a");
  {
    Serving s(Routes, [&](ravlo::Ravlo& rv) { return rv.HttpsStart("127.0.0.1:0", cert, key); });
    // --cacert trusts the self-signed certificate. The body has no "a", so all three "a" fields
    // come from the query.
    auto r = curl_.Get(s.url("/form?a=tls", "https"), {"--cacert", cert, "-d", "t=x"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "tls,tls,tls,x");
    auto many = curl_.Many({s.url("/shared", "https"), s.url("/stream", "https")}, {"--cacert", cert});
    ASSERT_EQ(many.size(), 2u);
    // Two answers on one kept TLS connection.
    EXPECT_EQ(many[1], std::make_pair(200, 0));
  }
  std::string cert_pem = ravlotest::ReadFile(cert), key_pem = ravlotest::ReadFile(key);
  Serving s(Routes, [&](ravlo::Ravlo& rv) { return rv.HttpsStartWithBytes("127.0.0.1:0", cert_pem, key_pem); });
  auto r = curl_.Get(s.url("/empty", "https"), {"--cacert", cert, "--http2"});  // only http/1.1 is offered
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.substr(0, 8), "HTTP/1.1");
  ravlo::Ravlo bad;
  // A true error means the bytes were refused.
  EXPECT_TRUE(bad.HttpsStartWithBytes("127.0.0.1:0", "not a certificate", key_pem));
  ravlo::Ravlo mismatched;
  auto [other_cert, other_key] = MakeCert(dir_, "b");
  (void)other_cert;
  // A certificate paired with the key of another one must fail, with "mismatch" in the text.
  thrift::Error err = mismatched.HttpsStart("127.0.0.1:0", cert, other_key);
  EXPECT_NE(err.Text().find("mismatch"), std::string::npos) << err.Text();
}

}  // namespace

namespace {

// Runs a python3 script (a stock http.client or socket peer) with the port.
std::string Python(const char* script, int port) {
  // Runs python3 with the port as its one argument and returns what the script prints.
  return ravlotest::Run({"/usr/bin/python3", "-c", script, std::to_string(port)});
}

TEST_F(Http, ConnectionCapAndHeaderTimeoutBoundWhatClientsHold) {
  Serving s([](ravlo::Ravlo& rv) {
    Routes(rv);
    // At most two connections are held at once.
    rv.SetMaxConns(2);
    // Long enough that a busy machine connects the third before it closes the first two.
    rv.SetReadHeaderTimeout(std::chrono::milliseconds(1500));
  });
  // Two silent connections fill the cap: a third is closed at once; once the
  // header timeout has closed the silent ones, requests are served again.
  const char* script =
      "import socket, sys, time, http.client\n"
      "port = int(sys.argv[1])\n"
      "held = [socket.create_connection(('127.0.0.1', port)) for _ in range(2)]\n"
      "time.sleep(0.1)\n"
      "third = socket.create_connection(('127.0.0.1', port))\n"
      "third.settimeout(30)\n"
      "print('third', third.recv(10) == b'')\n"
      "for h in held:\n"
      "    h.settimeout(30)\n"
      "    h.sendall(b'GET /empty HTTP/1.1\\r\\n')\n"
      "    print('silent', h.recv(10) == b'')\n"
      "    h.close()\n"
      "deadline = time.monotonic() + 30\n"
      "while True:  # until the closed connections have left the count\n"
      "    try:\n"
      "        c = http.client.HTTPConnection('127.0.0.1', port, timeout=30)\n"
      "        c.request('GET', '/empty')\n"
      "        print('after', c.getresponse().status)\n"
      "        break\n"
      "    except (ConnectionError, http.client.HTTPException):\n"
      "        if time.monotonic() > deadline: raise\n"
      "        time.sleep(0.05)\n";
  // The third connection is closed unread, each silent one is closed by the header timeout, and a
  // request then succeeds.
  EXPECT_EQ(Python(script, s.port()), "third True\nsilent True\nsilent True\nafter 200\n");
}

// A HEAD answer that left chunked (the handler wrote more than is buffered)
// carries no body, not even the last chunk: the next answer on the connection
// starts right after its header.
TEST_F(Http, HeadOfAChunkedAnswerLeavesTheConnectionClean) {
  Serving s(Routes);
  const char* script =
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=30)\n"
      "s.sendall(b'HEAD /stream HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
      "data = b''\n"
      "while b'\\r\\n\\r\\n' not in data: data += s.recv(65536)\n"
      "s.sendall(b'GET /ignore HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n')\n"
      "while True:\n"
      "    got = s.recv(65536)\n"
      "    if not got: break\n"
      "    data += got\n"
      "head, rest = data.split(b'\\r\\n\\r\\n', 1)\n"
      "print(head.split(b'\\r\\n')[0].decode(), b'Transfer-Encoding: chunked' in head)\n"
      "print(rest.split(b'\\r\\n')[0].decode(), rest.endswith(b'ignored'))\n";
  // The HEAD answer declares chunked, yet the next bytes are already the GET's status line ending
  // in "ignored".
  EXPECT_EQ(Python(script, s.port()), "HTTP/1.1 200 OK True\nHTTP/1.1 200 OK True\n");
}

}  // namespace

namespace {

// Kept connections that outnumber the connection threads (one thread under the
// "Moving." run of this suite, none under "Loops.") move to the event loops
// between requests: every answer, bodies read after the move included, comes
// whole and in order on both connections, and Close ends both while they wait.
TEST_F(Http, KeptConnectionsMoveToTheLoopsAndCloseEndsThem) {
  std::atomic<int> served{0};
  Serving s([&served](ravlo::Ravlo& rv) {
    Routes(rv);
    rv.Handle("/n", [&served](ravlo::HttpContext& ctx) {
      // Each answer is the body followed by its ordinal, so the 70000-byte post comes back as
      // 70001 bytes with "4".
      ctx.ResponseString(ctx.RequestBody() + std::to_string(served.fetch_add(1) + 1));
    });
  });
  const char* script =
      "import socket, sys, http.client\n"
      "port = int(sys.argv[1])\n"
      "a = http.client.HTTPConnection('127.0.0.1', port, timeout=30)\n"
      "b = http.client.HTTPConnection('127.0.0.1', port, timeout=30)\n"
      "out = []\n"
      "for c, body in ((a, 'a'), (b, 'b'), (a, 'a'), (a, 'x' * 70000), (b, 'b'), (a, 'a')):\n"
      "    c.request('POST', '/n', body=body)\n"
      "    r = c.getresponse()\n"
      "    text = r.read().decode()\n"
      "    out.append('%d %s' % (r.status, text if len(text) < 20 else '%d bytes' % len(text)))\n"
      "print(' '.join(out))\n"
      "sys.stdout.flush()\n"
      "for c in (a, b):  # served 6: the server closes now\n"
      "    c.sock.settimeout(30)\n"
      "    print('closed', c.sock.recv(10) == b'')\n";
  std::string out;
  // The peer runs in its own thread because Stop must be called while the script still waits on
  // both kept connections.
  std::thread peer([&] { out = Python(script, s.port()); });
  // Polls for up to about 30 seconds until all six requests have been served.
  for (int i = 0; i < 30000 && served.load() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last answer leaves
  // Closing ends both kept connections, which the script sees as an empty recv.
  s.Stop();
  peer.join();
  EXPECT_EQ(out, "200 a1 200 b2 200 a3 200 70001 bytes 200 b5 200 a6\nclosed True\nclosed True\n");
}

}  // namespace
