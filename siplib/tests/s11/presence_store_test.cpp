// The presence store: own presence and its coalesced notice, received
// documents, presence rules, watcher information, contact-list merging, and
// what NOTIFY bodies of our subscriptions may change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Presence.h"
#include "kivo_xml_parser.h"
#include "sip_channel_support.h"

namespace {

using kivo::string;
using Path = Presence::ListEntry::Path;

std::string pidf(const std::string& entity, const std::string& status = "open") {
  return "<?xml version=\"1.0\"?><presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"" + entity +
         "\"><tuple id=\"t1\"><status><basic>" + status + "</basic></status></tuple></presence>";
}

kivo::mime::content_type type(const char* text) {
  kivo::mime::content_type t;
  EXPECT_TRUE(t.parse(text)) << text;
  return t;
}

std::string basic(const Presence& p, const char* entity) {
  const kivo::pidf::presence* d = p.entityPresence(entity);
  if (!d || d->tuples.empty()) return "";
  return std::string(d->tuples[0]->status.basic.view());
}

// Records every notification of an observer as one text line.
struct Recorder {
  Presence::Observer observer;
  std::vector<std::string> events;
  explicit Recorder(Presence& p) {
    auto path = [](const Path& x) { return std::string(Presence::ListEntry::text(x).view()); };
    observer.attached = [this] { events.push_back("attached"); };
    observer.myPresenceChanged = [this] { events.push_back("mine"); };
    observer.subscribe = [this](const string& k, const string& u) {
      events.push_back("subscribe " + std::string(k.view()) + " " + std::string(u.view()));
    };
    observer.unsubscribe = [this](const string& k, const string& u) {
      events.push_back("unsubscribe " + std::string(k.view()) + " " + std::string(u.view()));
    };
    observer.entityPresenceChanged = [this](const string& e) { events.push_back("entity " + std::string(e.view())); };
    observer.watchersChanged = [this](const string& k) { events.push_back("watchers " + std::string(k.view())); };
    observer.listEntryCreated = [this, path](const Path& x) { events.push_back("created " + path(x)); };
    observer.listEntryChanging = [this, path](const Path& x) { events.push_back("changing " + path(x)); };
    observer.listEntryChanged = [this, path](const Path& x) { events.push_back("changed " + path(x)); };
    observer.listEntryDeleted = [this, path](const Path& x) { events.push_back("deleted " + path(x)); };
    observer.link(&p);
    events.clear();
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
};

class PresenceStoreTest : public ::testing::Test {
 protected:
  PresenceStoreTest() {
    loop = new sip_channel_test::fake_dispatcher;
    loop->clock = &vt.time();
    route = kivo::shared_ptr<kivo::message::dispatcher>(loop);
    store.reset(new Presence("vantrel", route));
  }
  void lists(const std::string& key, const std::string& xml) {
    store->processBody(kivo::string_ref(key.c_str()), type("application/resource-lists+xml"),
                       kivo::string_ref(xml.c_str()));
  }
  void body(const char* key, const char* media, const std::string& text) {
    store->processBody(key, type(media), kivo::string_ref(text.c_str()));
  }
  void notify(const char* media, const std::string& text, const char* watched, int kind = 0) {
    Presence::NotifyScope scope;
    scope.kind = kind;
    scope.watchedUri = watched;
    store->processNotifyBody("acc", type(media), kivo::string_ref(text.c_str()), scope);
  }
  int32_t watcherState(const char* key, const char* id) {
    const Presence::Watchers& w = store->watchers(key);
    const int32_t i = Presence::findWatcher(w, id);
    return i < w.size() ? w[i].state : -1;
  }

  platform::scoped_virtual_time vt;
  sip_channel_test::fake_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  kivo::auto_ptr<Presence> store;
};

const std::string kTwoLists =
    "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">"
    "<list name=\"friends\"><display-name>Friends</display-name>"
    "<entry uri=\"sip:bob@example.org\"><display-name>Bob</display-name></entry>"
    "<entry uri=\"sip:carol@example.org\"/></list>"
    "<list name=\"work\"><entry uri=\"sip:bob@example.org\"/></list>"
    "</resource-lists>";

}  // namespace

TEST_F(PresenceStoreTest, TupleChangesCoalesceIntoOneNoticePerObserver) {
  Recorder a(*store), b(*store);
  store->setTupleStatus("acc", 0, "sip:alice@example.com");
  store->setTupleStatus("acc", 1, "sip:alice@example.com");
  store->setTupleStatus("acc", 0, "sip:alice@example.com");
  EXPECT_TRUE(a.events.empty());
  loop->run();
  EXPECT_EQ(a.take(), std::vector<std::string>{"mine"});
  EXPECT_EQ(b.take(), std::vector<std::string>{"mine"});
  EXPECT_EQ(store->basicStatus("acc"), 0);
  store->setTupleStatus("acc", 7, "x");  // leaves the status
  loop->run();
  EXPECT_EQ(store->basicStatus("acc"), 0);
  EXPECT_EQ(a.take(), std::vector<std::string>{"mine"});
}

TEST_F(PresenceStoreTest, BasicStatusIsOpenOnlyForAnExactOpen) {
  EXPECT_EQ(store->basicStatus("never"), 1);
  kivo::pidf::find_or_add_tuple(store->ownDocument().tuples, "t").status.basic = "Open";
  EXPECT_EQ(store->basicStatus("t"), 1);
}

TEST_F(PresenceStoreTest, LinkingTwiceKeepsOneEntryAndRaisesAttachedEachTime) {
  Recorder a(*store);
  a.observer.link(store.get());
  a.observer.link(store.get());
  EXPECT_EQ(a.take(), (std::vector<std::string>{"attached", "attached"}));
  store->ownPresenceChanged();
  loop->run();
  EXPECT_EQ(a.take(), std::vector<std::string>{"mine"});
  store.reset();
  EXPECT_EQ(a.take(), std::vector<std::string>{"attached"});
  EXPECT_EQ(a.observer.presence(), nullptr);
}

TEST_F(PresenceStoreTest, FirstListDocumentCreatesAndSubscribesAndAgainChangesNothing) {
  Recorder r(*store);
  lists("acc", kTwoLists);
  const std::vector<std::string> expected = {
      "created /acc",
      // keys in descending order: work, friends
      "created /acc/work", "created /acc/work/sip:bob@example.org", "subscribe acc sip:bob@example.org",
      "created /acc/friends", "created /acc/friends/sip:carol@example.org", "subscribe acc sip:carol@example.org",
      "created /acc/friends/sip:bob@example.org", "subscribe acc sip:bob@example.org"};
  EXPECT_EQ(r.take(), expected);
  ASSERT_EQ(store->entities().size(), 2u);
  EXPECT_EQ(store->entities().at(kivo::string("SIP:BOB@example.org")).paths.size(), 2);
  Presence::ListEntry entry;
  ASSERT_TRUE(store->listEntry(Path{string("ACC"), string("friends"), string("sip:bob@example.org")}, entry));
  EXPECT_EQ(std::string(entry.displayName.view()), "Bob");
  EXPECT_EQ(entry.kind, Presence::ListEntry::Entry);
  lists("acc", kTwoLists);
  EXPECT_TRUE(r.take().empty());
}

TEST_F(PresenceStoreTest, RenameRemoveAndRetypeRaiseTheirNotifications) {
  lists("acc", kTwoLists);
  Recorder r(*store);
  // Bob renamed in friends, bob gone from work, carol's display name equal
  // to her URI (no display name), "work" turned into an entry.
  lists("acc",
        "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\">"
        "<list name=\"friends\"><display-name>Friends</display-name>"
        "<entry uri=\"sip:bob@example.org\"><display-name>Robert</display-name></entry>"
        "<entry uri=\"sip:carol@example.org\"><display-name>sip:carol@example.org</display-name></entry></list>"
        "<entry uri=\"work\"/></resource-lists>");
  const std::vector<std::string> expected = {
      "deleted /acc/work",
      "created /acc/work", "subscribe acc work",
      "changing /acc/friends/sip:bob@example.org", "changed /acc/friends/sip:bob@example.org"};
  EXPECT_EQ(r.take(), expected);
  // bob still has the friends path: no unsubscribe, the record stays.
  EXPECT_EQ(store->entities().count(kivo::string("sip:bob@example.org")), 1u);
}

TEST_F(PresenceStoreTest, UnlistedDocumentIsAdoptedWhenItsEntryArrives) {
  Recorder r(*store);
  body("acc", "application/pidf+xml", pidf("SIP:dave@Example.org", "closed"));
  EXPECT_TRUE(r.take().empty());
  body("acc", "application/pidf+xml", pidf("sips:dave@example.org"));
  lists("acc",
        "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"l\">"
        "<entry uri=\"sip:dave@example.org\"/></list></resource-lists>");
  const std::vector<std::string> events = r.take();
  EXPECT_NE(std::find(events.begin(), events.end(), "entity sip:dave@example.org"), events.end());
  // Matched by letter case only: the sips document stays unlisted.
  EXPECT_EQ(basic(*store, "sip:dave@example.org"), "closed");
  EXPECT_EQ(basic(*store, "sips:dave@example.org"), "open");
}

TEST_F(PresenceStoreTest, EmptyListsBodyRemovesTheKeyAndUnsubscribes) {
  lists("acc", kTwoLists);
  Recorder r(*store);
  lists("acc", "");
  const std::vector<std::string> events = r.take();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "deleted /acc");
  int deleted = 0, unsubscribed = 0;
  for (const auto& e : events) {
    deleted += e.rfind("deleted", 0) == 0;
    unsubscribed += e.rfind("unsubscribe", 0) == 0;
  }
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(unsubscribed, 2);
  EXPECT_TRUE(store->entities().empty());
}

TEST_F(PresenceStoreTest, ListUriServesItsEntriesAndTheirRemovalUnsubscribesNothing) {
  Recorder r(*store);
  lists("acc",
        "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"><list name=\"rls\" uri=\"sip:rls@example.org\">"
        "<entry uri=\"sip:a@example.org\"/><entry uri=\"sip:b@example.org\"/></list></resource-lists>");
  int subscribes = 0;
  for (const auto& e : r.take())
    if (e.rfind("subscribe", 0) == 0) {
      EXPECT_EQ(e, "subscribe acc sip:rls@example.org");
      ++subscribes;
    }
  EXPECT_EQ(subscribes, 2);
  lists("acc", "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"/>");
  for (const auto& e : r.take()) EXPECT_EQ(e.rfind("unsubscribe", 0), std::string::npos) << e;
}

TEST_F(PresenceStoreTest, MalformedAndForeignDocumentsChangeNothing) {
  lists("acc", kTwoLists);
  Recorder r(*store);
  body("acc", "application/pidf+xml", "<presence entity='sip:bob@example.org'");
  body("acc", "application/resource-lists+xml", "<other xmlns='urn:x'/>");
  body("acc", "multipart/related;type=\"application/pidf+xml\";boundary=b",
       "--b\r\nContent-Type: application/pidf+xml\r\n\r\n" + pidf("sip:bob@example.org") + "\r\n--b--\r\n");
  EXPECT_TRUE(r.take().empty());
  EXPECT_EQ(basic(*store, "sip:bob@example.org"), "");
}

TEST_F(PresenceStoreTest, RulesWithOtherPrefixesDecideWatchersAllowWinning) {
  Recorder r(*store);
  body("acc", "application/auth-policy+xml",
       "<x:ruleset xmlns:x=\"urn:ietf:params:xml:ns:common-policy\" xmlns:p=\"urn:ietf:params:xml:ns:pres-rules\">"
       "<x:rule id=\"b\"><x:conditions><x:identity><x:one id=\"sip:both@x\"/><x:one id=\"sip:blocked@x\"/>"
       "<x:many><x:except id=\"sip:excepted@x\"/></x:many></x:identity></x:conditions>"
       "<x:actions><p:sub-handling>polite-block</p:sub-handling></x:actions></x:rule>"
       "<x:rule id=\"a\"><x:conditions><x:identity><x:one id=\"sip:both@x\"/><x:one id=\"\"/>"
       "<x:many domain=\"x\"><x:except id=\"sip:notallowed@x\"/></x:many></x:identity></x:conditions>"
       "<x:actions><p:sub-handling>allow</p:sub-handling></x:actions></x:rule>"
       "<x:rule id=\"c\"><x:conditions><x:identity><x:one id=\"sip:confirm@x\"/></x:identity></x:conditions>"
       "<x:actions><p:sub-handling>confirm</p:sub-handling></x:actions></x:rule>"
       "</x:ruleset>");
  EXPECT_EQ(r.take(), std::vector<std::string>{"watchers acc"});
  EXPECT_EQ(watcherState("acc", "SIP:BOTH@x"), 1);
  EXPECT_EQ(watcherState("acc", "sip:blocked@x"), 2);
  EXPECT_EQ(watcherState("acc", "sip:excepted@x"), 1);
  EXPECT_EQ(watcherState("acc", "sip:notallowed@x"), 2);
  EXPECT_EQ(watcherState("acc", "sip:confirm@x"), -1);
  EXPECT_EQ(store->watcherHandling("acc", "sip:both@x").sub_handling, 30u);
  EXPECT_TRUE(store->watcherHandling("acc", "sip:both@x").provide_note);
  EXPECT_EQ(store->watcherHandling("acc", "sip:blocked@x").sub_handling, 20u);
  EXPECT_EQ(store->watcherHandling("nokey", "sip:both@x").sub_handling, 20u);
  EXPECT_FALSE(store->watcherHandling("nokey", "sip:both@x").provide_note);
}

TEST_F(PresenceStoreTest, AnAllowedWatcherThatIsBlockedFallsBackToPendingFirst) {
  auto rules = [&](const char* action) {
    body("acc", "application/auth-policy+xml",
         std::string("<cp:ruleset xmlns:cp=\"urn:ietf:params:xml:ns:common-policy\" xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\">"
                     "<cp:rule id=\"r\"><cp:conditions><cp:identity><cp:one id=\"sip:w@x\"/></cp:identity></cp:conditions>"
                     "<cp:actions><pr:sub-handling>") +
             action + "</pr:sub-handling></cp:actions></cp:rule></cp:ruleset>");
  };
  rules("allow");
  EXPECT_EQ(watcherState("acc", "sip:w@x"), 1);
  rules("block");
  EXPECT_EQ(watcherState("acc", "sip:w@x"), 0);
  rules("block");
  EXPECT_EQ(watcherState("acc", "sip:w@x"), 2);
}

TEST_F(PresenceStoreTest, WatcherInfoFullPartialAndVersions) {
  Recorder r(*store);
  auto winfo = [&](const char* version, const char* state, const std::string& watchers) {
    body("acc", "application/watcherinfo+xml",
         std::string("<watcherinfo xmlns=\"urn:ietf:params:xml:ns:watcherinfo\" version=\"") + version + "\" state=\"" +
             state + "\"><watcher-list resource=\"sip:alice@example.com\" package=\"presence\">" + watchers +
             "</watcher-list></watcherinfo>");
  };
  winfo("0", "full",
        "<watcher id=\"w1\" status=\"pending\" event=\"subscribe\" display-name=\"Bob\">sip:bob@example.org</watcher>"
        "<watcher id=\"w2\" status=\"active\" event=\"approved\">sip:carol@example.org</watcher>"
        "<watcher status=\"pending\">sip:noid@example.org</watcher>");
  EXPECT_EQ(r.take(), std::vector<std::string>{"watchers acc"});
  EXPECT_EQ(watcherState("acc", "sip:bob@example.org"), 0);
  EXPECT_EQ(watcherState("acc", "sip:carol@example.org"), -1);
  EXPECT_EQ(watcherState("acc", "sip:noid@example.org"), -1);
  const Presence::Watchers& w = store->watchers("acc");
  EXPECT_EQ(std::string(w[Presence::findWatcher(w, "sip:bob@example.org")].displayName.view()), "Bob");
  // Same version, partial: ignored. Malformed: dropped.
  winfo("0", "partial", "<watcher id=\"w3\" status=\"waiting\">sip:dan@example.org</watcher>");
  winfo("x1", "full", "<watcher id=\"w3\" status=\"waiting\">sip:dan@example.org</watcher>");
  winfo("1", "other", "<watcher id=\"w3\" status=\"waiting\">sip:dan@example.org</watcher>");
  EXPECT_TRUE(r.take().empty());
  EXPECT_EQ(watcherState("acc", "sip:dan@example.org"), -1);
  winfo("1", "partial", "<watcher id=\"w3\" status=\"waiting\">sip:dan@example.org</watcher>");
  EXPECT_EQ(watcherState("acc", "sip:dan@example.org"), 0);
  // The same pending watcher again still notifies.
  EXPECT_EQ(r.take(), std::vector<std::string>{"watchers acc"});
  winfo("2", "partial", "");
  EXPECT_EQ(r.take(), std::vector<std::string>{"watchers acc"});
}

TEST_F(PresenceStoreTest, RuleAndListBuilders) {
  kivo::xml::tree ruleset;
  Presence::makeRuleset(ruleset);
  Presence::findOrAddRule(ruleset, "vantrel_allow_rule_1");
  Presence::findOrAddRule(ruleset, "VANTREL_ALLOW_RULE_3");
  kivo::xml::tree& rule = Presence::addAllowRule(ruleset);
  EXPECT_EQ(std::string(rule.attributes["id"].value.view()), "vantrel_allow_rule_2");
  EXPECT_EQ(std::string(rule["cp:actions"]["pr:sub-handling"].data.view()), "allow");
  EXPECT_NE(rule["cp:transformations"].find("pr:provide-all-attributes"), nullptr);
  kivo::xml::tree& block = Presence::addBlockRule(ruleset);
  EXPECT_EQ(std::string(block.attributes["id"].value.view()), "vantrel_block_rule_1");
  EXPECT_EQ(std::string(block["cp:actions"]["pr:sub-handling"].data.view()), "polite-block");
  EXPECT_EQ(&Presence::findOrAddRule(ruleset, "vantrel_allow_rule_1"), &ruleset.child(0));

  kivo::xml::tree list;
  Presence::makeList(list, "l");
  Presence::makeList(list.add(), "LIST-1");
  Presence::makeEntry(list.add(), "list-2");
  EXPECT_EQ(std::string(Presence::newListName(list).view()), "list-3");
  kivo::xml::tree& entry = list.add();
  Presence::makeEntry(entry, "sip:e@x");
  Presence::setDisplayName(entry, "E");
  EXPECT_EQ(std::string(Presence::displayName(entry).view()), "E");
  Presence::setDisplayName(entry, "sip:e@x");
  EXPECT_EQ(entry.child_count(), 0);
  kivo::xml::tree service;
  Presence::makeService(service, "sip:rls@x");
  Presence::makePackage(service.add(), "presence");
  EXPECT_EQ(Presence::findPackage(service, "PRESENCE"), 0);
  EXPECT_EQ(Presence::findPackage(service, "dialog"), 1);
}

// ---- what a NOTIFY may change

TEST_F(PresenceStoreTest, ContactNotifyCannotRewriteRulesOrLists) {
  lists("acc", kTwoLists);
  Recorder r(*store);
  const std::string rules =
      "<cp:ruleset xmlns:cp=\"urn:ietf:params:xml:ns:common-policy\" xmlns:pr=\"urn:ietf:params:xml:ns:pres-rules\">"
      "<cp:rule id=\"r\"><cp:conditions><cp:identity><cp:one id=\"sip:bob@example.org\"/></cp:identity></cp:conditions>"
      "<cp:actions><pr:sub-handling>allow</pr:sub-handling></cp:actions></cp:rule></cp:ruleset>";
  const std::string emptyLists = "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"/>";
  notify("application/auth-policy+xml", rules, "sip:bob@example.org");
  notify("application/resource-lists+xml", emptyLists, "sip:bob@example.org");
  notify("application/watcherinfo+xml",
         "<watcherinfo xmlns=\"urn:ietf:params:xml:ns:watcherinfo\" version=\"0\" state=\"full\">"
         "<watcher-list resource=\"r\" package=\"presence\"><watcher id=\"1\" status=\"pending\">sip:m@x</watcher>"
         "</watcher-list></watcherinfo>",
         "sip:bob@example.org");
  // The same as parts of a list NOTIFY.
  const std::string rlmi =
      "<list xmlns=\"urn:ietf:params:xml:ns:rlmi\" uri=\"sip:rls@example.org\" version=\"1\" fullState=\"true\">"
      "<resource uri=\"sip:bob@example.org\"/></list>";
  notify("multipart/related;type=\"application/rlmi+xml\";boundary=b",
         "--b\r\nContent-Type: application/rlmi+xml\r\n\r\n" + rlmi +
             "\r\n--b\r\nContent-Type: application/auth-policy+xml\r\n\r\n" + rules +
             "\r\n--b\r\nContent-Type: application/resource-lists+xml\r\n\r\n" + emptyLists + "\r\n--b--\r\n",
         "sip:rls@example.org");
  EXPECT_TRUE(r.take().empty());
  EXPECT_EQ(watcherState("acc", "sip:bob@example.org"), -1);
  EXPECT_EQ(watcherState("acc", "sip:m@x"), -1);
  EXPECT_EQ(store->entities().size(), 2u);
  EXPECT_EQ(store->keyRecord("acc").rules.get(), nullptr);
}

TEST_F(PresenceStoreTest, NotifySpeaksOnlyForTheWatchedUriOrTheListsResources) {
  lists("acc", kTwoLists);
  Recorder r(*store);
  // Contact bob's NOTIFY about carol is dropped; about himself (another
  // presence scheme, host in capitals) it is taken.
  notify("application/pidf+xml", pidf("sip:carol@example.org"), "sip:bob@example.org");
  EXPECT_EQ(basic(*store, "sip:carol@example.org"), "");
  notify("application/pidf+xml", pidf("sip:Bob@example.org"), "sip:bob@example.org");
  EXPECT_EQ(basic(*store, "sip:bob@example.org"), "");
  notify("application/pidf+xml", pidf("pres:bob@EXAMPLE.org"), "sip:bob@example.org");
  EXPECT_EQ(basic(*store, "pres:bob@EXAMPLE.org"), "open");
  notify("application/pidf+xml", pidf("SIP:bob@EXAMPLE.ORG"), "sip:bob@example.org");
  EXPECT_EQ(basic(*store, "sip:bob@example.org"), "open");
  // A list NOTIFY feeds the resources its RLMI names, nothing else.
  auto part = [](const std::string& entity) {
    return "\r\n--b\r\nContent-Type: application/pidf+xml\r\n\r\n" + pidf(entity, "closed");
  };
  notify("multipart/related;type=\"application/rlmi+xml\";start=\"<r>\";boundary=b",
         "--b\r\nContent-Type: application/rlmi+xml\r\n\r\n"
         "<list xmlns=\"urn:ietf:params:xml:ns:rlmi\" uri=\"sip:rls@example.org\" version=\"1\" fullState=\"true\">"
         "<resource uri=\"sip:carol@example.org\"/></list>" +
             part("sip:carol@example.org") + part("sip:bob@example.org") + "\r\n--b--\r\n",
         "sip:rls@example.org");
  EXPECT_EQ(basic(*store, "sip:carol@example.org"), "closed");
  EXPECT_EQ(basic(*store, "sip:bob@example.org"), "open");
  const std::vector<std::string> events = r.take();
  EXPECT_EQ(events, (std::vector<std::string>{"entity SIP:bob@EXAMPLE.ORG", "entity sip:carol@example.org"}));
}

TEST_F(PresenceStoreTest, WatcherInfoSubscriptionPassesOnlyWatcherInfo) {
  Recorder r(*store);
  notify("application/pidf+xml", pidf("sip:alice@example.com"), "", Presence::NotifyScope::WatcherInfo);
  EXPECT_TRUE(r.take().empty());
  notify("application/watcherinfo+xml",
         "<watcherinfo xmlns=\"urn:ietf:params:xml:ns:watcherinfo\" version=\"0\" state=\"full\">"
         "<watcher-list resource=\"r\" package=\"presence\"><watcher id=\"1\" status=\"pending\">sip:m@x</watcher>"
         "</watcher-list></watcherinfo>",
         "", Presence::NotifyScope::WatcherInfo);
  EXPECT_EQ(r.take(), std::vector<std::string>{"watchers acc"});
}

TEST_F(PresenceStoreTest, DeeplyNestedMultipartIsRefusedWithoutCrashing) {
  std::string inner = pidf("sip:bob@example.org");
  std::string innerType = "application/pidf+xml";
  for (int i = 0; i < 40; ++i) {
    const std::string b = "b" + std::to_string(i);
    inner = "--" + b + "\r\nContent-Type: " + innerType + "\r\n\r\n" + inner + "\r\n--" + b + "--\r\n";
    innerType = "multipart/related;type=\"application/rlmi+xml\";boundary=" + b;
  }
  lists("acc", kTwoLists);
  store->processBody("acc", type(innerType.c_str()), kivo::string_ref(inner.c_str()));
  EXPECT_EQ(basic(*store, "sip:bob@example.org"), "");
}

// ---- the RFC examples

TEST_F(PresenceStoreTest, Rfc4826ListsWithNestedListsReferencesAndExternals) {
  Recorder r(*store);
  lists("acc", R"(<?xml version="1.0" encoding="UTF-8"?>
<resource-lists xmlns="urn:ietf:params:xml:ns:resource-lists"
 xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <list name="friends">
    <entry uri="sip:bill@example.com">
      <display-name>Bill Doe</display-name>
    </entry>
    <entry-ref ref="resource-lists/users/sip:bill@example.com/index/~~/resource-lists/list%5b@name=%22list1%22%5d/entry%5b@uri=%22sip:petri@example.com%22%5d"/>
    <list name="close-friends">
      <display-name>Close Friends</display-name>
      <entry uri="sip:joe@example.com">
        <display-name>Joe Smith</display-name>
      </entry>
      <entry uri="sip:nancy@example.com">
        <display-name>Nancy Gross</display-name>
      </entry>
      <external anchor="http://xcap.example.org/resource-lists/users/sip:a@example.org/index/~~/resource-lists/list%5b@name=%22mkting%22%5d">
        <display-name>Marketing</display-name>
      </external>
    </list>
  </list>
</resource-lists>)");
  std::vector<std::string> subscribed;
  for (const auto& e : r.take())
    if (e.rfind("subscribe", 0) == 0) subscribed.push_back(e);
  // Keys in descending order at each level.
  EXPECT_EQ(subscribed, (std::vector<std::string>{"subscribe acc sip:bill@example.com", "subscribe acc sip:nancy@example.com",
                                                  "subscribe acc sip:joe@example.com"}));
  Presence::ListEntry entry;
  ASSERT_TRUE(store->listEntry(Path{string("acc"), string("friends"), string("close-friends")}, entry));
  EXPECT_EQ(std::string(entry.displayName.view()), "Close Friends");
  EXPECT_EQ(entry.kind, Presence::ListEntry::List);
  ASSERT_TRUE(store->listEntry(Path{string("acc"), string("friends"), string("close-friends"), string("sip:nancy@example.com")},
                               entry));
  EXPECT_EQ(std::string(entry.displayName.view()), "Nancy Gross");
  // References and externals stay out of the merged tree.
  EXPECT_FALSE(store->listEntry(Path{string("acc"), string("friends"), string("close-friends"),
                                     string("http://xcap.example.org/resource-lists/users/sip:a@example.org/index/~~/"
                                            "resource-lists/list%5b@name=%22mkting%22%5d")},
                                entry));
  EXPECT_EQ(store->entities().size(), 3u);
}

TEST_F(PresenceStoreTest, Rfc5025RulesWithTheDefaultNamespaceAndRfc3858WatcherInfo) {
  body("acc", "application/auth-policy+xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<cr:ruleset xmlns="urn:ietf:params:xml:ns:pres-rules"
 xmlns:pr="urn:ietf:params:xml:ns:pres-rules"
 xmlns:cr="urn:ietf:params:xml:ns:common-policy">
 <cr:rule id="a">
  <cr:conditions>
   <cr:identity>
    <cr:one id="sip:user@example.com"/>
   </cr:identity>
  </cr:conditions>
  <cr:actions>
   <sub-handling>allow</sub-handling>
  </cr:actions>
  <cr:transformations>
   <pr:provide-services>
     <pr:service-uri-scheme>sip</pr:service-uri-scheme>
     <pr:service-uri-scheme>mailto</pr:service-uri-scheme>
   </pr:provide-services>
   <pr:provide-persons>
     <pr:all-persons/>
   </pr:provide-persons>
   <pr:provide-activities>true</pr:provide-activities>
   <pr:provide-user-input>bare</pr:provide-user-input>
  </cr:transformations>
 </cr:rule>
</cr:ruleset>)");
  EXPECT_EQ(watcherState("acc", "sip:user@example.com"), 1);
  body("acc", "application/watcherinfo+xml", R"(<?xml version="1.0"?>
<watcherinfo xmlns="urn:ietf:params:xml:ns:watcherinfo"
             version="0" state="full">
  <watcher-list resource="sip:professor@example.net" package="presence">
    <watcher status="active"
             id="8ajksjda7s"
             duration-subscribed="509"
             event="approved" >sip:userA@example.net</watcher>
    <watcher status="pending"
             id="hh8juja87s997-ass7"
             display-name="Mr. Subscriber"
             event="subscribe">sip:userB@example.org</watcher>
  </watcher-list>
</watcherinfo>)");
  EXPECT_EQ(watcherState("acc", "sip:userA@example.net"), -1);
  EXPECT_EQ(watcherState("acc", "sip:userB@example.org"), 0);
  // The partial update of RFC 3858 section 5: userA's subscription ends.
  body("acc", "application/watcherinfo+xml", R"(<?xml version="1.0"?>
<watcherinfo xmlns="urn:ietf:params:xml:ns:watcherinfo"
             version="1" state="partial">
  <watcher-list resource="sip:professor@example.net" package="presence">
    <watcher status="waiting" event="rejected" id="8ajksjda7s">sip:userA@example.net</watcher>
  </watcher-list>
</watcherinfo>)");
  EXPECT_EQ(watcherState("acc", "sip:userA@example.net"), 0);
  const auto& list = store->keyRecord("acc").watcherLists.at(kivo::string("sip:professor@example.net"));
  EXPECT_EQ(list.version, 1u);
  EXPECT_EQ(list.watchers.size(), 2);
}
