// The presence packages over the account context: contact subscriptions
// paced 333 ms apart while the own tuple is open, the publishing package's
// PUBLISH and watcher-information subscription, and the peer-to-peer
// package serving watchers under the presence rules, in virtual time.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Presence.h"
#include "Sip_PresencePackage.h"
#include "sip_presence_support.h"

using namespace sip_presence_test;

namespace {

std::string listsOf(const std::vector<std::string>& uris, const char* listUri = nullptr) {
  std::string xml = "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"l\"";
  if (listUri) xml += std::string(" uri=\"") + listUri + "\"";
  xml += ">";
  for (const auto& u : uris) xml += "<entry uri=\"" + u + "\"/>";
  return xml + "</list></resource-lists>";
}

class PresencePackageTest : public SipPresenceFixture {
 protected:
  PresencePackageTest() { settings->AccountId = "acc"; }
  void start(int mode) {
    make();
    store.reset(new Presence("vantrel", route_));
    if (mode == 1)
      package.reset(new Sip::PublishPresencePackage(*shared));
    else
      package.reset(new Sip::P2PPresencePackage(*shared));
    package->setPresence(store.get());
    run();
  }
  void open(int status = 0) {
    store->setTupleStatus("acc", status, "sip:alice@example.com");
    run();
  }
  void lists(const std::string& xml, const char* key = "acc") {
    kivo::mime::content_type t;
    t.parse("application/resource-lists+xml");
    store->processBody(key, t, kivo::string_ref(xml.c_str()));
  }
  std::vector<std::string> subscribedUris() const {
    std::vector<std::string> out;
    for (const tree* s : requests("SUBSCRIBE"))
      if (header(*s, "Event") == "presence") out.push_back(attr(*s, "uri"));
    return out;
  }
  std::vector<int64_t> subscribeTimes() const {
    std::vector<int64_t> out;
    std::vector<std::string> seen;
    for (auto& s : transport->sent) {
      if (attr(*s.message, "method") != "SUBSCRIBE") continue;
      const std::string key = header(*s.message, "Call-ID");
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      out.push_back(s.at);
    }
    return out;
  }

  kivo::auto_ptr<Presence> store;
  kivo::auto_ptr<Sip::PresencePackage> package;
};

}  // namespace

TEST_F(PresencePackageTest, SubscriptionsStartOneEvery333MsInArrivalOrder) {
  start(2);
  open();
  run_for(1000);
  lists(listsOf({"sip:a@example.org", "sip:b@example.org", "sip:c@example.org"}));
  run();
  // The list's entries come in descending order; the first starts at once.
  EXPECT_EQ(subscribedUris(), std::vector<std::string>{"sip:c@example.org"});
  run_for(1000);
  EXPECT_EQ(subscribedUris(), (std::vector<std::string>{"sip:c@example.org", "sip:b@example.org", "sip:a@example.org"}));
  const auto times = subscribeTimes();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[1] - times[0], 333);
  EXPECT_EQ(times[2] - times[1], 333);
  const tree& s = *last("SUBSCRIBE");
  EXPECT_EQ(header(s, "Accept"), "application/pidf+xml, multipart/related, application/rlmi+xml");
  EXPECT_NE(header(s, "Supported").find("eventlist"), std::string::npos);
}

TEST_F(PresencePackageTest, FiveHundredContactsArePacedInVirtualTime) {
  start(2);
  open();
  run_for(1000);
  std::vector<std::string> uris;
  for (int i = 0; i < 500; ++i) uris.push_back("sip:c" + std::to_string(i) + "@example.org");
  lists(listsOf(uris));
  run_for(333 * 100 + 10);
  EXPECT_EQ(subscribedUris().size(), 101u);
  run_for(333 * 400);
  EXPECT_EQ(subscribedUris().size(), 500u);
  EXPECT_EQ(package->watchedCount(), 500);
  EXPECT_EQ(package->pendingCount(), 0);
}

TEST_F(PresencePackageTest, OnlyOwnOpenAccountWatchesAndClosingEndsEverything) {
  start(2);
  lists(listsOf({"sip:a@example.org"}));
  lists(listsOf({"sip:x@example.org"}), "other");
  run_for(1000);
  EXPECT_TRUE(subscribedUris().empty());  // closed: nothing watched
  open();
  run_for(1000);
  EXPECT_EQ(subscribedUris(), std::vector<std::string>{"sip:a@example.org"});
  // The same URI in other letter case changes nothing.
  lists(listsOf({"sip:a@example.org", "SIP:A@example.org", "sip:b@example.org", "sip:c@example.org"}));
  run();
  EXPECT_EQ(package->watchedCount(), 2);  // a and the first of b, c
  EXPECT_EQ(package->pendingCount(), 1);
  // An unwatched pending URI never gets a SUBSCRIBE.
  lists(listsOf({"sip:a@example.org", "sip:c@example.org"}));
  run_for(2000);
  EXPECT_EQ(package->watchedCount(), 2);
  EXPECT_EQ(package->pendingCount(), 0);
  const size_t before = distinct("SUBSCRIBE");
  open(1);
  EXPECT_EQ(package->watchedCount(), 0);
  // None was answered, so no dialog exists and no un-SUBSCRIBE leaves.
  run_for(2000);
  EXPECT_EQ(distinct("SUBSCRIBE"), before);
}

TEST_F(PresencePackageTest, NotifyBodiesReachTheStoreOnlyWhileLinked) {
  start(2);
  open();
  run_for(1000);
  lists(listsOf({"sip:bob@example.org"}));
  run();
  respond("SUBSCRIBE", "200", "OK", "Contact: <sip:bob@192.0.2.20:5060>\r\nExpires: 600\r\n");
  const std::string pidf =
      "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:bob@example.org\"><tuple id=\"t\"><status>"
      "<basic>open</basic></status></tuple></presence>";
  receive_in_dialog("NOTIFY", 1, "Event: presence\r\nSubscription-State: active\r\nContent-Type: application/pidf+xml\r\n",
                    pidf);
  const kivo::pidf::presence* d = store->entityPresence("sip:bob@example.org");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->tuples.size(), 1);
  EXPECT_EQ(std::string(d->tuples[0]->status.basic.view()), "open");
  // Contact bob's NOTIFY about carol changes nothing.
  receive_in_dialog("NOTIFY", 2, "Event: presence\r\nSubscription-State: active\r\nContent-Type: application/pidf+xml\r\n",
                    "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:carol@example.org\"/>");
  EXPECT_EQ(store->entityPresence("sip:carol@example.org"), nullptr);
}

// ---- the publishing package

TEST_F(PresencePackageTest, PublishingPackagePublishesOwnDocumentAndWatchesWatchers) {
  start(1);
  auto& pub = static_cast<Sip::PublishPresencePackage&>(*package);
  EXPECT_EQ(distinct("PUBLISH"), 0u);
  open();
  ASSERT_EQ(distinct("PUBLISH"), 1u);
  const tree& p = *last("PUBLISH");
  EXPECT_EQ(header(p, "Content-Type"), "application/pidf+xml");
  EXPECT_NE(body(p).find("entity=\"sip:alice@example.com\""), std::string::npos) << body(p);
  EXPECT_NE(body(p).find("<pidf:basic>open</pidf:basic>"), std::string::npos) << body(p);
  ASSERT_NE(pub.watcherInfoSubscription(), nullptr);
  const tree& winfo = *last("SUBSCRIBE");
  EXPECT_EQ(header(winfo, "Event"), "presence.winfo");
  EXPECT_EQ(header(winfo, "Accept"), "application/watcherinfo+xml");
  respond("PUBLISH", "200", "OK", "SIP-ETag: e1\r\nExpires: 600\r\n");
  // Two changes in one loop turn: one publication.
  store->setTupleStatus("acc", 0, "sip:alice@example.com");
  store->setTupleStatus("acc", 0, "sip:alice@example.com");
  run();
  EXPECT_EQ(distinct("PUBLISH"), 2u);
  respond("PUBLISH", "200", "OK", "SIP-ETag: e2\r\nExpires: 600\r\n");
  open(1);
  EXPECT_EQ(distinct("PUBLISH"), 3u);
  EXPECT_EQ(header(*last("PUBLISH"), "Expires"), "0");
  EXPECT_EQ(pub.watcherInfoSubscription(), nullptr);
}

TEST_F(PresencePackageTest, PoliteBlockIsPublishedWithoutPersonDetailsAndErrorsAreRetriedOnChange) {
  start(1);
  store->ownDocumentPoliteBlock = true;
  kivo::pidf::set_text_for_language(store->ownPerson().notes, "secret note", "");
  open();
  ASSERT_EQ(distinct("PUBLISH"), 1u);
  EXPECT_EQ(body(*last("PUBLISH")).find("secret note"), std::string::npos) << body(*last("PUBLISH"));
  respond("PUBLISH", "500", "Server Error");
  auto& pub = static_cast<Sip::PublishPresencePackage&>(*package);
  EXPECT_EQ(pub.publication().state, Sip::Publication::Error);
  store->ownDocumentPoliteBlock = false;
  store->ownPresenceChanged();
  run();
  ASSERT_EQ(distinct("PUBLISH"), 2u);
  EXPECT_EQ(header(*last("PUBLISH"), "SIP-If-Match"), "");
  EXPECT_NE(body(*last("PUBLISH")).find("secret note"), std::string::npos) << body(*last("PUBLISH"));
}

TEST_F(PresencePackageTest, ClosingBeforeAnyPublicationSendsNoPublish) {
  start(1);
  open(1);
  run();
  EXPECT_EQ(distinct("PUBLISH"), 0u);
}

// ---- the peer-to-peer package

namespace {

class P2PTest : public PresencePackageTest {
 protected:
  void subscribe(const std::string& expires, const std::string& from = "bob", const std::string& callId = "w1") {
    receive("SUBSCRIBE sip:alice@example.com SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKsub" + std::to_string(++branches) + "\r\n"
            "Max-Forwards: 70\r\nFrom: <sip:" + from + "@example.org>;tag=t-" + callId + "\r\n"
            "To: <sip:alice@example.com>\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(branches) +
            " SUBSCRIBE\r\nContact: <sip:" + from + "@192.0.2.20:5060>\r\nEvent: presence\r\n" +
            (expires.empty() ? "" : "Expires: " + expires + "\r\n"));
  }
  void allow(const char* who) {
    kivo::mime::content_type t;
    t.parse("application/auth-policy+xml");
    const std::string rules =
        std::string("<cp:ruleset xmlns:cp=\"urn:ietf:params:xml:ns:common-policy\" xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\">"
                    "<cp:rule id=\"r\"><cp:conditions><cp:identity><cp:one id=\"") +
        who + "\"/></cp:identity></cp:conditions><cp:actions><pr:sub-handling>allow</pr:sub-handling></cp:actions></cp:rule></cp:ruleset>";
    store->processBody("acc", t, kivo::string_ref(rules.c_str()));
  }
  std::string lastAnswer() const {
    const tree* r = nullptr;
    for (auto& s : transport->sent)
      if (s.message->name == kivo::string_ref("Response")) r = s.message.get();
    return r ? attr(*r, "code") + " " + header(*r, "Subscription-State") : "";
  }
  void answerNotify(const char* code = "200") { respond_to(*last("NOTIFY"), code, "OK", "", ""); }
  Sip::P2PPresencePackage& p2p() { return static_cast<Sip::P2PPresencePackage&>(*package); }
  int branches = 0;
};

}  // namespace

TEST_F(P2PTest, AllowedWatcherGoesFromPendingToActive) {
  start(2);
  open();
  allow("sip:bob@example.org");
  subscribe("3600");
  EXPECT_EQ(lastAnswer(), "202 pending;expires=3600");
  ASSERT_EQ(distinct("NOTIFY"), 1u);
  EXPECT_EQ(header(*last("NOTIFY"), "Subscription-State"), "pending;expires=3600");
  EXPECT_EQ(header(*last("NOTIFY"), "Event"), "presence");
  answerNotify();
  ASSERT_EQ(distinct("NOTIFY"), 2u);
  const tree& active = *last("NOTIFY");
  EXPECT_EQ(header(active, "Subscription-State"), "active;expires=3600");
  EXPECT_EQ(header(active, "Content-Type"), "application/pidf+xml");
  EXPECT_NE(body(active).find("<pidf:basic>open</pidf:basic>"), std::string::npos) << body(active);
  answerNotify();
  // Ten seconds later the next NOTIFY counts the time left.
  run_for(10000);
  store->ownPresenceChanged();
  run();
  ASSERT_EQ(distinct("NOTIFY"), 3u);
  EXPECT_EQ(header(*last("NOTIFY"), "Subscription-State"), "active;expires=3590");
}

TEST_F(P2PTest, UnknownWatcherStaysPendingUntilItExpires) {
  start(2);
  open();
  subscribe("5");
  EXPECT_EQ(lastAnswer(), "202 pending;expires=30");
  answerNotify();
  run_for(29000);
  EXPECT_EQ(distinct("NOTIFY"), 1u);
  run_for(1500);
  ASSERT_EQ(distinct("NOTIFY"), 2u);
  EXPECT_EQ(header(*last("NOTIFY"), "Subscription-State"), "terminated");
  answerNotify();
  EXPECT_EQ(p2p().watcherCount(), 0);
}

TEST_F(P2PTest, ExpiresZeroTerminatesAndTheDialogCloses) {
  start(2);
  open();
  subscribe("0");
  EXPECT_EQ(lastAnswer(), "202 pending;expires=0");
  ASSERT_EQ(distinct("NOTIFY"), 1u);
  EXPECT_EQ(header(*last("NOTIFY"), "Subscription-State"), "terminated");
  EXPECT_EQ(p2p().watcherCount(), 1);
  answerNotify();
  EXPECT_EQ(p2p().watcherCount(), 0);
}

TEST_F(P2PTest, RejectedNotifyRemovesTheWatcherAndChangesFoldIntoOneNotify) {
  start(2);
  open();
  allow("sip:bob@example.org");
  subscribe("600");
  answerNotify();  // pending answered, active goes out
  answerNotify();
  store->ownPresenceChanged();
  run();
  const size_t before = distinct("NOTIFY");
  store->ownPresenceChanged();
  run();
  store->ownPresenceChanged();
  run();
  EXPECT_EQ(distinct("NOTIFY"), before);  // one in flight
  answerNotify();
  EXPECT_EQ(distinct("NOTIFY"), before + 1);
  answerNotify("481");
  EXPECT_EQ(p2p().watcherCount(), 0);
}

TEST_F(P2PTest, PoliteBlockAnswers404AndTerminatesWatchers) {
  start(2);
  open();
  subscribe("600");
  answerNotify();
  store->ownDocumentPoliteBlock = true;
  store->ownPresenceChanged();
  run();
  EXPECT_EQ(header(*last("NOTIFY"), "Subscription-State"), "terminated");
  subscribe("600", "carol", "w2");
  EXPECT_EQ(lastAnswer().substr(0, 3), "404");
}

TEST_F(P2PTest, WatchersBeyondTheCapAreRefusedWith503) {
  start(2);
  open();
  for (int i = 0; i < Sip::P2PPresencePackage::maxWatchers; ++i) subscribe("600", "w" + std::to_string(i), "c" + std::to_string(i));
  EXPECT_EQ(p2p().watcherCount(), Sip::P2PPresencePackage::maxWatchers);
  subscribe("600", "late", "late");
  EXPECT_EQ(lastAnswer().substr(0, 3), "503");
  EXPECT_EQ(p2p().watcherCount(), Sip::P2PPresencePackage::maxWatchers);
}

TEST_F(P2PTest, WatcherInformationIsHandedToTheStore) {
  start(2);
  open();
  int changes = 0;
  Presence::Observer o;
  o.watchersChanged = [&](const kivo::string&) { ++changes; };
  o.link(store.get());
  subscribe("600");
  EXPECT_EQ(changes, 1);
  const Presence::Watchers& w = store->watchers("acc");
  ASSERT_EQ(w.size(), 1);
  EXPECT_EQ(std::string(w[0].id.view()), "sip:bob@example.org");
  EXPECT_EQ(w[0].state, Presence::Watcher::Pending);
}

// ---- our documents against the PIDF schema

namespace {

// xmllint's verdict on a document against the RFC 3863 schema ("" when it
// validates).
std::string schemaErrors(const std::string& document) {
  const std::string file = ::testing::TempDir() + "pidf_" + std::to_string(getpid()) + ".xml";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(document.data(), 1, document.size(), f);
    std::fclose(f);
  }
  const std::string out = file + ".out";
  const std::string cmd = "xmllint --noout --nonet --schema " + std::string(SOFTPHONE_TEST_DATA_DIR) + "/pidf.xsd " +
                          file + " > " + out + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::string text;
  if (std::FILE* f = std::fopen(out.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  std::remove(file.c_str());
  std::remove(out.c_str());
  return rc == 0 ? "" : text;
}

}  // namespace

TEST_F(P2PTest, PublishedAndNotifiedDocumentsPassThePidfSchema) {
  if (std::system("xmllint --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
  start(2);
  kivo::pidf::set_text_for_language(store->ownPerson().notes, "In a meeting", "en");
  kivo::pidf::set_text_for_language(store->ownDocument().notes, "Office hours", "");
  open();
  allow("sip:bob@example.org");
  subscribe("600");  // pending, then allowed
  answerNotify();
  const std::string allowed = body(*last("NOTIFY"));
  EXPECT_EQ(schemaErrors(body(*requests("NOTIFY")[0])), "");
  EXPECT_EQ(schemaErrors(allowed), "");
  EXPECT_NE(allowed.find("In a meeting"), std::string::npos) << allowed;
  // An invalid document does fail: the check itself can fail.
  EXPECT_NE(schemaErrors("<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"><tuple id=\"1\"/></presence>"), "");

  package.reset();
  store.reset();
  transport->sent.clear();
  shared->releaseReference();
  shared = nullptr;
  settings.reset(new Sip::Settings);
  settings->AccountId = "acc";
  settings->UserName = "alice";
  settings->Domain = "example.com";
  settings->RouteSet.push_back(route("192.0.2.10", "5060"));
  start(1);
  open();
  ASSERT_EQ(distinct("PUBLISH"), 1u);
  EXPECT_EQ(schemaErrors(body(*last("PUBLISH"))), "");
}
