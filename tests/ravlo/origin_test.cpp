// A request's own origin (host and port of the Host header, never an absolute
// target's, whatever the scheme) and its target in origin form.
#include "ravlo/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Req {
  ravlo::RequestHeader h;
  std::optional<ravlo::Request> r;
  Req(std::string_view target, std::string_view host, bool tls) {
    h.method(ravlo::http::verb::get);
    h.target(target);
    if (!host.empty()) h.set(ravlo::http::field::host, host);
    r.emplace(h, nullptr, "1.2.3.4:5", tls);
  }
};

TEST(IsOwnOrigin, ComparesHostAndPortWithTheHostHeader) {
  struct Case {
    const char* origin;
    const char* host;  // the Host header ("" for none)
    bool tls;
    bool own;
  } cases[] = {
      {"http://127.0.0.1:6146", "127.0.0.1:6146", false, true},
      {"HTTP://Console.Example:6146", "console.example:6146", false, true},
      {"http://127.0.0.1:6146/file?x=1", "127.0.0.1:6146", false, true},  // a Referer
      {"http://console.example", "console.example:80", false, true},      // default ports
      {"http://console.example:80", "console.example", false, true},
      {"https://console.example", "console.example", true, true},
      {"https://console.example:443", "console.example", true, true},
      {"http://[::1]:6146", "[::1]:6146", false, true},
      // The scheme is not compared: a proxy in front may end TLS.
      {"http://127.0.0.1:6146", "127.0.0.1:6146", true, true},
      {"https://127.0.0.1:6146", "127.0.0.1:6146", false, true},
      {"https://console.example", "console.example", false, true},
      {"https://console.example", "console.example:443", false, true},
      {"https://console.example/page", "console.example:443", false, true},
      {"https://console.example", "console.example:80", false, false},
      {"http://console.example", "console.example:443", true, false},
      // Referers that only begin like the own origin.
      {"http://127.0.0.1:6146.evil.example/", "127.0.0.1:6146", false, false},
      {"http://127.0.0.1:6146x/", "127.0.0.1:6146", false, false},
      {"http://127.0.0.1:61460/", "127.0.0.1:6146", false, false},
      {"http://127.0.0.1:6146@evil.example/", "127.0.0.1:6146", false, false},
      {"http://evil.example/http://127.0.0.1:6146/", "127.0.0.1:6146", false, false},
      {"http://evil.example/?r=http://127.0.0.1:6146", "127.0.0.1:6146", false, false},
      {"http://127.0.0.1.evil.example:6146/", "127.0.0.1:6146", false, false},
      {"ftp://127.0.0.1:6146", "127.0.0.1:6146", false, false},
      {"http://127.0.0.1:4098", "127.0.0.1:6146", false, false},        // same host, other port
      {"http://127.0.0.1", "127.0.0.1:6146", false, false},
      {"http://localhost:6146", "127.0.0.1:6146", false, false},
      {"http://evil.example", "127.0.0.1:6146", false, false},
      {"http://user@127.0.0.1:6146", "127.0.0.1:6146", false, false},
      {"http://127.0.0.1:6146", "user@127.0.0.1:6146", false, false},
      {"http://127.0.0.1:0", "127.0.0.1:0", false, false},
      {"http://127.0.0.1:99999", "127.0.0.1:99999", false, false},
      {"null", "127.0.0.1:6146", false, false},
      {"", "127.0.0.1:6146", false, false},
      {"/relative", "127.0.0.1:6146", false, false},
      {"ws://127.0.0.1:6146", "127.0.0.1:6146", false, false},
      {"http://127.0.0.1:6146", "", false, false},  // no Host header
  };
  for (const Case& c : cases) {
    Req q("/", c.host, c.tls);
    EXPECT_EQ(ravlo::IsOwnOrigin(c.origin, *q.r), c.own) << c.origin << " host " << c.host << " tls " << c.tls;
  }
  // An absolute-form target never names the own origin.
  Req abs("http://evil.example/delete/x", "127.0.0.1:6146", false);
  EXPECT_FALSE(ravlo::IsOwnOrigin("http://evil.example", *abs.r));
  EXPECT_TRUE(ravlo::IsOwnOrigin("http://127.0.0.1:6146", *abs.r));
}

TEST(OriginFormTarget, KeepsThePathAndQueryAsSent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/append/a%20b.txt?x=1", "/append/a%20b.txt?x=1"},
      {"http://evil.example/append/a%20b.txt?x=1", "/append/a%20b.txt?x=1"},
      {"https://u@evil.example:8443/r/x", "/r/x"},
      {"http://evil.example", "/"},
      {"http://evil.example?q", "?q"},
      {"*", "*"},
  };
  for (const auto& [target, want] : cases) {
    Req q(target, "127.0.0.1:6146", false);
    EXPECT_EQ(ravlo::OriginFormTarget(*q.r), want) << target;
  }
}

}  // namespace
