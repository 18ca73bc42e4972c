#include <gtest/gtest.h>

#include <string>

#include "kivo_uri.h"

namespace ku = kivo::uri;

namespace {

// The split as "scheme|user|password|host|port|path|query|fragment".
std::string split(const char* text) {
  const ku::url_view u = ku::parse(text);
  std::string s;
  for (auto part : {u.scheme, u.user, u.password, u.host, u.port, u.path, u.query, u.fragment}) {
    s += std::string(part.view()) + "|";
  }
  s.pop_back();
  return s;
}

std::string composed(const ku::url_view& u, bool masked = false) {
  kivo::string out;
  masked ? ku::compose_masked(out, u) : ku::compose(out, u);
  return std::string(out.view());
}

std::string masked(const char* text) { return composed(ku::parse(text), true); }

}  // namespace

TEST(Uri, Split) {
  struct { const char *text, *parts; } cases[] = {
      {"https://u:p@[::1]:8443/a/b?x=1&y=2#frag", "https|u|p|[::1]|8443|/a/b|x=1&y=2|frag"},
      {"sip:100@example.com", "sip|||||100@example.com||"},
      {"a/b:c", "|||||a/b:c||"},
      {":x", "|||||:x||"},
      {"//h:1:2/p", "|||h:1:2||/p||"},
      {"http://a@b@host/", "http|a@b||host||/||"},
      {"http://u:p:q@h", "http|u|p:q|h||||"},
      {"http://[::1]", "http|||[::1]||||"},
      {"http://[::1]:", "http|||[::1]||||"},
      {"http://h?q#f?g", "http|||h|||q|f?g"},
      {"1x+.-:rest", "1x+.-|||||rest||"},
      {"http://h:80#x", "http|||h|80|||x"},
      {"?#", "|||||||"},
      {"", "|||||||"},
      {"mailto:a@b.c?subject=x", "mailto|||||a@b.c|subject=x|"},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text), c.parts) << c.text;
}

TEST(Uri, ParseUrlCopiesParts) {
  kivo::network::http::url_parts p;
  p.fragment = "old";
  EXPECT_TRUE(ku::parse_url(p, "http://u@h:1/p?q"));
  EXPECT_EQ(p.scheme, "http");
  EXPECT_EQ(p.user, "u");
  EXPECT_EQ(p.port, "1");
  EXPECT_EQ(p.query, "q");
  EXPECT_EQ(p.fragment, "");
}

TEST(Uri, ComposeRoundTripAndDroppedAuthority) {
  for (const char* text : {"http://user@host:8080/p/q?a=b#f", "sip:100@example.com", "https://[::1]:1/", "rel/path?x"})
    EXPECT_EQ(composed(ku::parse(text)), text);
  ku::url_view u;
  u.scheme = "http";
  u.user = "u";
  u.password = "p";
  u.port = "80";
  u.path = "/x";
  EXPECT_EQ(composed(u), "http:/x");
  u.host = "h";
  u.user = kivo::string_ref();
  EXPECT_EQ(composed(u), "http://h:80/x");  // no password without a user
}

TEST(Uri, Masking) {
  struct { const char *text, *masked; } cases[] = {
      {"https://alice:s3cret@h/p", "https://alice:********@h/p"},
      {"http://h/?user=bob&Password=x&pwd=&accessToken=t", "http://h/?user=bob&Password=********&pwd&accessToken=********"},
      {"http://h/?new_password=a&pwd2=b&tokens=c&pass=d", "http://h/?new_password=********&pwd2=********&tokens=********&pass=d"},
      {"http://h/?a=1&&b=2#f", "http://h/?"},
      {"http://h/?=1", "http://h/?"},
      {"http://h/?a=1&", "http://h/?"},
      {"http://h/? a = 1 & b#f", "http://h/?a=1&b#f"},
      // A quoted value cannot hide a secret behind its "&".
      {"http://h/?q=\"x&password=y\"&p=1", "http://h/?q=********&p=1"},
      {"http://h/?q=\"x\\\"&pwd=y\"&p=1", "http://h/?q=********&p=1"},
      {"http://h/?q=\"x&pwd=y", "http://h/?q=********"},
      {"http://h/?q=\"a&b\"&p=1", "http://h/?q=\"a&b\"&p=1"},
      // Fragment parameters are masked like the query's.
      {"https://h/cb#access_token=abc&state=s", "https://h/cb#access_token=********&state=s"},
      {"https://h/cb?x=1#id_token=abc", "https://h/cb?x=1#id_token=********"},
      {"https://h/p#section", "https://h/p#section"},
      {"https://h/p#=x", "https://h/p"},
      {"http://h/?passphrase=a&pin=1&otp=2&session_id=3&jwt=4&bearer=5&user=u",
       "http://h/?passphrase=********&pin=********&otp=********&session_id=********&jwt=********&bearer=********"
       "&user=u"},
      {"http://h/?a=b=c", "http://h/?a=b=c"},
      // Other secrets of OAuth and signed URLs stay out of logs as well.
      {"https://h/token?client_id=app&client_secret=s&code=c&redirect_uri=r",
       "https://h/token?client_id=app&client_secret=********&code=********&redirect_uri=r"},
      {"https://h/?api_key=k&X-Amz-Signature=s&sig=t&Authorization=a&credentials=c&user=u",
       "https://h/?api_key=********&X-Amz-Signature=********&sig=********&Authorization=********&credentials="
       "********&user=u"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked(c.text), c.masked) << c.text;
}

TEST(Uri, Resolve) {
  kivo::network::http::url_parts base_ab, base_empty, base_pq;
  ku::parse_url(base_ab, "http://u:p@h:81/a/b?bq#bf");
  ku::parse_url(base_empty, "http://h");
  ku::parse_url(base_pq, "http://h/p?x");
  struct { const char* ref; kivo::network::http::url_parts* base; const char* result; } cases[] = {
      {"c", &base_ab, "http://u:p@h:81/a/c"},
      {"c", &base_empty, "http://h/c"},
      {"../c", &base_ab, "http://u:p@h:81/a/../c"},
      {"?y", &base_pq, "http://h/p?y"},
      {"", &base_pq, "http://h/p?x"},
      {"#g", &base_ab, "http://u:p@h:81/a/b?bq#g"},
      {"/abs", &base_ab, "http://u:p@h:81/abs"},
      {"//other/x", &base_ab, "http://other/x"},
      {"ftp://f/y", &base_ab, "ftp://f/y"},
  };
  for (const auto& c : cases) {
    kivo::string ref(c.ref);
    kivo::string base;
    ku::compose(base, *c.base);
    EXPECT_TRUE(ku::resolve_text(ref, base));
    EXPECT_EQ(std::string(ref.view()), c.result) << c.ref;
  }
  // A base path without "/" contributes nothing.
  kivo::network::http::url_parts ref;
  ku::parse_url(ref, "c");
  ku::url_view base;
  base.scheme = "x";
  base.path = "nopath";
  ku::resolve(ref, base);
  EXPECT_EQ(ref.path, "c");
  EXPECT_EQ(ref.scheme, "x");
}

TEST(Uri, PercentEncode) {
  auto options = ku::unreserved_characters();
  EXPECT_EQ(options.safe_characters.view(), "-_.!~*'():@");
  EXPECT_FALSE(options.plus_for_space);
  kivo::string out(">");
  ku::percent_encode_append(out, "a b/\xC3\xA9-_.!~*'():@+%", options);
  EXPECT_EQ(out, ">a%20b%2F%C3%A9-_.!~*'():@%2B%25");
  options.plus_for_space = true;
  out.clear();
  ku::percent_encode_append(out, "a b", options);
  EXPECT_EQ(out, "a+b");
}

TEST(Uri, PercentDecode) {
  struct { const char *in, *out; bool plus; } cases[] = {
      {"%41%4", "A", false},   {"%zz", "%z", false}, {"%4g", "%4", false}, {"100%", "100", false},
      {"a+b%2b", "a+b+", false}, {"a+b%2B", "a b+", true}, {"%c3%A9", "\xC3\xA9", false}, 
  };
  for (const auto& c : cases) {
    kivo::string out;
    ku::percent_decode_append(out, c.in, ku::escape_options{"", c.plus});
    EXPECT_EQ(std::string(out.view()), std::string(c.out)) << c.in;
  }
  kivo::string out;
  ku::percent_decode_append(out, "%00x", ku::unreserved_characters());
  EXPECT_EQ(out.length(), 2);
  EXPECT_EQ(out[0], '\0');
}

TEST(Uri, PercentRoundTripOfEveryByte) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += char(b);
  for (bool plus : {false, true}) {
    auto options = ku::unreserved_characters();
    options.plus_for_space = plus;
    kivo::string enc, dec;
    ku::percent_encode_append(enc, kivo::string_ref(all.data(), 256), options);
    ku::percent_decode_append(dec, enc, options);
    EXPECT_EQ(std::string(dec.view()), all);
  }
}
