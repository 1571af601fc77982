// Queries, escapes, cookies, multipart bodies and request targets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravlo/cookie.h"
#include "ravlo/form.h"
#include "ravlo/multipart.h"
#include "ravlo/request.h"

namespace {

// Going by the cases, Encode sorts by key and keeps each key's values in order. A + decodes to a
// space and encodes back to +. A bare key gets an empty value, an empty key is kept and an empty
// pair is skipped. A pair with a bad escape or a semicolon is dropped and an error returned, while
// the other pairs are still parsed.
TEST(Query, ParseSkipsMalformedPairsAndKeepsOrder) {
  struct Case {
    std::string query;
    std::string encoded;  // what Encode gives after parsing
    bool error;
  };
  const Case cases[] = {
      {"a=1&b=2&a=3", "a=1&a=3&b=2", false},
      {"b=x+y&a=%41%2f", "a=A%2F&b=x+y", false},
      {"a&=v&&c=", "=v&a=&c=", false},
      {"a=%zz&b=1", "b=1", true},
      {"a=%4&b=1", "b=1", true},
      {"a=1;b=2&c=3", "c=3", true},
      {"k=%E4%BD%A0", "k=%E4%BD%A0", false},
  };
  for (const Case& c : cases) {
    ravlo::Values v;
    thrift::Error err = ravlo::ParseQuery(c.query, v);
    EXPECT_EQ(static_cast<bool>(err), c.error) << c.query;
    EXPECT_EQ(v.Encode(), c.encoded) << c.query;
  }
}

// Each text, including NUL, control and 0xff bytes, comes back unchanged from both escapes. Query
// escaping turns a space into +, while path escaping turns it into %20 and keeps /. Path
// unescaping leaves + alone, and a lone % is an error.
TEST(Query, EscapesRoundTrip) {
  const std::vector<std::string> texts = {"", "plain", "a b+c&d=e/f?g#h%i", std::string("\0\x01\xff", 3), "~-_."};
  for (const std::string& s : texts) {
    auto back = ravlo::QueryUnescape(ravlo::QueryEscape(s));
    EXPECT_FALSE(back.err);
    EXPECT_EQ(back.value, s);
    auto path = ravlo::PathUnescape(ravlo::PathEscape(s));
    EXPECT_EQ(path.value, s);
  }
  EXPECT_EQ(ravlo::QueryEscape("a b/c"), "a+b%2Fc");
  EXPECT_EQ(ravlo::PathEscape("/a b?c#d"), "/a%20b%3Fc%23d");
  EXPECT_EQ(ravlo::PathUnescape("a+b").value, "a+b");
  EXPECT_TRUE(ravlo::QueryUnescape("%").err);
}

// Parsing trims spaces, strips quotes and skips pairs with an invalid name or a backslash in the
// value; given a name, it returns every cookie of that name. String() removes bytes it cannot
// carry, so the semicolon, quote, CR and LF go from the value and the semicolon from the path. It
// quotes a value with a space, writes a negative MaxAge as Max-Age=0 and gives an empty string for
// an invalid name.
TEST(Cookies, ParseAndSetCookieText) {
  auto got = ravlo::ParseCookies({"a=1; b=\"two\"; bad name=x; c=has\\slash", " d=; e=5"});
  std::vector<std::string> names;
  for (const auto& c : got) names.push_back(c.Name + "=" + c.Value);
  EXPECT_EQ(names, (std::vector<std::string>{"a=1", "b=two", "d=", "e=5"}));
  EXPECT_EQ(ravlo::ParseCookies({"x=1; y=2; x=3"}, "x").size(), 2u);

  ravlo::Cookie c;
  c.Name = "t123";
  c.Value = "v;a\"l\r\nue";
  c.Path = "/p;x";
  c.MaxAge = 86400;
  EXPECT_EQ(c.String(), "t123=value; Path=/px; Max-Age=86400");
  c.Value = "with space";
  c.MaxAge = -1;
  c.HttpOnly = c.Secure = true;
  c.SameSiteMode = ravlo::SameSite::kLax;
  EXPECT_EQ(c.String(), "t123=\"with space\"; Path=/px; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  c.Name = "bad name";
  EXPECT_EQ(c.String(), "");
}

// Hands the body out `step` bytes at a time, so boundaries fall anywhere.
auto Reader(const std::string& body, size_t step) {
  // Copies the body into the lambda and returns min(n, step, bytes left). A result of 0 once the
  // body is used up is the end the parser sees, and no error is ever returned.
  return [body, step, pos = size_t{0}](char* buf, size_t n) mutable -> thrift::Result<size_t> {
    size_t k = std::min({n, step, body.size() - pos});
    body.copy(buf, k, pos);
    pos += k;
    return {k, {}};
  };
}

// For example, Body with boundary b and one part P gives preamble CRLF, --b CRLF, P CRLF, --b--
// CRLF, epilogue; the parser must ignore the preamble and the epilogue.
std::string Body(const std::string& boundary, const std::vector<std::string>& parts) {
  std::string b = "preamble\r\n";
  for (const std::string& p : parts) b += "--" + boundary + "\r\n" + p + "\r\n";
  return b + "--" + boundary + "--\r\nepilogue";
}

// Reads of 1, 7 and 4096 bytes, and of the whole body, put the boundaries at every kind of split.
// The file holds a line that looks like a delimiter and 70000 bytes, more than one read. The
// parser must keep both values of a, keep only the base of the file name, decode filename* from
// UTF-8 percent escapes and skip the part without a name.
TEST(Multipart, FieldsAndFilesWhereverReadsSplitTheBody) {
  const std::string content = "line1\r\n--notaboundary\r\n" + std::string(70000, 'z');
  const std::string body = Body("XyZ", {
      "Content-Disposition: form-data; name=\"a\"\r\n\r\nvalue one",
      "Content-Disposition: form-data; name=\"a\"\r\n\r\n",
      "Content-Disposition: form-data; name=\"f\"; filename=\"dir/sub/x.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" + content,
      "Content-Disposition: form-data; name=\"g\"; filename*=UTF-8''%E4%BD%A0.txt\r\n\r\nhi",
      "Content-Disposition: form-data\r\n\r\nunnamed part is skipped",
  });
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, body.size()}) {
    auto read = Reader(body, step);
    // ParseMultipart takes a std::function, so the lambda is wrapped first.
    std::function<thrift::Result<size_t>(char*, size_t)> fn = read;
    auto [form, err] = ravlo::ParseMultipart(fn, "XyZ");
    ASSERT_FALSE(err) << err.Text() << " step " << step;
    EXPECT_EQ(form->Value["a"], (std::vector<std::string>{"value one", ""}));
    ASSERT_EQ(form->File["f"].size(), 1u);
    const auto& f = *form->File["f"][0];
    EXPECT_EQ(f.Filename, "x.bin");
    EXPECT_EQ(f.Header["Content-Type"], "application/octet-stream");
    EXPECT_EQ(f.Size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(f.Bytes().value.view(), content);
    EXPECT_EQ(f.Open()->ReadAll().value, content);
    EXPECT_EQ(form->File["g"][0]->Filename, "\xE4\xBD\xA0.txt");
  }
}

// With max_memory at 1000, the 500-byte file fits in memory and the 3000-byte one does not. Both
// must read back whole through Bytes and through Open.
TEST(Multipart, FilesBeyondTheMemoryBudgetGoToDisk) {
  const std::string big(3000, 'B'), small(500, 's');
  const std::string body = Body("b", {
      "Content-Disposition: form-data; name=\"s\"; filename=\"s\"\r\n\r\n" + small,
      "Content-Disposition: form-data; name=\"big\"; filename=\"big\"\r\n\r\n" + big,
  });
  ravlo::MultipartLimits limits;
  limits.max_memory = 1000;
  std::function<thrift::Result<size_t>(char*, size_t)> fn = Reader(body, 100);
  auto [form, err] = ravlo::ParseMultipart(fn, "b", limits);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(form->File["s"][0]->Bytes().value.view(), small);
  EXPECT_EQ(form->File["big"][0]->Bytes().value.view(), big);
  EXPECT_EQ(form->File["big"][0]->Open()->ReadAll().value, big);
}

// Five parts exceed max_parts of 4. The negative max_memory leaves text fields 1000 bytes, which
// the 2000-byte field exceeds. The other bodies lack a delimiter, end without a closing one, carry
// a header line with no colon, or follow the boundary with junk.
TEST(Multipart, MalformedAndOversizedBodiesFail) {
  struct Case {
    std::string body;
    std::string error;
  };
  std::string many;
  for (int i = 0; i < 5; ++i) many += "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nv\r\n";
  const Case cases[] = {
      {"no boundary at all", "multipart: NextPart: EOF"},
      {"--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nunterminated", "multipart: NextPart: EOF"},
      {"--b\r\nbad header line\r\n\r\nv\r\n--b--", "multipart: NextPart: malformed MIME header line"},
      {"--bjunk\r\n", "multipart: NextPart: expecting a new Part"},
      {many + "--b--", "multipart: message too large"},
      {Body("b", {"Content-Disposition: form-data; name=\"v\"\r\n\r\n" + std::string(2000, 'v')}),
       "multipart: message too large"},
  };
  ravlo::MultipartLimits limits;
  limits.max_parts = 4;
  limits.max_memory = -(10 << 20) + 1000;  // text fields may hold 1000 bytes
  for (const Case& c : cases) {
    std::function<thrift::Result<size_t>(char*, size_t)> fn = Reader(c.body, 3);
    auto [form, err] = ravlo::ParseMultipart(fn, "b", limits);
    EXPECT_EQ(err.Text(), c.error) << c.body.substr(0, 40);
  }
}

// Hands out the first `first` bytes in one read, then the rest as asked.
auto SplitReader(const std::string& body, size_t first) {
  // Returns at most first − pos bytes while pos is below first, then as much as asked. A first of
  // 0 means no split.
  return [body, first, pos = size_t{0}](char* buf, size_t n) mutable -> thrift::Result<size_t> {
    size_t k = std::min(n, body.size() - pos);
    if (pos < first) k = std::min(k, first - pos);
    body.copy(buf, k, pos);
    pos += k;
    return {k, {}};
  };
}

// The parsed form (or its error) as one comparable text.
std::string Outcome(std::function<thrift::Result<size_t>(char*, size_t)> read,
                    const ravlo::MultipartLimits& limits) {
  // Lists values first, then files as name:filename=content, each in map order; an error replaces
  // the whole outcome.
  auto [form, err] = ravlo::ParseMultipart(read, "b", limits);
  if (err) return "error: " + err.Text();
  std::string out;
  for (const auto& [name, values] : form->Value) {
    for (const std::string& v : values) out += name + "=" + v + ";";
  }
  for (const auto& [name, files] : form->File) {
    for (const auto& f : files) out += name + ":" + f->Filename + "=" + f->Open()->ReadAll().value + ";";
  }
  return out;
}

// The client decides how a body arrives: the same bytes give the same form,
// read whole, byte by byte, and split in two at every place. The opening
// boundary stands only at the start of the body or after a line feed.
TEST(Multipart, EveryReadingOfABodyGivesTheSameForm) {
  // The disp line plus CRLF is 42 bytes, X: with 15 p and CRLF adds 20, and the blank line adds 2,
  // making 64 in all, which is the limit; 16 p makes 65 and fails. A delimiter counts only at the
  // start or after a line feed, so x--b and pre--b are text. It may end in a bare LF, and may
  // carry up to 256 spaces or tabs before its line end; 257 fail. Lines such as --c inside a part
  // are content.
  const std::string disp = "Content-Disposition: form-data; name=\"a\"";
  const std::string pad(256, ' ');
  struct Case {
    std::string body;
    std::string whole;  // the outcome of reading it whole
  } cases[] = {
      {"", "error: multipart: NextPart: EOF"},
      {"-", "error: multipart: NextPart: EOF"},
      {"--b", "error: multipart: NextPart: EOF"},
      {"---b--", "error: multipart: NextPart: EOF"},
      {"x--b\r\n" + disp + "\r\n\r\nv\r\n--b--\r\n", ""},
      {"x--b\r\n" + disp + "\r\n\r\nv\r\n--b\r\n" + disp + "\r\n\r\nw\r\n--b--", "a=w;"},
      {"--b--", ""},
      {"--b\r\n" + disp + "\r\n\r\nv\r\n--b--", "a=v;"},
      {"\n--b\r\n" + disp + "\r\n\r\nv\r\n--b--", "a=v;"},
      {"pre\r\n--b\r\n" + disp + "\r\n\r\nv\r\n--b--\r\nepilogue", "a=v;"},
      {"pre--b\r\n--b\r\n" + disp + "\r\n\r\nv\r\n--b--", "a=v;"},
      {"--b\n" + disp + "\n\nv\n--b--", "a=v;"},
      {"--b \t\r\n" + disp + "\r\n\r\nv\r\n--b" + pad + "\r\n" + disp + "\r\n\r\nw\r\n--b--", "a=v;a=w;"},
      {"--b" + pad + " \r\n" + disp + "\r\n\r\nv\r\n--b--", "error: multipart: NextPart: expecting a new Part"},
      {"--b\rx\n" + disp + "\r\n\r\nv\r\n--b--", "error: multipart: NextPart: expecting a new Part"},
      {"--bx\r\n" + disp + "\r\n\r\nv\r\n--b--", "error: multipart: NextPart: expecting a new Part"},
      {"--b\r\n" + disp + "\r\n\r\nv\r\n--bx", "error: multipart: NextPart: expecting a new Part"},
      {"--b\r\n" + disp + "\r\n\r\nv\r\n--b", "error: multipart: NextPart: EOF"},
      {"--b\r\n\r\nno name\r\n--b--", ""},
      {"--b\r\n" + disp + "\r\n\r\nline\r\n--c\r\n-\r\n--b--", "a=line\r\n--c\r\n-;"},
      {"--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"d/x.txt\"\r\n\r\n1\n-b\r\n--c\r\n--b--",
       "f:x.txt=1\n-b\r\n--c;"},
      // Part headers of at most 64 bytes with their blank line (the limits below).
      {"--b\r\n" + disp + "\r\nX: " + std::string(15, 'p') + "\r\n\r\nv\r\n--b--", "a=v;"},
      {"--b\r\n" + disp + "\r\nX: " + std::string(16, 'p') + "\r\n\r\nv\r\n--b--",
       "error: multipart: NextPart: part header too large"},
      {"--b\r\n" + disp + "\r\nX: " + std::string(200, 'p') + "\r\n\r\nv\r\n--b--",
       "error: multipart: NextPart: part header too large"},
      {"--b\r\n" + disp + "\r\n\r\n" + std::string(300, 'v') + "\r\n--b--", "a=" + std::string(300, 'v') + ";"},
  };
  ravlo::MultipartLimits limits;
  limits.max_part_header_bytes = 64;
  for (const Case& c : cases) {
    // A step above the body size hands the body over in one read.
    ASSERT_EQ(Outcome(Reader(c.body, c.body.size() + 1), limits), c.whole) << c.body;
    EXPECT_EQ(Outcome(Reader(c.body, 1), limits), c.whole) << "byte by byte: " << c.body;
    // Every split point, including 0 and the full size, must give the same outcome as the whole
    // read.
    for (size_t at = 0; at <= c.body.size(); ++at) {
      EXPECT_EQ(Outcome(SplitReader(c.body, at), limits), c.whole) << "split at " << at << ": " << c.body;
    }
  }
}

// The type and parameter names are lowercased, and the quoted boundary loses its quotes and its
// backslash escape. An empty header gives an empty type.
TEST(Multipart, MediaTypeParameters) {
  auto mt = ravlo::ParseMediaType("Multipart/Form-Data; Boundary=\"a\\\"b\"; charset=utf-8");
  EXPECT_EQ(mt.type, "multipart/form-data");
  EXPECT_EQ(mt.params["boundary"], "a\"b");
  EXPECT_EQ(mt.params["charset"], "utf-8");
  EXPECT_EQ(ravlo::ParseMediaType("").type, "");
}

// One request target and what the request should report for it.
struct Target {
  std::string target;
  bool valid;
  std::string path;
  std::string query;
  std::string host;
};

// The path is percent-decoded, %2F included, and a bad escape leaves both path and query as
// received. An absolute target supplies the host in place of the Host header, and Info().Uri keeps
// the target as sent.
TEST(Request, TargetsAreParsedAndDecoded) {
  const Target cases[] = {
      {"/a%20b/c?x=1&y", true, "/a b/c", "x=1&y", "h"},
      {"/a%2Fb", true, "/a/b", "", "h"},
      {"/pipe|brace{}", true, "/pipe|brace{}", "", "h"},
      {"/bad%zz?q=%zz", true, "/bad%zz", "q=%zz", "h"},  // a malformed escape: the path as received
      {"http://other:81/p%41th?q=2", true, "/pAth", "q=2", "other:81"},
      {"*", true, "*", "", "h"},
  };
  for (const Target& c : cases) {
    ravlo::RequestHeader h;
    h.method(boost::beast::http::verb::get);
    h.target(c.target);
    h.set(boost::beast::http::field::host, "h");
    ravlo::Request r(h, nullptr, "1.2.3.4:5", false);
    EXPECT_EQ(r.Valid(), c.valid) << c.target;
    if (!c.valid) continue;
    EXPECT_EQ(r.Path(), c.path) << c.target;
    EXPECT_EQ(r.RawQuery(), c.query) << c.target;
    EXPECT_EQ(r.Host(), c.host) << c.target;
    EXPECT_EQ(r.Info().Uri, c.target);
  }
}

// A body up to the limit reads whole. One byte more returns an error, sets BodyTooLarge and yields
// only the limit's bytes. An empty body with a limit of 0 is not an error.
TEST(Request, BodyLimitStopsReadsPastIt) {
  ravlo::RequestHeader h;
  h.method(boost::beast::http::verb::post);
  h.target("/");
  for (auto [size, limit, want_err] : {std::tuple{10, 10, false}, {11, 10, true}, {0, 0, false}}) {
    ravlo::StringBody body(std::string(size, 'x'));
    ravlo::Request r(h, &body, "", false);
    r.LimitBody(limit);
    auto [all, err] = r.ReadAll();
    EXPECT_EQ(static_cast<bool>(err), want_err) << size;
    EXPECT_EQ(r.BodyTooLarge(), want_err);
    EXPECT_EQ(all.size(), static_cast<size_t>(std::min(size, limit)));
  }
}

}  // namespace
