// Two of our own accounts on a real server on loopback: roster result and
// pushes, the subscription handshake, presence documents, messages (the
// 2-second rule, the server's error for an unknown user) and service
// discovery between the two.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "XmppDisco.h"
#include "xmpp_prosody_support.h"
#include "xmpp_services_support.h"

using namespace xmpp_test;
using kivo::string_ref;

namespace {

struct Client {
  std::unique_ptr<Xmpp::Shared> shared;
  FakePresence presence;
  std::vector<std::unique_ptr<tree>> out;
  Client(http_test::comm_fixture& t, const char* user, uint16_t port) {
    Xmpp::Settings s;
    s.accountId = user;
    s.userName = user;
    s.password = "secret";
    // The domain is the loopback literal: no DNS, and it names the server.
    s.domain = "127.0.0.1";
    s.proxyPort = std::to_string(port).c_str();
    shared = std::make_unique<Xmpp::Shared>(t.comm, s, "prosody");
    shared->setSentStanzaTapForTest(kivo::callback<void(const tree&)>([this](const tree& st) {
      out.push_back(std::make_unique<tree>(st));
    }));
    shared->setPresence(&presence);
    shared->contacts().setPresence(&presence);
  }
  std::string lists() const {
    const auto* d = presence.last("application/resource-lists+xml");
    return d ? d->text : "";
  }
};

TEST(XmppServicesProsody, RosterSubscriptionsPresenceAndMessages) {
  if (!http_test::have_tool("prosody") || !http_test::have_tool("prosodyctl") || !http_test::have_tool("openssl"))
    GTEST_SKIP() << "prosody or openssl missing";
  TlsProsody server;
  ASSERT_TRUE(server.ok && http_test::wait_for_port(server.port, 15000)) << server.dir << "\n" << server.log();
  http_test::comm_fixture t;
  server.trustedBy(t);
  Client alice(t, "alice", server.port), bob(t, "bob", server.port);
  alice.shared->registerWithServer();
  bob.shared->registerWithServer();
  ASSERT_TRUE(http_test::pump_until([&] {
    return alice.shared->contacts().rosterState() == Xmpp::Contacts::Roster::Loaded &&
           bob.shared->contacts().rosterState() == Xmpp::Contacts::Roster::Loaded;
  }, 30000)) << alice.shared->state() << " " << bob.shared->state() << "\n" << server.log();
  EXPECT_EQ(alice.presence.basicStatus("alice"), 0);

  // Alice's engine adds Bob to a new list: subscribe, roster set, the
  // server's push comes back into the lists after the batch.
  tree& root = alice.presence.lists["alice"];
  tree& friends = root.add("list");
  friends.attributes.set("name", string_ref("mine"));
  friends.add("display-name", string_ref("Friends"));
  friends.add("entry").attributes.set("uri", string_ref("xmpp:bob@127.0.0.1"));
  alice.presence.raiseListEntryCreated(path({"alice", "mine", "xmpp:bob@127.0.0.1"}));
  ASSERT_TRUE(http_test::pump_until([&] { return alice.lists().find("xmpp:bob@127.0.0.1") != std::string::npos; }, 20000))
      << server.log();
  EXPECT_NE(alice.lists().find("<display-name>Friends</display-name>"), std::string::npos) << alice.lists();

  // Bob sees a pending watcher; allowing it sends "subscribed".
  ASSERT_TRUE(http_test::pump_until([&] { return bob.shared->contacts().pendingSubscriptionCount() == 1; }, 20000));
  EXPECT_NE(bob.presence.last("application/watcherinfo+xml")->text.find("xmpp:alice@127.0.0.1"), std::string::npos);
  bob.presence.watchers = {{kivo::string("xmpp:alice@127.0.0.1"), kivo::string(), Xmpp::PresenceStore::Watcher::Allowed}};
  bob.presence.raiseWatcherChanged(kivo::string("bob"), kivo::string("xmpp:alice@127.0.0.1"));
  EXPECT_EQ(attr(*bob.out.back(), "type"), "subscribed");
  // Bob's "dnd" reaches Alice as busy once the subscription stands.
  bob.presence.activities = {int32_t(kivo::pidf::activity::busy)};
  bob.presence.raiseMyPresenceChanged();
  ASSERT_TRUE(http_test::pump_until([&] {
    auto it = alice.presence.entities.find("xmpp:bob@127.0.0.1");
    return it != alice.presence.entities.end() && !it->second->persons.empty() &&
           !it->second->persons[0]->activities.empty() &&
           it->second->persons[0]->activities[0]->find_activity(kivo::pidf::activity::busy) == 0;
  }, 20000)) << server.log();
  Xmpp::Jid capable;
  Xmpp::Jid bobJid;
  bobJid.parse("bob@127.0.0.1");
  EXPECT_TRUE(alice.shared->contacts().findCapableResource(capable, bobJid, "voice-v1"));
  EXPECT_EQ(std::string(capable.toString(capable.resource).view()), "bob@127.0.0.1/Vantrel");

  // A message to Bob: queued there; delivered by the 2-second rule (this
  // client sends no receipts). A message to an unknown user fails.
  kivo::auto_ptr<Xmpp::TextMessage> m(new Xmpp::TextMessage);
  m->type = Xmpp::TextMessage::Chat;
  m->peer.parse("bob@127.0.0.1/Vantrel");
  m->body = "hello bob";
  Xmpp::OutgoingTextMessage toBob(*alice.shared, std::move(m));
  kivo::auto_ptr<Xmpp::TextMessage> n(new Xmpp::TextMessage);
  n->peer.parse("nobody@127.0.0.1");
  n->body = "anyone?";
  Xmpp::OutgoingTextMessage toNobody(*alice.shared, std::move(n));
  ASSERT_TRUE(http_test::pump_until([&] {
    return toBob.state() == Xmpp::OutgoingTextMessage::State::Delivered &&
           toNobody.state() == Xmpp::OutgoingTextMessage::State::Failed && bob.shared->messaging().queuedCount() == 1;
  }, 20000)) << toBob.state() << " " << toNobody.state() << "\n" << server.log();
  auto got = bob.shared->messaging().nextIncomingTextMessage();
  EXPECT_EQ(std::string(got->body.view()), "hello bob");
  EXPECT_TRUE(got->receiptRequested);
  EXPECT_EQ(std::string(got->peer.toString(got->peer.resource).view()), "alice@127.0.0.1/Vantrel");

  // Service discovery of Bob's full JID, asked by Alice's account.
  tree info("iq");
  info.attributes.set("type", string_ref("get"));
  info.attributes.set("id", string_ref("disco1"));
  info.attributes.set("to", string_ref("bob@127.0.0.1/Vantrel"));
  info.add("query").attributes.set("xmlns", string_ref(Xmpp::Disco::InfoNamespace));
  alice.shared->sendStanza(info);
  const tree* answer = nullptr;
  ASSERT_TRUE(http_test::pump_until([&] {
    for (const auto& st : bob.out)
      if (attr(*st, "id") == "disco1") answer = st.get();
    return answer != nullptr;
  }, 20000)) << server.log();
  EXPECT_EQ(attr(*answer, "type"), "result");
  EXPECT_EQ(attr(*answer, "to"), "alice@127.0.0.1/Vantrel");
  ASSERT_NE(answer->find("disco:query"), nullptr);
  EXPECT_EQ(attr(*answer->find("disco:query")->find("disco:identity"), "name"), "Vantrel");
  EXPECT_EQ(answer->find("disco:query")->attributes.find_index("node"), answer->find("disco:query")->attributes.size());

  // Logout closes both tuples.
  alice.shared->unregisterFromServer();
  bob.shared->unregisterFromServer();
  ASSERT_TRUE(http_test::pump_until([&] {
    return alice.shared->state() == Xmpp::Shared::NotRegistered && bob.shared->state() == Xmpp::Shared::NotRegistered;
  }, 20000));
  EXPECT_EQ(alice.presence.basicStatus("alice"), 1);
}

bool logHas(const std::string& path, const std::string& text) {
  return http_test::read_file(path).find(text) != std::string::npos;
}

// The second account is a client of another make (it acknowledges receipts
// and asks us for service discovery).
TEST(XmppServicesProsody, WithAnotherClient) {
  if (!http_test::have_tool("prosody") || !http_test::have_tool("prosodyctl") || !http_test::have_tool("openssl") ||
      std::system("/usr/bin/python3 -c 'import slixmpp' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "prosody, openssl or python3-slixmpp missing";
  TlsProsody server;
  ASSERT_TRUE(server.ok && http_test::wait_for_port(server.port, 15000)) << server.dir << "\n" << server.log();
  http_test::comm_fixture t;
  server.trustedBy(t);
  Client alice(t, "alice", server.port);
  alice.shared->registerWithServer();
  ASSERT_TRUE(http_test::pump_until([&] { return alice.shared->contacts().rosterState() == Xmpp::Contacts::Roster::Loaded; },
                                    30000))
      << server.log();
  // The engine adds Bob: subscription request, roster set, the push.
  const char* const bobUri = "xmpp:bob@127.0.0.1";
  tree* defaultList = alice.presence.find(path({"alice", Xmpp::Contacts::DefaultListId}));
  ASSERT_NE(defaultList, nullptr);
  defaultList->add("entry").attributes.set("uri", string_ref(bobUri));
  alice.presence.raiseListEntryCreated(path({"alice", Xmpp::Contacts::DefaultListId, bobUri}));
  ASSERT_TRUE(http_test::pump_until([&] { return alice.lists().find(bobUri) != std::string::npos; }, 20000)) << server.log();

  const std::string peerLog = server.dir + "/peer.txt";
  http_test::write_file(peerLog, "");
  http_test::child peer("exec /usr/bin/python3 " SOFTPHONE_TEST_DATA_DIR "/xmpp_slix_peer.py bob@127.0.0.1 secret " +
                        std::to_string(server.port) + " alice@127.0.0.1 " + peerLog + " >" + server.dir +
                        "/peer_out.txt 2>&1");
  // Bob approves our request and shows "dnd": busy in his document.
  ASSERT_TRUE(http_test::pump_until([&] {
    auto it = alice.presence.entities.find(bobUri);
    return it != alice.presence.entities.end() && !it->second->persons.empty() &&
           !it->second->persons[0]->activities.empty() &&
           it->second->persons[0]->activities[0]->find_activity(kivo::pidf::activity::busy) == 0;
  }, 30000)) << http_test::read_file(peerLog) << http_test::read_file(server.dir + "/peer_out.txt") << server.log();
  // His request is a pending watcher; allowing it answers "subscribed".
  ASSERT_TRUE(http_test::pump_until([&] { return alice.shared->contacts().pendingSubscriptionCount() == 1; }, 20000));
  alice.presence.watchers = {{kivo::string("xmpp:bob@127.0.0.1"), kivo::string(), Xmpp::PresenceStore::Watcher::Allowed}};
  alice.presence.raiseWatcherChanged(kivo::string("alice"), kivo::string("xmpp:bob@127.0.0.1"));
  ASSERT_TRUE(http_test::pump_until([&] { return logHas(peerLog, "subscribed alice@127.0.0.1"); }, 20000))
      << http_test::read_file(peerLog);

  // His receipt delivers our message (before the 2-second rule would).
  kivo::auto_ptr<Xmpp::TextMessage> m(new Xmpp::TextMessage);
  m->type = Xmpp::TextMessage::Chat;
  // Its capabilities are of the hashed form, without "ext": no call
  // capability, so the full address comes from its stored presence.
  const auto* stored = alice.shared->contacts().contactPresences("bob@127.0.0.1");
  ASSERT_TRUE(stored && !stored->empty());
  for (const auto& p : *stored)
    if (attr(*p, "type").empty()) m->peer.parse(attr(*p, "from"));
  ASSERT_FALSE(m->peer.resource.empty()) << stored->size();
  Xmpp::Jid bob, capable;
  bob.parse("bob@127.0.0.1");
  EXPECT_FALSE(alice.shared->contacts().findCapableResource(capable, bob, "voice-v1"));
  m->body = "hello";
  Xmpp::OutgoingTextMessage hello(*alice.shared, std::move(m));
  const std::string id(hello.id().view());
  ASSERT_TRUE(http_test::pump_until([&] { return hello.state() == Xmpp::OutgoingTextMessage::State::Delivered; }, 20000));
  EXPECT_TRUE(http_test::pump_until([&] { return logHas(peerLog, "receipt " + id); })) << http_test::read_file(peerLog);

  // He asks us for service discovery.
  kivo::auto_ptr<Xmpp::TextMessage> d(new Xmpp::TextMessage);
  d->peer = hello.message().peer;
  d->body = "disco";
  Xmpp::OutgoingTextMessage ask(*alice.shared, std::move(d));
  ASSERT_TRUE(http_test::pump_until([&] { return logHas(peerLog, "items "); }, 20000)) << http_test::read_file(peerLog);
  EXPECT_TRUE(logHas(peerLog, "identity client/phone/Vantrel node=-")) << http_test::read_file(peerLog);
  EXPECT_TRUE(logHas(peerLog, "urn:xmpp:receipts")) << http_test::read_file(peerLog);
  EXPECT_TRUE(logHas(peerLog, "items error service-unavailable")) << http_test::read_file(peerLog);

  // The engine removes him: unsubscribe, roster removal, the push.
  alice.presence.raiseListEntryDeleted(path({"alice", Xmpp::Contacts::DefaultListId, bobUri}));
  EXPECT_TRUE(http_test::pump_until([&] { return alice.lists().find(bobUri) == std::string::npos; }, 20000))
      << alice.lists();
  EXPECT_TRUE(http_test::pump_until([&] { return logHas(peerLog, "unsubscribe alice@127.0.0.1"); }, 20000))
      << http_test::read_file(peerLog);
}

}  // namespace
