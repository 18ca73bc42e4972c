#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_net_http_cookies.h"

using kivo::network::http::cookies;

namespace {

std::string header(const cookies& jar, const char* host, const char* path, const char* scheme = "http") {
  return std::string(jar.cookie_header(scheme, host, path).view());
}

TEST(HttpCookies, WhereAStoredCookieIsSent) {
  struct {
    const char* set_cookie;
    std::vector<std::pair<std::string, std::string>> sent;      // host, path
    std::vector<std::pair<std::string, std::string>> not_sent;  // host, path
  } cases[] = {
      // Received from a.b.c for /x/y, without attributes.
      {"a=1", {{"a.b.c", "/x/y"}, {"A.B.C", "/x/yz"}, {"a.b.c", "/X/Y/z"}}, {{"a.b.c", "/x"}, {"b.c", "/x/y"}, {"d.b.c", "/x/y"}}},
      {"a=1; Domain=.b.c", {{"a.b.c", "/x/y"}, {"d.b.c", "/x/y"}, {"b.c", "/x/y"}, {"e.d.b.c", "/x/y"}},
       {{"evilb.c", "/x/y"}, {"a.b.c.d", "/x/y"}, {"a.b.c", "/"}}},
      {"a=1; domain=.B.C; path=/", {{"d.b.c", "/"}, {"b.c", "/anything"}}, {{"c", "/"}}},
      // A domain without a leading dot serves that host only.
      {"a=1; Domain=a.b.c; Path=/", {{"a.b.c", "/"}}, {{"x.a.b.c", "/"}, {"b.c", "/"}}},
      {"a=1; Domain=.a.b.c; Path=/", {{"a.b.c", "/"}, {"x.a.b.c", "/"}}, {{"d.b.c", "/"}}},
      // Paths compare as prefixes, case ignored, whatever follows.
      {"a=1; Path=/doc", {{"a.b.c", "/documents"}, {"a.b.c", "/DOC"}}, {{"a.b.c", "/do"}}},
      // The later of two equal attributes counts.
      {"a=1; Path=/p; Path=/q", {{"a.b.c", "/q"}}, {{"a.b.c", "/p"}}},
      // Expiry plays no part.
      {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Path=/", {{"a.b.c", "/"}, {"a.b.c", "/z"}}, {}},
  };
  for (const auto& c : cases) {
    cookies jar;
    jar.store("a.b.c", "/x/y", c.set_cookie);
    for (const auto& [host, path] : c.sent)
      EXPECT_EQ(header(jar, host.c_str(), path.c_str()), "a=1") << c.set_cookie << " to " << host << path;
    for (const auto& [host, path] : c.not_sent)
      EXPECT_EQ(header(jar, host.c_str(), path.c_str()), "") << c.set_cookie << " to " << host << path;
  }
}

TEST(HttpCookies, DroppedAndStoredValues) {
  struct {
    const char* host;
    const char* set_cookie;
    bool stored;
  } cases[] = {
      {"a.b.c", "a=1;Path=/", true},
      {"a.b.c", "a=", true},
      {"a.b.c", "a=1;", true},
      {"a.b.c", "a=1; HttpOnly; Max-Age=0", true},
      {"a.b.c", "a=\"q\"", true},
      {"a.b.c", "a=1 b", false},
      {"a.b.c", "a=1, b=2", false},
      {"a.b.c", "a=1; Secure ; Path=/", false},
      {"a.b.c", "a=1; 9x=1", false},
      {"a.b.c", " a=1", false},
      {"a.b.c", "a", false},
      {"a.b.c", "a;b=1", false},
      {"a.b.c", "", false},
      {"a.b.c", "a=1; Domain=b.c", false},   // one dot
      {"a.b.c", "a=1; Domain=.c", false},
      {"a.b.c", "a=1; Domain=.e.f", false},  // not the host's domain
      {"a.b.c", "a=1; Domain=.d.b.c", false},
      {"b.c", "a=1", false},                 // a host with one dot
      {"localhost", "a=1", false},
      {"localhost", "a=1; Domain=.x.y", false},
      {"10.0.0.1", "a=1", true},
  };
  for (const auto& c : cases) {
    cookies jar;
    jar.store(c.host, "/", c.set_cookie);
    EXPECT_EQ(jar.domains().empty(), !c.stored) << c.host << ": " << c.set_cookie;
  }
  // The quotes are part of the value.
  cookies jar;
  jar.store("a.b.c", "/", "a=\"q\"");
  EXPECT_EQ(header(jar, "a.b.c", "/"), "a=\"q\"");
}

TEST(HttpCookies, ReplacingHidingAndOrder) {
  cookies jar;
  jar.store("a.b.c", "/", "a=1; Path=/");
  jar.store("a.b.c", "/", "b=2; Path=/");
  jar.store("a.b.c", "/", "A=3; Path=/");
  // The value is replaced in place; the first spelling of the name stays.
  EXPECT_EQ(header(jar, "a.b.c", "/"), "a=3; b=2");
  jar.store("a.b.c", "/", "b=EXPIRED; Path=/");
  EXPECT_EQ(header(jar, "a.b.c", "/"), "a=3");
  jar.store("a.b.c", "/", "b=4; Path=/");
  EXPECT_EQ(header(jar, "a.b.c", "/"), "a=3; b=4");
  // Longer paths first, across domains.
  jar.store("a.b.c", "/", "c=5; Path=/app");
  jar.store("a.b.c", "/", "d=6; Path=/app/x; Domain=.b.c");
  EXPECT_EQ(header(jar, "a.b.c", "/app/x/1"), "d=6; c=5; a=3; b=4");
  EXPECT_EQ(header(jar, "a.b.c", "/app"), "c=5; a=3; b=4");
  EXPECT_EQ(header(jar, "d.b.c", "/app/x"), "d=6");
  EXPECT_EQ(header(jar, "e.f.g", "/"), "");
  EXPECT_EQ(header(cookies(), "a.b.c", "/"), "");
}

TEST(HttpCookies, SecureCookiesGoOnlyOverHttps) {
  cookies jar;
  jar.store("a.b.c", "/", "s=1; Secure; Path=/");
  jar.store("a.b.c", "/", "p=2; Path=/");
  EXPECT_EQ(header(jar, "a.b.c", "/", "http"), "p=2");
  EXPECT_EQ(header(jar, "a.b.c", "/", "https"), "s=1; p=2");
  EXPECT_EQ(header(jar, "a.b.c", "/", "HTTPS"), "s=1; p=2");
  EXPECT_EQ(header(jar, "a.b.c", "/", "httpsx"), "p=2");
  // Storing the name again sets the flag anew.
  jar.store("a.b.c", "/", "s=3; Path=/");
  EXPECT_EQ(header(jar, "a.b.c", "/", "http"), "s=3; p=2");
  jar.store("a.b.c", "/", "p=4; secure; Path=/");
  EXPECT_EQ(header(jar, "a.b.c", "/", "http"), "s=3");
}

}  // namespace
