// Jingle content bookkeeping: finding contents, cleaning received offers,
// stripping to descriptions, content-reject bodies and session ids.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Xmpp_JingleContents.h"
#include "Xmpp_JingleTransports.h"
#include "XmppShared.h"
#include "xmpp_jingle_support.h"
#include "xmpp_services_support.h"
#include "kivo_xml_parser.h"

using jingle_test::attr;
using jingle_test::readJingle;
using jingle_test::xmlText;
using kivo::xml::tree;

namespace {

const std::string Raw = "<transport xmlns='urn:xmpp:jingle:transports:raw-udp:1'><candidate component='1' "
                        "ip='1.1.1.1' port='5'/></transport>";

std::string content(const char* name, const char* media, const std::string& extra = "",
                    const std::string& transport = Raw) {
  return std::string("<content creator='initiator' name='") + name + "'" + extra +
         "><description xmlns='urn:xmpp:jingle:apps:rtp:1' media='" + media + "'><payload-type id='0'/>"
         "</description>" + transport + "</content>";
}

tree jingle(const std::string& body) {
  return readJingle("<iq type='set' id='1'><jingle xmlns='urn:xmpp:jingle:1' action='session-initiate' sid='s1'>" +
                    body + "</jingle></iq>");
}

std::string names(const tree& j) {
  std::string out;
  for (int32_t i = 0; i < j.child_count(); ++i) out += (i ? " " : "") + attr(j.child(i), "name");
  return out;
}

TEST(JingleContents, FindContent) {
  EXPECT_EQ(Xmpp::findContent(tree("jin:jingle"), "audio", "initiator"), 0);
  const tree j = jingle(content("a", "audio") + content("b", "video"));
  EXPECT_EQ(Xmpp::findContent(j, "b", "initiator"), 1);
  EXPECT_EQ(Xmpp::findContent(j, "b", "responder"), 2);
}

TEST(JingleContents, NormalizeTheirJingle) {
  struct Case {
    const char* what;
    std::string body;
    const char* kept;
  } cases[] = {
      {"first audio and the video", content("a1", "audio") + content("a2", "audio") + content("v", "video"), "a1 v"},
      {"disposition other than session",
       content("a1", "audio", " disposition='early-session'") + content("a2", "audio", " disposition='session'") +
           content("a3", "audio"),
       "a2"},
      {"unknown or unprefixed transports",
       content("a1", "audio", "", "<transport xmlns='urn:other'/>") +
           content("a2", "audio", "", "<transport/>") + content("a3", "audio"),
       "a3"},
      {"other media and no description",
       content("t", "text") + "<content creator='initiator' name='x'>" + Raw + "</content>" + content("v", "video"),
       "v"},
      {"other children", "<reason><success/></reason>" + content("a", "audio"), "a"},
  };
  for (const Case& c : cases) {
    tree j = jingle(c.body);
    Xmpp::normalizeTheirJingle(j);
    EXPECT_EQ(names(j), c.kept) << c.what;
  }
}

TEST(JingleContents, DescriptionsAndPlaceholders) {
  tree j = jingle(content("a", "audio") + content("v", "video"));
  Xmpp::setPlaceholderTransport(j.child(1));
  Xmpp::keepOnlyDescriptions(j);
  ASSERT_EQ(j.child(0).child_count(), 1);
  EXPECT_EQ(std::string(j.child(0).child(0).name.view()), "rtp:description");
  EXPECT_EQ(j.child(1).child_count(), 2);  // the placeholder stays
  Xmpp::removePlaceholderContents(j);
  EXPECT_EQ(names(j), "a");
}

TEST(JingleContents, ContentRejectEmptiesDescriptionAndTransport) {
  tree offer = jingle(content("a", "audio", "",
                              "<transport xmlns='http://www.google.com/transport/p2p'><candidate name='rtp' "
                              "protocol='udp' address='1.1.1.1' port='5' type='local'/></transport>"));
  offer.child(0).add("jin:other");
  kivo::array<kivo::auto_ptr<tree>> contents;
  contents.push_back(offer.remove(0));
  const kivo::auto_ptr<tree> r = Xmpp::makeContentReject("s1", std::move(contents));
  EXPECT_EQ(xmlText(*r),
            "<jin:jingle xmlns:jin=\"urn:xmpp:jingle:1\" action=\"content-reject\" sid=\"s1\">"
            "<jin:content creator=\"initiator\" name=\"a\"><rtp:description media=\"audio\" "
            "xmlns:rtp=\"urn:xmpp:jingle:apps:rtp:1\"/><p2p:transport "
            "xmlns:p2p=\"http://www.google.com/transport/p2p\"/></jin:content>"
            "<jin:reason><jin:failed-application/></jin:reason></jin:jingle>");
}

TEST(JingleContents, TerminateAndInfoElements) {
  const char* words[] = {"alternative-session", "busy", "cancel", "connectivity-error", "decline", "expired",
                         "failed-application", "failed-transport", "general-error", "gone",
                         "incompatible-parameters", "media-error", "security-error", "success", "timeout",
                         "unsupported-applications", "unsupported-transports"};
  for (int32_t i = 0; i < 17; ++i) {
    EXPECT_EQ(Xmpp::reasonWord(Xmpp::JingleReason(i)).view(), words[i]);
    Xmpp::JingleReason r = Xmpp::JingleReason::Gone;
    EXPECT_TRUE(Xmpp::parseReasonWord(words[i], r));
    EXPECT_EQ(int32_t(r), i);
  }
  EXPECT_TRUE(Xmpp::reasonWord(Xmpp::JingleReason(17)).empty());
  Xmpp::JingleReason r = Xmpp::JingleReason::Gone;
  EXPECT_FALSE(Xmpp::parseReasonWord("Success", r));
  EXPECT_EQ(r, Xmpp::JingleReason::Gone);

  EXPECT_EQ(xmlText(*Xmpp::makeSessionTerminate("s1", Xmpp::JingleReason::Success)),
            "<jin:jingle xmlns:jin=\"urn:xmpp:jingle:1\" action=\"session-terminate\" sid=\"s1\">"
            "<jin:reason><jin:success/></jin:reason></jin:jingle>");
  EXPECT_EQ(xmlText(*Xmpp::makeSessionInfo("s1", Xmpp::JingleSessionInfo::Ringing, "")),
            "<jin:jingle xmlns:jin=\"urn:xmpp:jingle:1\" action=\"session-info\" sid=\"s1\">"
            "<rtpinfo:ringing xmlns:rtpinfo=\"urn:xmpp:jingle:apps:rtp:info:1\"/></jin:jingle>");
  const auto hold = Xmpp::makeSessionInfo("s1", Xmpp::JingleSessionInfo::Hold, "voice");
  EXPECT_EQ(std::string(hold->child(0).name.view()), "rtpinfo:hold");
  // On the wire the kind is in the RTP info namespace, as peers expect it.
  tree wire(*hold);
  kivo::xml::normalize_namespaces(wire);
  EXPECT_NE(xmlText(wire).find("<hold name=\"voice\" xmlns=\"urn:xmpp:jingle:apps:rtp:info:1\"/>"), std::string::npos)
      << xmlText(wire);
  EXPECT_EQ(attr(hold->child(0), "name"), "voice");
}

TEST(JingleContents, SessionInfoGoesToThePeerAtOnce) {
  xmpp_test::Account a;
  a.login();
  const int32_t pending = a.shared->pendingIqCount();
  Xmpp::Jid peer;
  peer.parse("romeo@example.com/orchard");
  Xmpp::sendSessionInfo(*a.shared, "s1", peer, Xmpp::JingleSessionInfo::Ringing, "");
  const tree* iq = a.lastSent("iq");
  ASSERT_NE(iq, nullptr);
  EXPECT_EQ(attr(*iq, "to"), "romeo@example.com/orchard");
  EXPECT_EQ(attr(*iq, "type"), "set");
  const tree* j = iq->find("jin:jingle");
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(attr(*j, "action"), "session-info");
  EXPECT_EQ(attr(*j, "sid"), "s1");
  ASSERT_EQ(j->child_count(), 1);
  EXPECT_EQ(std::string(j->child(0).name.view()), "rtpinfo:ringing");
  EXPECT_EQ(a.shared->pendingIqCount(), pending + 1);
  // An error response from the peer finishes the request and changes nothing else.
  a.receive("<iq type='error' from='romeo@example.com/orchard' id='" + attr(*iq, "id") + "'/>");
  EXPECT_EQ(a.shared->pendingIqCount(), pending);
}

TEST(JingleContents, SessionIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id(Xmpp::generateSessionId().view());
    ASSERT_EQ(id.size(), 12u);
    for (char c : id) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
