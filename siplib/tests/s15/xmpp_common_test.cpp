// JIDs, stanza error conditions, message types and stanza ids.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "XmppCommon.h"

using kivo::string_ref;

namespace {

TEST(XmppJid, ParseAndWrite) {
  struct Case {
    const char* text;
    const char* node;
    const char* domain;
    const char* resource;
    const char* written;  // toString with the resource parsed
  } cases[] = {
      {"alice@example.com/phone", "alice", "example.com", "phone", "alice@example.com/phone"},
      {"xmpp:alice@example.com", "alice", "example.com", "", "alice@example.com"},
      {"alice@example.com/a/b@c", "alice", "example.com", "a/b@c", "alice@example.com/a/b@c"},
      {"alice@example.com/", "alice", "example.com", "", "alice@example.com"},
      // Without "@" the text is a domain: gateways and servers round-trip.
      {"example.com", "", "example.com", "", "example.com"},
      {"xmpp:example.com", "", "example.com", "", "example.com"},
      {"icq.example.com/registered", "", "icq.example.com", "registered", "icq.example.com/registered"},
      {"[2001:db8::1]", "", "[2001:db8::1]", "", "[2001:db8::1]"},
      {"server/res@x", "", "server", "res@x", "server/res@x"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    Xmpp::Jid j;
    j.node = "stale";
    EXPECT_TRUE(j.parse(c.text));
    EXPECT_EQ(j.node.view(), c.node) << c.text;
    EXPECT_EQ(j.domain.view(), c.domain) << c.text;
    EXPECT_EQ(j.resource.view(), c.resource) << c.text;
    EXPECT_EQ(j.toString(j.resource).view(), c.written) << c.text;
  }
}

TEST(XmppStanzaError, TableEdges) {
  EXPECT_EQ(Xmpp::StanzaError::condition(0).view(), "bad-request");
  EXPECT_EQ(Xmpp::StanzaError::type(0).view(), "modify");
  EXPECT_EQ(Xmpp::StanzaError::condition(18).view(), "service-unavailable");
  EXPECT_EQ(Xmpp::StanzaError::type(18).view(), "cancel");
  EXPECT_EQ(Xmpp::StanzaError::condition(21).view(), "unexpected-request");
  EXPECT_EQ(Xmpp::StanzaError::type(21).view(), "wait");
  EXPECT_TRUE(Xmpp::StanzaError::condition(22).empty());
  EXPECT_TRUE(Xmpp::StanzaError::type(-1).empty());
}

TEST(XmppTextMessage, TypeTexts) {
  const char* texts[] = {"normal", "chat", "error", "groupchat", "headline"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Xmpp::TextMessage::typeText(i).view(), texts[i]);
    Xmpp::TextMessage::Type t = Xmpp::TextMessage::Headline;
    EXPECT_TRUE(Xmpp::TextMessage::parseType(texts[i], t));
    EXPECT_EQ(t, i);
  }
  EXPECT_EQ(Xmpp::TextMessage::typeText(5).view(), "bug");
  for (const char* bad : {"Chat", "", "chat ", "bug"}) {
    Xmpp::TextMessage::Type t = Xmpp::TextMessage::Groupchat;
    EXPECT_FALSE(Xmpp::TextMessage::parseType(bad, t)) << bad;
    EXPECT_EQ(t, Xmpp::TextMessage::Groupchat);
  }
}

TEST(XmppStanzaId, EightUpperCaseHexDigitsAndVaried) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id(Xmpp::newStanzaId().view());
    ASSERT_EQ(id.size(), 8u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 190u);
}

TEST(XmppPrefixTable, SixteenDistinctRows) {
  std::set<std::string> ns, prefixes;
  for (const auto& row : Xmpp::PrefixTable) {
    ns.insert(row.ns);
    prefixes.insert(row.prefix);
  }
  EXPECT_EQ(ns.size(), 16u);
  EXPECT_EQ(prefixes.size(), 16u);
}

}  // namespace
