// The SASL mechanisms: RFC vectors, the choice rule and the edge cases of
// the directive parser and of the server's proof.
#include <gtest/gtest.h>

#include <string>

#include "XmppSasl.h"
#include "XmppSettings.h"
#include "kivo_base64.h"

using kivo::string_ref;
using kivo::xml::tree;

namespace {

std::string b64(const std::string& s) {
  kivo::string out;
  kivo::base64::encode_append(out, kivo::bytes_ref(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())));
  return std::string(out.view());
}

std::string unb64(string_ref s) {
  kivo::string out;
  kivo::base64::decode_append(out, s);
  return std::string(out.view());
}

tree offer(std::initializer_list<const char*> names) {
  tree m("xmpp-sasl:mechanisms");
  for (const char* n : names) m.add("xmpp-sasl:mechanism", n);
  return m;
}

tree challenge(const std::string& decoded) { return tree("xmpp-sasl:challenge", b64(decoded).c_str()); }

Xmpp::Settings settings(const char* user, const char* password, const char* domain = "example.com") {
  Xmpp::Settings s;
  s.userName = user;
  s.password = password;
  s.domain = domain;
  return s;
}

// The value of one directive in an answer, "" when absent.
std::string field(const std::string& answer, const std::string& name) {
  const auto at = answer.find(name + "=");
  if (at == std::string::npos || (at > 0 && answer[at - 1] != ',')) return "";
  const auto from = at + name.size() + 1;
  if (answer[from] == '"') {
    std::string v;
    for (auto i = from + 1; i < answer.size() && answer[i] != '"'; ++i) {
      if (answer[i] == '\\') ++i;
      v += answer[i];
    }
    return v;
  }
  return answer.substr(from, answer.find(',', from) - from);
}

TEST(XmppSasl, ChoiceTable) {
  const Xmpp::Settings s = settings("u", "p");
  struct Case {
    tree mechanisms;
    bool encrypted;
    const char* chosen;  // "" for none
  } cases[] = {
      {offer({"DIGEST-MD5", "PLAIN"}), true, "PLAIN"},
      {offer({"PLAIN", "DIGEST-MD5"}), true, "PLAIN"},
      {offer({"DIGEST-MD5", "PLAIN"}), false, "DIGEST-MD5"},  // no password in the clear
      {offer({"PLAIN"}), false, ""},
      {offer({"SCRAM-SHA-1", "plain", "digest-md5"}), true, ""},
      {offer({}), true, ""},
      {offer({"SCRAM-SHA-1", "DIGEST-MD5"}), true, "DIGEST-MD5"},
  };
  for (auto& c : cases) {
    auto m = Xmpp::chooseSaslMechanism(&c.mechanisms, s, c.encrypted);
    std::string chosen;
    if (m) {
      tree auth("auth");
      m->writeAuth(auth);
      chosen = auth.attributes["mechanism"].value.view();
    }
    EXPECT_EQ(chosen, c.chosen) << tree::to_string(c.mechanisms).view() << " encrypted " << c.encrypted;
  }
  EXPECT_FALSE(Xmpp::chooseSaslMechanism(nullptr, s, true));
}

TEST(XmppSasl, PlainIsRfc4616WithoutAuthorisationIdentity) {
  const Xmpp::Settings s = settings("tim", "tanstaaftanstaaf");
  Xmpp::SaslPlain m(s);
  tree auth("auth");
  m.writeAuth(auth);
  EXPECT_EQ(auth.attributes["mechanism"].value.view(), "PLAIN");
  EXPECT_EQ(unb64(auth.data), std::string("\0tim\0tanstaaftanstaaf", 21));
  tree response("response");
  EXPECT_TRUE(m.answerChallenge(response, tree("xmpp-sasl:challenge")));
  EXPECT_EQ(response.data, auth.data);
  EXPECT_TRUE(m.acceptSuccess(tree("xmpp-sasl:success")));
}

// RFC 2831 section 4: the IMAP example, through the test seam for the
// digest-uri and the cnonce.
TEST(XmppSasl, DigestMd5Rfc2831Example) {
  const Xmpp::Settings s = settings("chris", "secret", "elwood.innosoft.com");
  Xmpp::SaslDigestMd5 m(s);
  m.fixForTest("imap/elwood.innosoft.com", "OA6MHXh6VqTrRk");
  tree auth("auth");
  m.writeAuth(auth);
  EXPECT_EQ(auth.attributes["mechanism"].value.view(), "DIGEST-MD5");
  EXPECT_TRUE(auth.data.empty());

  tree response("response");
  ASSERT_TRUE(m.answerChallenge(response, challenge("realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
                                                    "qop=\"auth\",algorithm=md5-sess,charset=utf-8")));
  const std::string answer = unb64(response.data);
  EXPECT_EQ(answer,
            "username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",cnonce=\"OA6MHXh6VqTrRk\","
            "nc=00000001,qop=auth,digest-uri=\"imap/elwood.innosoft.com\","
            "response=\"d388dad90d4bbd760a152321f2143af7\",charset=utf-8");

  tree closing("response");
  EXPECT_TRUE(m.answerChallenge(closing, challenge("rspauth=ea40f60335c427b5527b84dbabcdfffd")));
  EXPECT_TRUE(closing.data.empty());
  EXPECT_TRUE(m.acceptSuccess(tree("xmpp-sasl:success")));
}

TEST(XmppSasl, DigestMd5ServerProof) {
  const std::string first = "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\"";
  struct Case {
    const char* closing;  // "" when the proof comes with the success
    const char* success;
    bool answered;
    bool accepted;
  } cases[] = {
      {"rspauth=ea40f60335c427b5527b84dbabcdfffd", "", true, true},
      {"rspauth=ea40f60335c427b5527b84dbabcdfffe", "", false, false},
      {"", "rspauth=ea40f60335c427b5527b84dbabcdfffd", true, true},
      {"", "rspauth=00000000000000000000000000000000", true, false},
      {"", "", true, false},  // a success without any proof is not accepted
  };
  for (const auto& c : cases) {
    const Xmpp::Settings s = settings("chris", "secret");
    Xmpp::SaslDigestMd5 m(s);
    m.fixForTest("imap/elwood.innosoft.com", "OA6MHXh6VqTrRk");
    tree response("response");
    ASSERT_TRUE(m.answerChallenge(response, challenge(first)));
    bool answered = true;
    if (*c.closing) answered = m.answerChallenge(response, challenge(c.closing));
    EXPECT_EQ(answered, c.answered) << c.closing;
    if (!answered) continue;
    tree success("xmpp-sasl:success");
    if (*c.success) success.data = kivo::stable_string(string_ref(b64(c.success).c_str()));
    EXPECT_EQ(m.acceptSuccess(success), c.accepted) << c.closing << " / " << c.success;
  }
}

TEST(XmppSasl, DigestMd5ChallengeEdgeCases) {
  struct Case {
    std::string challenge;  // decoded; "!" prefix means sent as is (not Base64)
    bool ok;
    const char* realm;
    const char* nonce;
    const char* qop;
  } cases[] = {
      {"nonce=\"abc\",qop=\"auth\"", true, "", "abc", "auth"},
      {"nonce=\"abc\",qop=\"auth-int\"", true, "", "abc", "auth-int"},
      {"nonce=\"abc\",qop=\"auth auth-int\"", true, "", "abc", "auth-int"},
      {"nonce=\"abc\",qop=\"auth,auth-int\"", false, "", "", ""},
      {"nonce=\"abc\",qop=\"auth-conf\"", false, "", "", ""},
      {"NONCE=\"N1\",Realm='r1',qop=auth", true, "r1", "N1", "auth"},
      {"nonce=first,nonce=second", true, "", "first", "auth"},
      {"  realm=\"a,b\" ,  nonce = \"x\\\"y\" ", true, "a,b", "x\"y", "auth"},
      {"!not*base64", true, "", "", "auth"},
      {"", true, "", "", "auth"},
  };
  for (const auto& c : cases) {
    const Xmpp::Settings s = settings("u", "p");
    Xmpp::SaslDigestMd5 m(s);
    tree ch("xmpp-sasl:challenge");
    if (!c.challenge.empty() && c.challenge[0] == '!')
      ch.data = kivo::stable_string(string_ref(c.challenge.c_str() + 1));
    else
      ch = challenge(c.challenge);
    tree response("response");
    EXPECT_EQ(m.answerChallenge(response, ch), c.ok) << c.challenge;
    if (!c.ok) continue;
    const std::string answer = unb64(response.data);
    EXPECT_EQ(field(answer, "realm"), c.realm) << c.challenge;
    EXPECT_EQ(field(answer, "nonce"), c.nonce) << c.challenge;
    EXPECT_EQ(field(answer, "qop"), c.qop) << c.challenge;
    EXPECT_EQ(field(answer, "nc"), "00000001");
    EXPECT_EQ(field(answer, "digest-uri"), "xmpp/example.com");
    EXPECT_EQ(field(answer, "cnonce").size(), 128u);
    for (char x : field(answer, "cnonce")) EXPECT_TRUE((x >= '0' && x <= '9') || (x >= 'A' && x <= 'F'));
  }
}

// A name with a quote or a backslash is written as a quoted-string, and
// the hash is over the name itself: the answer parses back to the name.
TEST(XmppSasl, DigestMd5QuotesUserName) {
  const Xmpp::Settings s = settings("a\"b\\c", "p");
  Xmpp::SaslDigestMd5 m(s);
  tree response("response");
  ASSERT_TRUE(m.answerChallenge(response, challenge("nonce=\"n\",qop=auth")));
  const std::string answer = unb64(response.data);
  EXPECT_NE(answer.find("username=\"a\\\"b\\\\c\","), std::string::npos) << answer;
  EXPECT_EQ(field(answer, "username"), "a\"b\\c");
  EXPECT_EQ(field(answer, "realm"), "");
}

// The proxy host is the server name of the digest-uri when set.
TEST(XmppSasl, DigestUriUsesServerName) {
  Xmpp::Settings s = settings("u", "p", "example.com");
  s.proxyHost = "xmpp.example.net";
  Xmpp::SaslDigestMd5 m(s);
  tree response("response");
  ASSERT_TRUE(m.answerChallenge(response, challenge("nonce=\"n\"")));
  EXPECT_EQ(field(unb64(response.data), "digest-uri"), "xmpp/xmpp.example.net");
}

}  // namespace
