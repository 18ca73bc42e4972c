// Digest authentication: the published examples of RFC 2617 and RFC 7616
// (with the client nonce fixed), algorithm and qop choice, the stale and
// nonce-change rules, the nonce count and the refusals.
#include <string>

#include "SipText.h"
#include "SipSettings.h"
#include "Sip_AuthenticationDigest.h"

namespace {

using kivo::xml::tree;

struct challenge_spec {
  std::string realm, nonce, algorithm, qop, opaque, stale, scheme = "Digest";
};

tree challenge_response(const char* code, std::initializer_list<challenge_spec> challenges) {
  tree r(kivo::string_ref("Response"));
  r.attributes.set("code", code);
  const bool proxy = std::string(code) == "407";
  tree& list = r["Headers"][proxy ? "Proxy-Authenticate-List" : "WWW-Authenticate-List"];
  for (const auto& c : challenges) {
    tree& h = list.add(proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
    h.attributes.set("method", kivo::string_ref(c.scheme.c_str()));
    tree& p = h.add("Params");
    auto set = [&p](const char* name, const std::string& v, bool quote) {
      if (v.empty()) return;
      std::string text = quote ? "\"" + v + "\"" : v;
      p.attributes.set(name, kivo::string_ref(text.c_str()));
    };
    set("realm", c.realm, true);
    set("nonce", c.nonce, true);
    set("algorithm", c.algorithm, false);
    set("qop", c.qop, true);
    set("opaque", c.opaque, true);
    set("stale", c.stale, false);
  }
  return r;
}

tree request(const char* method, const char* uri, const char* call_id = "call-1", const char* body = nullptr) {
  tree r(kivo::string_ref("Request"));
  r.attributes.set("method", method);
  r.attributes.set("uri", uri);
  r["Headers"]["Call-ID"].data = kivo::stable_string(kivo::string_ref(call_id));
  if (body) r["Body"].data = kivo::stable_string(kivo::string_ref(body));
  return r;
}

std::string param(const tree& header, const char* name) {
  return std::string(header["Params"].attributes[name].value.view());
}

class SipDigest : public ::testing::Test {
 protected:
  SipDigest() {
    settings.ProxyUserName = "Mufasa";
    settings.ProxyPassword = "Circle Of Life";
  }
  Sip::AuthenticationDigest& digest() {
    auto it = set->schemes().begin();
    return static_cast<Sip::AuthenticationDigest&>(*it->second.authentication);
  }
  // Answers the challenge and writes the credentials into a fresh request.
  bool answer(const tree& response, tree& into, const char* cnonce = nullptr) {
    if (!set) set.reset(new Sip::AuthenticationSet(std::string(response.attributes["code"].value.view()) == "407" ? 1 : 0,
                                                   settings, "Test"));
    const bool ok = set->processChallenges(into, response);
    if (ok && cnonce) digest().cnonceSource = [c = std::string(cnonce)] { return kivo::string(kivo::string_ref(c.c_str())); };
    set->authenticate(into);
    return ok;
  }
  const tree& header(const tree& r, int i = 0) {
    const tree* l = r["Headers"].find("Authorization-List");
    if (!l) l = r["Headers"].find("Proxy-Authorization-List");
    return l ? l->child(i) : tree::empty();
  }

  Sip::Settings settings;
  kivo::auto_ptr<Sip::AuthenticationSet> set;
};

}  // namespace

TEST_F(SipDigest, Rfc2617Example) {
  tree r = request("GET", "/dir/index.html");
  ASSERT_TRUE(answer(challenge_response("401", {{"testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "",
                                                  "auth,auth-int", "5ccc069c403ebaf9f0171e9517f40e41", ""}}),
                     r, "0a4f113b"));
  const tree& h = header(r);
  EXPECT_EQ(std::string(h.attributes["method"].value.view()), "Digest");
  EXPECT_EQ(param(h, "response"), "\"6629fae49393a05397450978507c4ef1\"");
  EXPECT_EQ(param(h, "nc"), "00000001");
  EXPECT_EQ(param(h, "qop"), "auth");
  EXPECT_EQ(param(h, "algorithm"), "MD5");
  EXPECT_EQ(param(h, "opaque"), "\"5ccc069c403ebaf9f0171e9517f40e41\"");
  // The parameters in the order the header is written.
  std::string order;
  for (const auto& a : h["Params"].attributes.list()) order += std::string(a->name.view()) + ",";
  EXPECT_EQ(order, "username,realm,algorithm,uri,nonce,opaque,qop,cnonce,nc,response,");
}

TEST_F(SipDigest, Rfc7616ExamplePrefersSha256InEitherOrder) {
  settings.ProxyPassword = "Circle of Life";
  const challenge_spec md5{"http-auth@example.org", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", "MD5", "auth",
                           "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", ""};
  challenge_spec sha = md5;
  sha.algorithm = "SHA-256";
  for (bool sha_first : {true, false}) {
    set.reset();
    tree r = request("GET", "/dir/index.html");
    ASSERT_TRUE(answer(sha_first ? challenge_response("401", {sha, md5}) : challenge_response("401", {md5, sha}), r,
                       "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"));
    ASSERT_EQ(r["Headers"]["Authorization-List"].child_count(), 1);
    EXPECT_EQ(param(header(r), "algorithm"), "SHA-256");
    EXPECT_EQ(param(header(r), "response"), "\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\"");
  }
  // A later stale challenge in the realm offering only MD5 is answered with MD5.
  tree again = request("GET", "/dir/index.html");
  challenge_spec stale = md5;
  stale.stale = "true";
  ASSERT_TRUE(answer(challenge_response("401", {stale}), again, "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"));
  EXPECT_EQ(param(header(again), "response"), "\"8ca523f5e9506fed4657c9700eebdbec\"");
}

TEST_F(SipDigest, Sha512_256WithoutQop) {
  settings.ProxyUserName = "alice";
  settings.ProxyPassword = "secret";
  tree r = request("REGISTER", "sip:example.com");
  ASSERT_TRUE(answer(challenge_response("407", {{"sip.example.com", "n0nce", "SHA-512-256", "", "", ""}}), r));
  const tree& h = r["Headers"]["Proxy-Authorization-List"]["Proxy-Authorization"];
  EXPECT_EQ(param(h, "response"), "\"26c8ca87b239bca8cc5e3fa32ef7fe5251d9e08777c0a169f30ecad90b0f645a\"");
  EXPECT_EQ(Sip::text::indexOf(h["Params"], "qop"), -1);
  EXPECT_EQ(Sip::text::indexOf(h["Params"], "cnonce"), -1);
}

TEST_F(SipDigest, AuthIntHashesTheBody) {
  settings.ProxyUserName = "alice";
  settings.ProxyPassword = "secret";
  tree r = request("MESSAGE", "sip:bob@example.com", "c1", "hello");
  ASSERT_TRUE(answer(challenge_response("401", {{"r", "n", "", "auth-int,auth", "", ""}}), r, "c"));
  EXPECT_EQ(param(header(r), "qop"), "auth-int");
  EXPECT_EQ(param(header(r), "response"), "\"b68219375cf08d91b41eb729b99fffa4\"");
}

TEST_F(SipDigest, Refusals) {
  struct row {
    challenge_spec c;
    const char* why;
  };
  const row rows[] = {
      {{"r", "n", "MD5-sess", "", "", ""}, "-sess is not supported"},
      {{"r", "n", "", "auth-conf", "", ""}, "no usable qop"},
      {{"r", "n\"x", "", "", "", ""}, "quote in the nonce"},
      {{"r\r\nX-Evil: 1", "n", "", "", "", ""}, "line break in the realm"},
      {{"r", "n", "", "", "o\"p", ""}, "quote in the opaque"},
      {{"r", "n", "", "", "", "", "Basic"}, "unsupported scheme"},
  };
  for (const row& r : rows) {
    set.reset();
    tree q = request("MESSAGE", "sip:bob@example.com");
    EXPECT_FALSE(answer(challenge_response("401", {r.c}), q)) << r.why;
    EXPECT_EQ(q["Headers"].find("Authorization-List"), nullptr) << r.why;
  }
}

TEST_F(SipDigest, QopTokenKeepsItsCase) {
  tree r = request("MESSAGE", "sip:bob@example.com");
  ASSERT_TRUE(answer(challenge_response("401", {{"r", "n", "", "AUTH", "", ""}}), r, "c"));
  EXPECT_EQ(param(header(r), "qop"), "AUTH");
}

TEST_F(SipDigest, NonceCountGrowsPerHeader) {
  tree first = request("MESSAGE", "sip:bob@example.com");
  ASSERT_TRUE(answer(challenge_response("401", {{"r", "n", "", "auth", "", ""}}), first, "c"));
  EXPECT_EQ(param(header(first), "nc"), "00000001");
  for (int i = 2; i <= 10; ++i) {
    tree next = request("MESSAGE", "sip:bob@example.com");
    set->authenticate(next);
    if (i == 10) EXPECT_EQ(param(header(next), "nc"), "0000000A");
  }
}

TEST_F(SipDigest, RepeatedChallengeRules) {
  const challenge_spec c{"r", "n1", "", "", "", ""};
  tree q = request("MESSAGE", "sip:bob@example.com");
  ASSERT_TRUE(answer(challenge_response("401", {c}), q));
  // The same challenge again means the credentials are wrong.
  EXPECT_FALSE(set->processChallenges(q, challenge_response("401", {c})));
  // A fresh nonce without stale: final with the default maximum of 0 ...
  challenge_spec fresh = c;
  fresh.nonce = "n2";
  EXPECT_FALSE(set->processChallenges(q, challenge_response("401", {fresh})));
  // ... but a changed realm or stale=true is answered.
  challenge_spec stale = fresh;
  stale.stale = "TRUE";
  EXPECT_TRUE(set->processChallenges(q, challenge_response("401", {stale})));
}

TEST_F(SipDigest, SuccessAllowsOneMoreAttempt) {
  const challenge_spec c{"r", "n1", "", "", "", ""};
  tree q = request("MESSAGE", "sip:bob@example.com");
  ASSERT_TRUE(answer(challenge_response("401", {c}), q));
  set->onAuthenticated(q);
  challenge_spec later = c;
  later.nonce = "n2";
  EXPECT_TRUE(set->processChallenges(q, challenge_response("401", {later})));
  EXPECT_FALSE(set->processChallenges(q, challenge_response("401", {later})));
}

TEST_F(SipDigest, MaximumNonceChanges) {
  settings.Optional.DigestAuthentication.MaxNonceChangeCountWithoutStaleFlag = 2;
  tree q = request("MESSAGE", "sip:bob@example.com");
  ASSERT_TRUE(answer(challenge_response("401", {{"r", "n0", "", "", "", ""}}), q));
  EXPECT_TRUE(set->processChallenges(q, challenge_response("401", {{"r", "n1", "", "", "", ""}})));
  EXPECT_TRUE(set->processChallenges(q, challenge_response("401", {{"r", "n2", "", "", "", ""}})));
  EXPECT_FALSE(set->processChallenges(q, challenge_response("401", {{"r", "n3", "", "", "", ""}})));
}

TEST_F(SipDigest, TwoRealmsLargerRealmFirst) {
  tree q = request("MESSAGE", "sip:bob@example.com");
  ASSERT_TRUE(answer(challenge_response("401", {{"alpha", "n", "", "", "", ""}, {"beta", "n", "", "", "", ""}}), q));
  ASSERT_EQ(q["Headers"]["Authorization-List"].child_count(), 2);
  EXPECT_EQ(param(header(q, 0), "realm"), "\"beta\"");
  EXPECT_EQ(param(header(q, 1), "realm"), "\"alpha\"");
}

TEST_F(SipDigest, ResponsesGetNothing) {
  tree q = request("MESSAGE", "sip:bob@example.com");
  ASSERT_TRUE(answer(challenge_response("401", {{"r", "n", "", "", "", ""}}), q));
  tree response(kivo::string_ref("Response"));
  set->authenticate(response);
  EXPECT_EQ(response.find("Headers"), nullptr);
}

TEST_F(SipDigest, MagicJackHashedNonce) {
  settings.Optional.DigestAuthentication.Variant = Sip::Settings::DigestAuthentication::Variants::MagicJack;
  settings.ProxyUserName = "u";
  settings.ProxyPassword = "p";
  struct row {
    const char* nonce;
    const char* call_id;
    const char* hashed;
  };
  const row rows[] = {{"1234567", "abcde", "1234567"}, {"12345678", "abcde", "12345678_bcde"}, {"9x0y1z2w", "ab", "9x0y1z2w_ab"}};
  for (const row& r : rows) {
    set.reset();
    tree q = request("REGISTER", "sip:example.com", r.call_id);
    ASSERT_TRUE(answer(challenge_response("401", {{"realm", r.nonce, "", "", "", ""}}), q));
    const std::string ha1 = std::string(Sip::AuthenticationDigest::hashHex("MD5", "u:realm:p").view());
    const std::string ha2 = std::string(Sip::AuthenticationDigest::hashHex("MD5", "REGISTER:sip:example.com").view());
    const std::string expected = std::string(
        Sip::AuthenticationDigest::hashHex("MD5", kivo::string_ref((ha1 + ":" + r.hashed + ":" + ha2).c_str())).view());
    EXPECT_EQ(param(header(q), "response"), "\"" + expected + "\"") << r.nonce;
    EXPECT_EQ(param(header(q), "nonce"), std::string("\"") + r.nonce + "\"");
  }
}

TEST_F(SipDigest, ClientNoncesAreFreshBase64) {
  settings.ProxyUserName = "u";
  Sip::AuthenticationDigest d(0, settings, "Test");
  const std::string a(d.newCnonce().view()), b(d.newCnonce().view());
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find('='), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(SipDigestParameters, QuotesAreStrippedOnce) {
  tree p(kivo::string_ref("Params"));
  p.attributes.set("a", "\"\"\"");
  p.attributes.set("b", "\"\"");
  p.attributes.set("c", "\"");
  EXPECT_EQ(std::string(Sip::challengeParameter(p, "a").view()), "\"");
  EXPECT_EQ(std::string(Sip::challengeParameter(p, "b").view()), "");
  EXPECT_EQ(std::string(Sip::challengeParameter(p, "c").view()), "\"");
  EXPECT_EQ(std::string(Sip::challengeParameter(p, "missing").view()), "");
}
