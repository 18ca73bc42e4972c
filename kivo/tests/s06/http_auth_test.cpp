#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kivo_net_http_auth.h"
#include "kivo_net_http_client.h"
#include "kivo_random_uniform.h"
#include "platform/clock.h"

namespace auth = kivo::network::http::auth;
namespace digest = kivo::network::http::auth::digest;
namespace basic = kivo::network::http::auth::basic;

namespace {

std::string auth_str(kivo::string_ref s) { return std::string(s.data(), size_t(s.count())); }
kivo::string_ref auth_view(const std::string& s) { return kivo::string_ref(s.data(), int32_t(s.size())); }

// OpenSSL's MD5 as the reference, in lower-case hexadecimal.
std::string auth_md5_hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 32);
}

// An authenticator whose client nonce is fixed, as in published examples.
class fixed_cnonce_authenticator : public digest::authenticator {
 public:
  fixed_cnonce_authenticator(auth::credentials c, std::string cnonce)
      : digest::authenticator(std::move(c)), cnonce_(std::move(cnonce)) {}

 protected:
  void make_cnonce(kivo::string& out) override { out.assign(auth_view(cnonce_)); }

 private:
  std::string cnonce_;
};

struct authorization_fields {
  std::string username, realm, domain, algorithm, uri, nonce, opaque, qop, cnonce, nc, response;
};

authorization_fields fields_of(const kivo::string& value) {
  digest::header::authorization_string h(value.ref());
  kivo::string f[11];
  h.get(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]);
  auto u = [](const kivo::string& s) { return auth_str(auth::unquote(s.ref())); };
  return {u(f[0]), u(f[1]), u(f[2]), u(f[3]), u(f[4]), u(f[5]), u(f[6]), u(f[7]), u(f[8]), u(f[9]), u(f[10])};
}

std::string authorize(digest::authenticator& a, const char* method, const char* uri, const std::string& body = "") {
  digest::header::authorization_string h;
  a.authorize(h, method, uri, kivo::bytes_ref(reinterpret_cast<const uint8_t*>(body.data()), int32_t(body.size())));
  return std::string(h.value.view());
}

TEST(HttpAuthDigest, Rfc2617Example) {
  fixed_cnonce_authenticator a(auth::credentials("", "Mufasa", "Circle Of Life"), "0a4f113b");
  ASSERT_TRUE(a.take_challenge(
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""));
  EXPECT_EQ(authorize(a, "GET", "/dir/index.html"),
            "Digest username=\"Mufasa\",realm=\"testrealm@host.com\",nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\","
            "uri=\"/dir/index.html\",qop=auth,cnonce=\"0a4f113b\",nc=00000001,"
            "response=\"6629fae49393a05397450978507c4ef1\",algorithm=MD5,"
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  // The next request counts on.
  const auto second = fields_of(kivo::string(auth_view(authorize(a, "GET", "/dir/index.html"))));
  EXPECT_EQ(second.nc, "00000002");
  EXPECT_EQ(second.response, auth_md5_hex(auth_md5_hex("Mufasa:testrealm@host.com:Circle Of Life") +
                                     ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000002:0a4f113b:auth:" +
                                     auth_md5_hex("GET:/dir/index.html")));
}

TEST(HttpAuthDigest, Rfc7616Md5Example) {
  fixed_cnonce_authenticator a(auth::credentials("", "Mufasa", "Circle of Life"),
                               "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
  // The SHA-256 challenge of the example cannot be answered; the MD5 one can.
  EXPECT_FALSE(a.take_challenge(
      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""));
  ASSERT_TRUE(a.take_challenge(
      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""));
  const auto f = fields_of(kivo::string(auth_view(authorize(a, "GET", "/dir/index.html"))));
  EXPECT_EQ(f.response, "8ca523f5e9506fed4657c9700eebdbec");
  EXPECT_EQ(f.qop, "auth");
  EXPECT_EQ(f.nc, "00000001");
  EXPECT_EQ(f.algorithm, "MD5");
  EXPECT_EQ(f.opaque, "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
}

TEST(HttpAuthDigest, QopVariantsAgainstReferenceMd5) {
  const std::string nonce = "n0nce", user = "alice", realm = "lab", password = "pa:ss", body = "{\"k\":1}";
  const std::string ha1 = auth_md5_hex(user + ":" + realm + ":" + password);
  struct {
    const char* qop_offer;
    const char* chosen;  // empty: no qop
    std::string ha2;
  } cases[] = {
      {"auth-int", "auth-int", auth_md5_hex("POST:/x?y=1:" + auth_md5_hex(body))},
      {"AUTH", "AUTH", auth_md5_hex("POST:/x?y=1")},  // the server's spelling is kept, and it is not auth-int
      {"", "", auth_md5_hex("POST:/x?y=1")},
      {"\"bogus, auth-int,auth\"", "auth-int", auth_md5_hex("POST:/x?y=1:" + auth_md5_hex(body))},
  };
  for (const auto& c : cases) {
    fixed_cnonce_authenticator a(auth::credentials("", auth_view(user), auth_view(password)), "c0ffee");
    std::string challenge = "Digest realm=\"lab\",nonce=\"n0nce\"";
    if (*c.qop_offer) challenge += std::string(",qop=") + c.qop_offer;
    ASSERT_TRUE(a.take_challenge(auth_view(challenge))) << c.qop_offer;
    const std::string value = authorize(a, "POST", "/x?y=1", body);
    const auto f = fields_of(kivo::string(auth_view(value)));
    EXPECT_EQ(f.qop, c.chosen);
    if (*c.chosen) {
      EXPECT_EQ(f.response, auth_md5_hex(ha1 + ":" + nonce + ":00000001:c0ffee:" + c.chosen + ":" + c.ha2)) << c.qop_offer;
    } else {
      EXPECT_EQ(f.response, auth_md5_hex(ha1 + ":" + nonce + ":" + c.ha2));
      EXPECT_EQ(value.find("nc="), std::string::npos);
      EXPECT_EQ(value.find("cnonce="), std::string::npos);
      EXPECT_EQ(value, "Digest username=\"alice\",realm=\"lab\",nonce=\"n0nce\",uri=\"/x?y=1\",response=\"" +
                           f.response + "\",algorithm=MD5");
    }
  }
}

TEST(HttpAuth, WhichChallengesAreAnswered) {
  struct {
    const char* configured_realm;
    const char* field;
    bool digest_answers;
    bool basic_answers;
  } cases[] = {
      {"", "Digest realm=\"r\",nonce=\"n\"", true, false},
      {"", "Digest realm=\"r\",nonce=\"n\",algorithm=md5", true, false},
      {"", "Digest realm=\"r\",nonce=\"n\",algorithm=MD5-sess", false, false},
      {"", "Digest realm=\"r\",nonce=\"n\",qop=\"auth-conf\"", false, false},
      {"", "Digest realm=\"r\",nonce=\"n\",qop=\"authx, auth-intx\"", false, false},
      {"", "Digest realm=\"r\"", false, false},  // no nonce to answer
      {"R", "Digest realm=\"r\",nonce=\"n\"", true, false},  // realms compare without case
      {"other", "Digest realm=\"r\",nonce=\"n\"", false, false},
      {"", "digest realm=\"r\",nonce=\"n\"", true, false},
      {"", "Digestx realm=\"r\",nonce=\"n\"", false, false},
      {"", "Basic realm=\"r\"", false, true},
      {"", "BASIC realm='r'", false, true},
      {"r", "Basic realm=\"r\"", false, true},
      {"other", "Basic realm=\"r\"", false, false},
      {"", "Bearer realm=\"r\"", false, false},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    digest::authenticator d(auth::credentials(c.configured_realm, "u", "p"));
    basic::authenticator b(auth::credentials(c.configured_realm, "u", "p"));
    EXPECT_EQ(d.take_challenge(c.field), c.digest_answers) << c.field;
    EXPECT_EQ(b.take_challenge(c.field), c.basic_answers) << c.field;
  }
}

TEST(HttpAuthDigest, SecondChallenges) {
  const char* first = "Digest realm=\"r\",nonce=\"one\",domain=\"/a\",qop=auth";
  struct {
    const char* second;
    int accepted_between;
    bool answered;
  } cases[] = {
      {"Digest realm=\"r\",nonce=\"two\",domain=\"/a\",qop=auth,stale=TRUE", 0, true},
      {"Digest realm=\"r\",nonce=\"two\",domain=\"/a\",qop=auth", 0, false},
      {"Digest realm=\"r\",nonce=\"two\",domain=\"/a\",qop=auth,stale=false", 0, false},
      {"Digest realm=\"r\",nonce=\"two\",domain=\"/b\",qop=auth", 0, true},
      {"Digest realm=\"r\",nonce=\"two\",qop=auth", 0, true},
      {"Digest realm=\"r\",nonce=\"two\",domain=\"/a\",qop=auth", 1, true},
  };
  for (const auto& c : cases) {
    fixed_cnonce_authenticator a(auth::credentials("", "u", "p"), "cn");
    ASSERT_TRUE(a.take_challenge(first));
    EXPECT_EQ(fields_of(kivo::string(auth_view(authorize(a, "GET", "/a/1")))).nc, "00000001");
    EXPECT_EQ(fields_of(kivo::string(auth_view(authorize(a, "GET", "/a/1")))).nc, "00000002");
    for (int i = 0; i < c.accepted_between; ++i) a.accepted();
    EXPECT_EQ(a.take_challenge(c.second), c.answered) << c.second;
    if (!c.answered) continue;
    // A new challenge starts the count again, with the new nonce.
    const auto f = fields_of(kivo::string(auth_view(authorize(a, "GET", "/a/1"))));
    EXPECT_EQ(f.nc, "00000001") << c.second;
    EXPECT_EQ(f.nonce, "two");
  }
}

TEST(HttpAuthDigest, NothingIsWrittenBeforeAChallenge) {
  digest::authenticator a(auth::credentials("", "u", "p"));
  a.accepted();
  EXPECT_EQ(authorize(a, "GET", "/"), "");
  EXPECT_FALSE(a.challenged());
  EXPECT_EQ(a.accepted_count(), 0);
}

// The client nonce is 128 bits of the cryptographic generator: not the
// digest of the time and one 32-bit draw of the thread's generator it once
// was, and different on every request.
TEST(HttpAuthDigest, ClientNonceComesFromTheCryptographicGenerator) {
  platform::scoped_virtual_time vt;
  const int64_t seconds = 2208988800LL;
  vt.time().set_realtime_ns(seconds * 1000000000LL);
  digest::authenticator a(auth::credentials("", "u", "p"));
  ASSERT_TRUE(a.take_challenge("Digest realm=\"r\",nonce=\"n\",qop=auth"));
  kivo::random::uniform::generator copy = kivo::random::uniform::generator::acquire_thread_instance();
  kivo::random::uniform::generator::release_thread_instance();
  const uint32_t draw = copy.next();
  std::string seed;
  for (int i = 0; i < 8; ++i) seed += char(uint64_t(seconds) >> (8 * i));
  for (int i = 0; i < 4; ++i) seed += char(draw >> (8 * i));
  std::vector<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string cnonce = fields_of(kivo::string(auth_view(authorize(a, "GET", "/")))).cnonce;
    ASSERT_EQ(cnonce.size(), 32u);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << cnonce;
    if (i == 0) EXPECT_NE(cnonce, auth_md5_hex(seed));
    for (const std::string& earlier : seen) ASSERT_NE(cnonce, earlier);
    seen.push_back(cnonce);
  }
}

TEST(HttpAuthBasic, Rfc7617ExampleAndRepeatedChallenges) {
  basic::authenticator a(auth::credentials("", "Aladdin", "open sesame"));
  basic::header::authorization_string h;
  a.authorize(h);
  EXPECT_EQ(auth_str(h.value.ref()), "");
  ASSERT_TRUE(a.take_challenge("Basic realm=\"WallyWorld\""));
  EXPECT_EQ(auth_str(a.realm().ref()), "WallyWorld");
  a.authorize(h);
  EXPECT_EQ(auth_str(h.value.ref()), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  kivo::string token;
  h.get(token);
  EXPECT_EQ(auth_str(token.ref()), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // A 401 straight after the first authorized request: refused credentials.
  EXPECT_FALSE(a.take_challenge("Basic realm=\"WallyWorld\""));
  // After an accepted response a new challenge is answered again.
  a.accepted();
  EXPECT_TRUE(a.take_challenge("Basic realm=\"Elsewhere\""));
  EXPECT_EQ(auth_str(a.realm().ref()), "Elsewhere");
  EXPECT_EQ(a.accepted_count(), 0);
  // UTF-8 user names go as their bytes.
  basic::authenticator u(auth::credentials("", "test", "123\xC2\xA3"));
  ASSERT_TRUE(u.challenge("x"));
  u.authorize(h);
  EXPECT_EQ(auth_str(h.value.ref()), "Basic dGVzdDoxMjPCow==");
}

TEST(HttpAuthBasic, AuthorizationValueReading) {
  struct {
    const char* value;
    const char* token;  // "(unchanged)" when the output keeps its text
  } cases[] = {
      {"Basic abc", "abc"},       {"basic \t abc  ", "abc"}, {"Basic", ""},
      {"Digest abc", "(unchanged)"}, {"Basicabc", "(unchanged)"}, {"", "(unchanged)"},
  };
  for (const auto& c : cases) {
    kivo::string token("(unchanged)");
    basic::header::authorization_string(c.value).get(token);
    EXPECT_EQ(auth_str(token.ref()), c.token) << c.value;
  }
}

TEST(HttpAuth, ParameterParsing) {
  struct {
    const char* value;
    const char* realm;
    const char* nonce;
    const char* qop;
  } cases[] = {
      // The first occurrence wins; names ignore case.
      {"Digest realm=\"a\", REALM=\"b\", nonce=1", "\"a\"", "1", "(none)"},
      // A quoted comma stays inside its value; quotes and backslashes stay.
      {"Digest realm=\"a,b\",nonce=\"x\\\"y,z\",qop=auth", "\"a,b\"", "\"x\\\"y,z\"", "auth"},
      // White space around names and values, empty parameters, no value.
      {"Digest   , realm = r  ,,, nonce,qop=", "r", "", ""},
      // Another scheme fills nothing.
      {"Basic realm=\"a\"", "(none)", "(none)", "(none)"},
      {"Digest", "(none)", "(none)", "(none)"},
  };
  for (const auto& c : cases) {
    kivo::string realm("(none)"), nonce("(none)"), qop("(none)");
    auth::parameter p[] = {{"realm", &realm}, {"nonce", &nonce}, {"qop", &qop}};
    auth::parse_parameters(kivo::array_ref<auth::parameter>(p, 3), "Digest", c.value);
    EXPECT_EQ(auth_str(realm.ref()), c.realm) << c.value;
    EXPECT_EQ(auth_str(nonce.ref()), c.nonce) << c.value;
    EXPECT_EQ(auth_str(qop.ref()), c.qop) << c.value;
  }
}

TEST(HttpAuth, QuoteAndUnquote) {
  struct {
    const char* in;
    const char* quoted;
    const char* unquoted;
  } cases[] = {
      {"", "", ""},           {"a", "\"a\"", "a"},       {"\"a\"", "\"a\"", "a"},  {"\"", "\"\"\"", "\""},
      {"\"\"", "\"\"", ""},   {"'a'", "\"'a'\"", "a"},   {"\"a'", "\"\"a'\"", "\"a'"}, {"a\"b", "\"a\"b\"", "a\"b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth_str(auth::quote(c.in).ref()), c.quoted) << c.in;
    EXPECT_EQ(auth_str(auth::unquote(c.in)), c.unquoted) << c.in;
  }
}

TEST(HttpAuth, SplittingCombinedChallenges) {
  struct {
    const char* value;
    std::vector<std::string> fields;
  } cases[] = {
      {"Basic realm=\"a\", Digest realm=\"b\",nonce=\"n\"", {"Basic realm=\"a\"", "Digest realm=\"b\",nonce=\"n\""}},
      {"Digest realm=\"b\" ,\t Basic realm=\"a\"", {"Digest realm=\"b\"", "Basic realm=\"a\""}},
      {"Basic realm=\"a\"", {"Basic realm=\"a\""}},
      {"Bearer x, basic realm=a, DIGEST nonce=1", {"Bearer x", "basic realm=a", "DIGEST nonce=1"}},
      {"Negotiate, NTLM", {"Negotiate, NTLM"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    kivo::array<kivo::string_pair> fields;
    fields.push_back(kivo::string_pair("Other", "x"));
    auth::split_challenges(fields, "WWW-Authenticate", c.value);
    ASSERT_EQ(size_t(fields.count()), c.fields.size() + 1) << c.value;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(auth_str(fields[int32_t(i + 1)].name.ref()), "WWW-Authenticate");
      EXPECT_EQ(auth_str(fields[int32_t(i + 1)].value.ref()), c.fields[i]) << c.value;
    }
  }
}

TEST(HttpAuth, HeaderValueForms) {
  digest::header::authenticate_string challenge;
  challenge.set("\"r\"", "", "", "\"n\"", "", "", "");
  EXPECT_EQ(auth_str(challenge.value.ref()), "Digest realm=\"r\",nonce=\"n\"");
  challenge.set("\"r\"", "\"/d\"", "MD5", "\"n\"", "\"o\"", "true", "\"auth\"");
  EXPECT_EQ(auth_str(challenge.value.ref()),
            "Digest realm=\"r\",nonce=\"n\",domain=\"/d\",algorithm=MD5,opaque=\"o\",stale=true,qop=\"auth\"");
  kivo::string r, d, al, n, o, s, q;
  challenge.get(r, d, al, n, o, s, q);
  EXPECT_EQ(auth_str(o.ref()), "\"o\"");
  EXPECT_EQ(auth_str(s.ref()), "true");

  basic::header::authenticate_string b;
  b.set("\"x y\"");
  EXPECT_EQ(auth_str(b.value.ref()), "Basic realm=\"x y\"");

  // The parts form forgets qop, cnonce and nc when set without them.
  digest::header::authorization_parts parts;
  parts.set("u", "r", "d", "MD5", "/", "n", "o", "auth", "c", "00000001", "resp");
  parts.set("u", "r", "", "MD5", "/", "n", "", "resp2");
  kivo::string f[11];
  parts.get(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]);
  EXPECT_EQ(auth_str(f[7].ref()), "");
  EXPECT_EQ(auth_str(f[8].ref()), "");
  EXPECT_EQ(auth_str(f[9].ref()), "");
  EXPECT_EQ(auth_str(f[10].ref()), "resp2");

  // An authenticator writes through either form alike.
  fixed_cnonce_authenticator a(auth::credentials("", "u", "p"), "c");
  ASSERT_TRUE(a.take_challenge("Digest realm=r,nonce=n,qop=auth"));
  a.authorize(parts, "GET", "/p", kivo::bytes_ref());
  parts.get(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]);
  EXPECT_EQ(auth_str(f[0].ref()), "\"u\"");
  EXPECT_EQ(auth_str(f[2].ref()), "");
  EXPECT_EQ(auth_str(f[7].ref()), "auth");
  EXPECT_EQ(auth_str(f[9].ref()), "00000001");
}

TEST(HttpAuth, MaskedFieldValues) {
  struct {
    const char* name;
    const char* value;
    const char* logged;
  } cases[] = {
      {"Authorization", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Basic ********"},
      {"authorization ", "  basic abc", "Basic ********"},
      {"Authorization", "Digest username=\"u\",response=\"abc\"", "********"},
      {"Authorization", "Bearer abc", "********"},
      {"Proxy-Authorization", "Basic abc", "Basic ********"},
      {"Proxy-Authorization", "Digest x", "********"},
      {"Cookie", "a=1", "********"},
      {"set-cookie", "a=1; Path=/", "********"},
      {"X-Sentry-Auth", "Sentry sentry_key=k", "********"},
      {"X-Auth-Token", "t", "********"},
      {"X-Client-Secret", "s", "********"},
      {"X-Password", "p", "********"},
      {"WWW-Authenticate", "Basic realm=\"r\"", "Basic realm=\"r\""},
      {"Content-Type", "text/plain", "text/plain"},
      {"Cookie2", "a", "a"},
      {"Authorization", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_str(auth::masked_field_value(c.name, c.value)), c.logged) << c.name;
}

}  // namespace

namespace {

// The bytes of a text's whole storage, beyond its end too.
std::string storage_of(const kivo::string& s) { return std::string(s.data(), size_t(s.capacity())); }

// A password replaced by a shorter one reuses the storage (a client takes
// its options' settings this way): what the old one left beyond the new end
// is wiped. (A released storage is wiped by the text itself.)
TEST(HttpAuthSettings, AReplacedPasswordLeavesNothingInTheStorage) {
  kivo::network::http::auth_settings a, b;
  a.password = kivo::string("a long secret password");
  b.password = kivo::string("pw");
  const char* storage = a.password.data();
  a = b;
  ASSERT_EQ(a.password.data(), storage) << "the storage is reused";
  EXPECT_EQ(a.password, "pw");
  EXPECT_EQ(storage_of(a.password).find("secret"), std::string::npos);
}

}  // namespace

