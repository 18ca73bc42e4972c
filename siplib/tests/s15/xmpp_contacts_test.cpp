// The roster and presence service in virtual time, against the recording
// presence store: the roster as resource lists, pushes and their batching,
// the engine's list edits, presence documents, subscriptions and our own
// presence.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kivo_incident_dispatch.h"
#include "kivo_xml_parser.h"
#include "platform/message_window.h"
#include "xmpp_services_support.h"

using namespace xmpp_test;
using Xmpp::Contacts;

namespace {

const char* const RL = "application/resource-lists+xml";
const char* const WI = "application/watcherinfo+xml";
const std::string Default = Contacts::DefaultListId;

std::string lists(Account& a) {
  const auto* d = a.presence.last(RL);
  return d ? d->text : "(none)";
}

TEST(XmppContacts, RosterBecomesResourceLists) {
  struct Case {
    const char* name;
    std::string items;
    std::string expected;  // inside the root
  } cases[] = {
      {"no groups: default list in roster order",
       "<item jid='zed@example.com'/><item jid='amy@other.org' name='Amy'/><item jid='bob@other.org'/>",
       "<list name=\"" + Default + "\"><display-name>Default</display-name>"
       "<entry uri=\"xmpp:zed@example.com\"><display-name>zed</display-name></entry>"
       "<entry uri=\"xmpp:amy@other.org\"><display-name>Amy</display-name></entry>"
       "<entry uri=\"xmpp:bob@other.org\"><display-name>bob@other.org</display-name></entry></list>"},
      {"two groups in descending order",
       "<item jid='a@example.com'><group>friends</group><group>Work</group></item>",
       "<list name=\"" + Default + "\"><display-name>Default</display-name></list>"
       "<list name=\"##1\"><display-name>Work</display-name><entry uri=\"xmpp:a@example.com\"><display-name>a"
       "</display-name></entry></list><list name=\"##2\"><display-name>friends</display-name>"
       "<entry uri=\"xmpp:a@example.com\"><display-name>a</display-name></entry></list>"},
      {"groups differing in case and blanks are one list",
       "<item jid='a@example.com'><group>  Team </group></item><item jid='b@example.com'><group>team</group></item>",
       "<list name=\"" + Default + "\"><display-name>Default</display-name></list>"
       "<list name=\"##1\"><display-name>Team</display-name><entry uri=\"xmpp:a@example.com\"><display-name>a"
       "</display-name></entry><entry uri=\"xmpp:b@example.com\"><display-name>b</display-name></entry></list>"},
      {"a gateway is a domain",
       "<item jid='gw.example'/>",
       "<list name=\"" + Default + "\"><display-name>Default</display-name>"
       "<entry uri=\"xmpp:gw.example\"><display-name>gw.example</display-name></entry></list>"},
  };
  for (const auto& c : cases) {
    Account a;
    a.login(c.items);
    EXPECT_EQ(a.shared->contacts().rosterState(), Contacts::Roster::Loaded) << c.name;
    EXPECT_EQ(lists(a), "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\" "
                        "xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\">" + c.expected + "</resource-lists>")
        << c.name;
  }
}

TEST(XmppContacts, RosterRequestFollowsOurOwnTupleAndResultsOnlyFromOurAccount) {
  Account a;
  a.loginWithoutRoster();
  EXPECT_EQ(a.presence.basicStatus("acc"), 0);
  const tree* get = a.lastSent("iq");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(text(*get), "<iq id=\"" + attr(*get, "id") +
                            "\" type=\"get\"><roster:query xmlns:roster=\"jabber:iq:roster\"/></iq>");
  EXPECT_EQ(a.shared->contacts().rosterState(), Contacts::Roster::Requested);
  // A result from someone else does not count.
  a.receive("<iq type='result' from='mallory@example.com' id='" + attr(*get, "id") +
            "'><query xmlns='jabber:iq:roster'><item jid='x@example.com'/></query></iq>");
  EXPECT_EQ(a.shared->contacts().rosterState(), Contacts::Roster::Requested);
  a.receive("<iq type='error' id='" + attr(*get, "id") + "'/>");
  EXPECT_EQ(a.shared->contacts().rosterState(), Contacts::Roster::Failed);
  // Logout closes our tuple; the next login asks again.
  a.shared->reset(false);
  EXPECT_EQ(a.presence.basicStatus("acc"), 1);
  a.pump();
  EXPECT_EQ(a.shared->contacts().rosterState(), Contacts::Roster::None);
  const size_t before = a.sent("iq").size();
  a.shared->enterRegisteredForTest(Account::Jid);
  a.pump();
  EXPECT_EQ(a.sent("iq").size(), before + 1);
  EXPECT_EQ(a.shared->contacts().rosterState(), Contacts::Roster::Requested);
}

std::string push(const char* item, const char* from = nullptr, const char* id = "p") {
  std::string s = "<iq type='set' id='" + std::string(id) + "'";
  if (from) s += std::string(" from='") + from + "'";
  return s + "><query xmlns='jabber:iq:roster'>" + item + "</query></iq>";
}

TEST(XmppContacts, PushesAreBatchedAndOnlyFromOurOwnAccount) {
  Account a;
  a.login("<item jid='old@example.com'/>");
  const size_t first = a.presence.count(RL);
  a.receive(push("<item jid='one@example.com'/>"));
  a.advance(1000);
  a.receive(push("<item jid='two@example.com'/>", "chris@example.com"));
  a.advance(1000);
  a.receive(push("<item jid='old@example.com' subscription='remove'/>", "Chris@EXAMPLE.com/other"));
  a.advance(1499);
  EXPECT_EQ(a.presence.count(RL), first);
  a.advance(1);
  EXPECT_EQ(a.presence.count(RL), first + 1);
  const std::string doc = lists(a);
  EXPECT_NE(doc.find("one@example.com"), std::string::npos) << doc;
  EXPECT_NE(doc.find("two@example.com"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("old@example.com"), std::string::npos) << doc;
  // Every push is answered, also those that are ignored.
  EXPECT_EQ(a.sent("iq").size(), 4u);
  EXPECT_EQ(attr(*a.lastSent("iq"), "type"), "result");

  struct Ignored {
    const char* name;
    std::string stanza;
  } ignored[] = {
      {"from another user", push("<item jid='x@example.com'/>", "mallory@example.com")},
      {"from our domain", push("<item jid='x@example.com'/>", "example.com")},
      {"two items", push("<item jid='x@example.com'/><item jid='y@example.com'/>")},
      {"no item", push("")},
  };
  for (const auto& c : ignored) {
    const size_t answers = a.sent("iq").size();
    a.receive(c.stanza);
    EXPECT_EQ(a.sent("iq").size(), answers + 1) << c.name;
    EXPECT_FALSE(a.shared->contacts().pushBatchRunning()) << c.name;
  }
  // A removal of an unknown JID changes nothing but still restarts the wait.
  a.receive(push("<item jid='nobody@example.com' subscription='remove'/>"));
  EXPECT_TRUE(a.shared->contacts().pushBatchRunning());
}

TEST(XmppContacts, PushesBeforeTheRosterAreDropped) {
  Account a;
  a.loginWithoutRoster();
  a.receive(push("<item jid='x@example.com'/>"));
  EXPECT_FALSE(a.shared->contacts().pushBatchRunning());
  EXPECT_EQ(attr(*a.lastSent("iq"), "type"), "result");
}

// The engine's edits of the lists.
struct EditFixture {
  Account a;
  explicit EditFixture(const std::string& items) { a.login(items); }
  size_t mark() const { return a.out.size(); }
  // Adds an entry to a list of the stored lists and tells the service.
  void create(const char* list, const char* uri, const char* name) {
    tree* l = a.presence.find(path({"acc", list}));
    ASSERT_NE(l, nullptr);
    tree& e = l->add("entry");
    e.attributes.set("uri", kivo::string_ref(uri));
    if (name) e.add("display-name", kivo::string_ref(name));
    a.presence.raiseListEntryCreated(path({"acc", list, uri}));
  }
};

TEST(XmppContacts, CreatingAnEntrySubscribesAndSetsTheRosterItem) {
  EditFixture f("<item jid='a@example.com'><group>Work</group></item>");
  tree& root = f.a.presence.lists["acc"];
  tree& friends = root.add("list");
  friends.attributes.set("name", kivo::string_ref("mine"));
  friends.add("display-name", kivo::string_ref("Friends"));
  const size_t m = f.mark();
  f.create("mine", "xmpp:new@example.com", "Newton");
  const std::string wire = f.a.sentText(m);
  ASSERT_EQ(f.a.out.size(), m + 2) << wire;
  EXPECT_EQ(attr(*f.a.out[m], "type"), "subscribe");
  EXPECT_EQ(attr(*f.a.out[m], "to"), "new@example.com");
  EXPECT_FALSE(attr(*f.a.out[m], "id").empty());
  EXPECT_NE(wire.find("type=\"set\"><roster:query xmlns:roster=\"jabber:iq:roster\"><roster:item jid=\"new@example.com\" "
                      "name=\"Newton\"><roster:group>Friends</roster:group></roster:item></roster:query></iq>"),
            std::string::npos)
      << wire;
}

// The service's log entries with a "Reason".
class ReasonLog : public kivo::incident::consumer {
 public:
  ReasonLog()
      : kivo::incident::consumer(kivo::string("contacts"), kivo::make_shared<const kivo::incident::filter>(
                                                               [](const kivo::incident::filter_input& in) {
                                                                 return in.origin.starts_with("XmppContacts") ? 2u : 0u;
                                                               })) {}
  void consume(const kivo::shared_ptr<const kivo::incident::entry>& e) override {
    if (const kivo::stable_string* r = e->find_field("Reason")) reasons.push_back(std::string(r->view()));
  }
  std::vector<std::string> reasons;
};

TEST(XmppContacts, RefusedEdits) {
  struct Case {
    const char* name;
    Xmpp::PresenceStore::Path path;
    bool deletion;
    const char* reason;  // nullptr: not even looked at
  } cases[] = {
      {"full JID", path({"acc", Contacts::DefaultListId, "xmpp:a@example.com/pc"}), false,
       "The contact's URI is not bare JID."},
      {"other scheme", path({"acc", Contacts::DefaultListId, "sip:a@example.com"}), false,
       "The contact's URI doesn't start with 'xmpp:' scheme."},
      {"empty", path({"acc", Contacts::DefaultListId, "xmpp:"}), false, "The contact's URI is empty."},
      {"nested", path({"acc", Contacts::DefaultListId, "inner", "xmpp:a@example.com"}), false,
       "XMPP roster doesn't support group nesting."},
      {"unknown list deleted", path({"acc", "nope"}), true, "Cannot determine group's name."},
      {"other scheme deleted", path({"acc", Contacts::DefaultListId, "sip:a@example.com"}), true,
       "Cannot determine group's name."},
      {"unknown contact deleted", path({"acc", Contacts::DefaultListId, "xmpp:who@example.com"}), true,
       "The contact was not found in the internal XMPP roster."},
      {"group the contact lacks", path({"acc", "##1", "xmpp:a@example.com"}), true,
       "The contact's group was not found in the internal XMPP roster."},
      {"other account", path({"other", Contacts::DefaultListId, "xmpp:a@example.com"}), true, nullptr},
  };
  ReasonLog log;
  for (const auto& c : cases) {
    EditFixture f("<item jid='a@example.com'/>");
    // Entries the paths name exist in the store, so only the service refuses.
    tree* l = f.a.presence.find(path({"acc", Contacts::DefaultListId}));
    tree& inner = l->add("list");
    inner.attributes.set("name", kivo::string_ref("inner"));
    inner.add("entry").attributes.set("uri", kivo::string_ref("xmpp:a@example.com"));
    for (const char* uri : {"xmpp:a@example.com/pc", "sip:a@example.com", "xmpp:"})
      l->add("entry").attributes.set("uri", kivo::string_ref(uri));
    // A list of a group that "a" is not in.
    tree& work = f.a.presence.lists["acc"].add("list");
    work.attributes.set("name", kivo::string_ref("##1"));
    work.add("display-name", kivo::string_ref("Work"));
    const size_t m = f.mark();
    log.reasons.clear();
    if (c.deletion) f.a.presence.raiseListEntryDeleted(c.path);
    else f.a.presence.raiseListEntryCreated(c.path);
    EXPECT_EQ(f.a.out.size(), m) << c.name << "\n" << f.a.sentText(m);
    if (!c.reason) continue;
    EXPECT_TRUE(platform::pump_run_until([&] { return !log.reasons.empty(); }, 10000)) << c.name;
    if (!log.reasons.empty()) EXPECT_EQ(log.reasons.back(), c.reason) << c.name;
  }
}

TEST(XmppContacts, DeletingEntriesAndLists) {
  EditFixture f("<item jid='a@example.com'><group>Work</group></item><item jid='b@example.com'/>"
                "<item jid='c@example.com'><group>Work</group></item>");
  // From the default list while still in a group: nothing.
  size_t m = f.mark();
  f.a.presence.raiseListEntryDeleted(path({"acc", Contacts::DefaultListId, "xmpp:a@example.com"}));
  EXPECT_EQ(f.a.out.size(), m);
  // From the default list without a group: unsubscribe, then the removal.
  f.a.presence.raiseListEntryDeleted(path({"acc", Contacts::DefaultListId, "xmpp:b@example.com"}));
  ASSERT_EQ(f.a.out.size(), m + 2) << f.a.sentText(m);
  EXPECT_EQ(attr(*f.a.out[m], "type"), "unsubscribe");
  EXPECT_NE(f.a.sentText(m + 1).find("<roster:item jid=\"b@example.com\" subscription=\"remove\"/>"), std::string::npos)
      << f.a.sentText(m);
  // The group's list: one roster set per item, last item first.
  m = f.mark();
  f.a.presence.raiseListEntryDeleted(path({"acc", "##1"}));
  ASSERT_EQ(f.a.out.size(), m + 2) << f.a.sentText(m);
  EXPECT_NE(f.a.sentText(m).find("c@example.com"), std::string::npos);
  EXPECT_EQ(f.a.sentText(m).find("roster:group"), std::string::npos) << f.a.sentText(m);
}

TEST(XmppContacts, RenamingAList) {
  EditFixture f("<item jid='a@example.com'><group>Work</group></item>");
  tree* l = f.a.presence.find(path({"acc", "##1"}));
  ASSERT_NE(l, nullptr);
  l->find("display-name")->data = kivo::stable_string("Job");
  size_t m = f.mark();
  f.a.presence.raiseListEntryChanged(path({"acc", "##1"}));
  ASSERT_EQ(f.a.out.size(), m + 1);
  EXPECT_NE(f.a.sentText(m).find("<roster:group>Job</roster:group>"), std::string::npos) << f.a.sentText(m);
  // A list without an id in the table: nothing.
  tree& other = f.a.presence.lists["acc"].add("list");
  other.attributes.set("name", kivo::string_ref("engine-made"));
  m = f.mark();
  f.a.presence.raiseListEntryChanged(path({"acc", "engine-made"}));
  EXPECT_EQ(f.a.out.size(), m);
}

// ---- presence -------------------------------------------------------------

std::string pidf(Account& a, const char* entity) {
  auto it = a.presence.entities.find(entity);
  if (it == a.presence.entities.end()) return "(none)";
  kivo::pidf::write_policy all;
  all.sub_handling = kivo::pidf::write_policy::allow;
  all.provide_activities = all.provide_note = true;
  tree out;
  it->second->write(out, it->second->entity, all);
  return text(out);
}

TEST(XmppContacts, PresenceDocuments) {
  Account a;
  a.login();
  a.receive("<presence from='bob@example.com/pc'/>"
            "<presence from='bob@example.com/phone'><show>away</show><status>out</status></presence>"
            "<presence from='bob@example.com'/>");
  auto* doc = a.presence.entities["xmpp:bob@example.com"].get();
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(doc->tuples.size(), 2);
  EXPECT_EQ(std::string(doc->tuples[0]->id.view()), "pc");
  EXPECT_EQ(std::string(doc->tuples[0]->status.basic.view()), "open");
  EXPECT_EQ(std::string(doc->tuples[1]->contact.view()), "xmpp:bob@example.com/phone");
  ASSERT_EQ(doc->persons.size(), 2);
  EXPECT_EQ(doc->persons[1]->activities[0]->find_activity(kivo::pidf::activity::away), 0);
  EXPECT_EQ(std::string(kivo::pidf::text_for_language(doc->persons[1]->notes, "").view()), "out");
  EXPECT_EQ(doc->persons[0]->activities[0]->elements.size(), 0);
  // The arrival time in whole seconds.
  const std::string ts(doc->tuples[0]->timestamp.view());
  EXPECT_EQ(ts.size(), 24u);
  EXPECT_EQ(ts.substr(19), ".000Z");
  // Unavailable turns the tuple closed; it stays.
  a.receive("<presence from='bob@example.com/pc' type='unavailable'/>");
  doc = a.presence.entities["xmpp:bob@example.com"].get();
  EXPECT_EQ(std::string(doc->tuples[0]->status.basic.view()), "closed");
  EXPECT_EQ(doc->tuples.size(), 2);
  // The document reads back.
  kivo::auto_ptr<tree> parsed(new tree);
  const std::string written = pidf(a, "xmpp:bob@example.com");
  kivo::pidf::presence back;
  tree t;
  ASSERT_TRUE(kivo::xml::parse(t, kivo::string_ref(written.data(), int32_t(written.size())))) << written;
  ASSERT_TRUE(back.read(kivo::auto_ptr<tree>(new tree(t)))) << written;
  EXPECT_EQ(back.tuples.size(), 2);
}

TEST(XmppContacts, ShowTable) {
  struct Case {
    std::vector<kivo::pidf::activity> mine;
    const char* note;
    const char* show;    // "" none
    const char* status;  // "" none
  } cases[] = {
      {{kivo::pidf::activity::busy, kivo::pidf::activity::away}, "", "dnd", "Busy"},
      {{kivo::pidf::activity::busy}, "in a call", "dnd", "in a call"},
      {{kivo::pidf::activity::away}, "", "away", ""},
      {{kivo::pidf::activity::on_the_phone}, "", "dnd", "On the phone"},
      {{kivo::pidf::activity::worship, kivo::pidf::activity::appointment}, "", "dnd", "Appointment"},
      {{kivo::pidf::activity::lunch}, "", "", ""},
      {{}, "note only", "", "note only"},
  };
  for (const auto& c : cases) {
    Account a;
    for (auto x : c.mine) a.presence.activities.push_back(int32_t(x));
    a.presence.noteText = c.note;
    a.loginWithoutRoster();
    const tree* p = a.lastSent("presence");
    ASSERT_NE(p, nullptr);
    const tree* show = p->find("show");
    const tree* status = p->find("status");
    EXPECT_EQ(show ? std::string(show->data.view()) : "", c.show) << text(*p);
    EXPECT_EQ(status ? std::string(status->data.view()) : "", c.status) << text(*p);
    EXPECT_EQ(attr(*p, "to"), "");
    const tree* caps = p->find("c");
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(attr(*caps, "ver"), "1.1");
    EXPECT_EQ(attr(*caps, "ext"), "voice-v1 video-v1");
    EXPECT_EQ(attr(*caps, "node"), Contacts::CapsNode);
  }
}

TEST(XmppContacts, ProbeAndOwnChangesSendPresenceAgain) {
  Account a;
  a.login();
  const size_t n = a.sent("presence").size();
  a.receive("<presence from='someone@else.org/x' type='probe'/>");
  EXPECT_EQ(a.sent("presence").size(), n + 1);
  a.presence.raiseMyPresenceChanged();
  EXPECT_EQ(a.sent("presence").size(), n + 2);
}

TEST(XmppContacts, SubscriptionRequestsAndAnswers) {
  Account a;
  a.login();
  a.receive("<presence from='dora@example.com/x' type='subscribe' id='s1'/>"
            "<presence from='dora@example.com' type='subscribe' id='s2'/>"
            "<presence from='eve@other.org' type='subscribe'/>");
  EXPECT_EQ(a.presence.count(WI), 2u);
  EXPECT_EQ(a.shared->contacts().watcherInfoVersion(), 2);
  EXPECT_EQ(a.presence.last(WI)->text,
            "<watcherinfo xmlns=\"urn:ietf:params:xml:ns:watcherinfo\" version=\"2\" state=\"full\">"
            "<watcher-list resource=\"xmpp:chris@example.com/Vantrel\" package=\"presence\">"
            "<watcher status=\"pending\" event=\"subscribe\" id=\"eve@other.org\" display-name=\"eve@other.org\">"
            "xmpp:eve@other.org</watcher><watcher status=\"pending\" event=\"subscribe\" id=\"dora@example.com\" "
            "display-name=\"dora\">xmpp:dora@example.com</watcher></watcher-list></watcherinfo>");
  struct Case {
    const char* uri;
    int32_t status;
    const char* sentType;  // nullptr: nothing sent
    const char* id;
  } cases[] = {
      {"xmpp:dora@example.com", 0, nullptr, ""},  // still pending
      {"xmpp:eve@other.org", 3, nullptr, ""},     // not answered
      {"xmpp:dora@example.com/x", 1, nullptr, ""},
      {"sip:dora@example.com", 1, nullptr, ""},
      {"xmpp:unknown@example.com", 1, nullptr, ""},
      {"xmpp:DORA@example.com", 1, "subscribed", "s2"},
      {"xmpp:eve@other.org", 2, "unsubscribed", ""},
      {"xmpp:dora@example.com", 1, nullptr, ""},  // answered already
  };
  for (const auto& c : cases) {
    a.presence.watchers = {{kivo::string(c.uri), kivo::string(), c.status}};
    const size_t m = a.out.size();
    a.presence.raiseWatcherChanged("acc", kivo::string(c.uri));
    if (!c.sentType) {
      EXPECT_EQ(a.out.size(), m) << c.uri << " " << c.status;
      continue;
    }
    ASSERT_EQ(a.out.size(), m + 1) << c.uri;
    EXPECT_EQ(attr(*a.out[m], "type"), c.sentType);
    EXPECT_EQ(attr(*a.out[m], "id"), c.id);
    EXPECT_EQ(a.out[m]->attributes.find_index("id") < a.out[m]->attributes.size(), true);
  }
  EXPECT_EQ(a.shared->contacts().watcherInfoVersion(), 4);
  EXPECT_EQ(a.presence.count(WI), 2u);  // answers hand over no new document
}

TEST(XmppContacts, CachesFedFromTheNetworkAreBounded) {
  Account a;
  a.login();
  std::string many;
  for (int i = 0; i < Contacts::MaxPresencesPerContact; ++i)
    many += "<presence from='bob@example.com/r" + std::to_string(i) + "'" + (i == 10 ? " type='unavailable'" : "") + "/>";
  a.receive(many);
  const auto* list = a.shared->contacts().contactPresences("bob@example.com");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size(), Contacts::MaxPresencesPerContact);
  // The unavailable one leaves first, then the oldest.
  a.receive("<presence from='bob@example.com/new1'/><presence from='bob@example.com/new2'/>");
  list = a.shared->contacts().contactPresences("bob@example.com");
  EXPECT_EQ(list->size(), Contacts::MaxPresencesPerContact);
  auto holds = [&](const std::string& from) {
    for (const auto& s : *list)
      if (attr(*s, "from") == from) return true;
    return false;
  };
  EXPECT_FALSE(holds("bob@example.com/r10")) << [&] {
    std::string all;
    for (const auto& s : *list) all += text(*s) + "\n";
    return all;
  }();
  EXPECT_FALSE(holds("bob@example.com/r0"));
  EXPECT_TRUE(holds("bob@example.com/r1"));
  EXPECT_TRUE(holds("bob@example.com/new2"));

  a.presence.keepTexts = false;
  std::string requests;
  for (int i = 0; i < Contacts::MaxPendingSubscriptions + 5; ++i)
    requests += "<presence type='subscribe' from='u" + std::to_string(i) + "@example.com'/>";
  a.receive(requests);
  EXPECT_EQ(a.shared->contacts().pendingSubscriptionCount(), Contacts::MaxPendingSubscriptions);
  EXPECT_EQ(a.shared->contacts().watcherInfoVersion(), Contacts::MaxPendingSubscriptions);
}

TEST(XmppContacts, FindCapableResource) {
  Account a;
  a.login();
  a.receive("<presence from='bob@example.com/plain'/>"
            "<presence from='bob@example.com/old'><c xmlns='http://jabber.org/protocol/caps' ext='pmuc-v1'/></presence>"
            "<presence from='bob@example.com/phone'><c xmlns='http://jabber.org/protocol/caps' ext='voice-v1x'/></presence>");
  struct Case {
    const char* contact;
    const char* token;
    const char* found;  // nullptr: none
  } cases[] = {
      {"bob@example.com", "voice-v1", "bob@example.com/phone"},
      {"BOB@example.com", "", "bob@example.com/old"},
      {"bob@example.com", "video-v1", nullptr},
      {"carol@example.com", "voice-v1", nullptr},
  };
  for (const auto& c : cases) {
    Xmpp::Jid contact, result;
    contact.parse(c.contact);
    const bool found = a.shared->contacts().findCapableResource(result, contact, c.token);
    EXPECT_EQ(found, c.found != nullptr) << c.contact << " " << c.token;
    if (c.found) EXPECT_EQ(std::string(result.toString(result.resource).view()), c.found);
  }
}

TEST(XmppContacts, MovingToAnotherPresenceStore) {
  Account a;
  a.login("<item jid='a@example.com'/>");
  a.receive("<presence from='bob@example.com/pc'/><presence type='subscribe' from='dora@example.com'/>");
  FakePresence other;
  a.shared->contacts().setPresence(&other);
  EXPECT_EQ(a.presence.last(RL)->text, "");  // lists removed from the old store
  EXPECT_EQ(other.count("application/pidf+xml"), 1u);
  EXPECT_EQ(other.count(WI), 1u);
  EXPECT_EQ(other.count(RL), 1u);
  EXPECT_EQ(other.observerCount(), 1);
  const size_t n = other.documents.size();
  a.shared->contacts().setPresence(&other);
  EXPECT_EQ(other.documents.size(), n);
  a.shared->contacts().setPresence(nullptr);
  EXPECT_EQ(other.last(RL)->text, "");
  EXPECT_EQ(other.observerCount(), 0);
}

}  // namespace

namespace {

// Runs xmllint on the text against a schema of the data folder; the
// command's output on failure.
bool validates(const std::string& xml, const char* schema, std::string& output) {
  const std::string dir = http_test::temp_dir();
  http_test::write_file(dir + "/doc.xml", xml);
  const std::string cmd = std::string("xmllint --noout --nonet --schema " SOFTPHONE_TEST_DATA_DIR "/") + schema + " " +
                          dir + "/doc.xml >" + dir + "/out.txt 2>&1";
  const bool ok = std::system(cmd.c_str()) == 0;
  output = http_test::read_file(dir + "/out.txt");
  return ok;
}

TEST(XmppContacts, DocumentsPassTheSchemas) {
  if (!http_test::have_tool("xmllint")) GTEST_SKIP() << "xmllint missing";
  Account a;
  a.login();
  a.receive("<presence from='bob@example.com/pc'><show>dnd</show><status>call</status></presence>"
            "<presence from='bob@example.com/phone' type='unavailable'/>"
            "<presence from='dora@example.com' type='subscribe'/><presence from='eve@other.org/x' type='subscribe'/>");
  std::string out;
  const std::string doc = pidf(a, "xmpp:bob@example.com");
  EXPECT_TRUE(validates("<?xml version=\"1.0\"?>" + doc, "pidf.xsd", out)) << doc << "\n" << out;
  EXPECT_NE(doc.find("busy"), std::string::npos) << doc;
  const std::string info = a.presence.last(WI)->text;
  EXPECT_TRUE(validates("<?xml version=\"1.0\"?>" + info, "watcherinfo.xsd", out)) << info << "\n" << out;
  // The check can fail: a document without its required attribute does.
  EXPECT_FALSE(validates("<watcherinfo xmlns=\"urn:ietf:params:xml:ns:watcherinfo\" state=\"full\"/>", "watcherinfo.xsd", out));
}

}  // namespace

namespace {

// The roster and subscription examples of the XMPP instant-messaging RFC,
// as the server writes them.
TEST(XmppContacts, RfcRosterAndSubscriptionExamples) {
  Account a;
  a.loginWithoutRoster();
  const std::string id = attr(*a.lastSent("iq"), "id");
  a.receive("<iq id='" + id + "' to='chris@example.com/Vantrel' type='result'>\n"
            "  <query xmlns='jabber:iq:roster' ver='ver11'>\n"
            "    <item jid='romeo@example.net' name='Romeo' subscription='both'>\n"
            "      <group>Friends</group>\n"
            "    </item>\n"
            "    <item jid='mercutio@example.com' name='Mercutio' subscription='from'/>\n"
            "    <item jid='benvolio@example.net' name='Benvolio' subscription='both'/>\n"
            "  </query>\n"
            "</iq>");
  EXPECT_EQ(lists(a), "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\" "
                      "xmlns:xd=\"urn:oma:xml:xdm:xcap-directory\"><list name=\"" + Default + "\">"
                      "<display-name>Default</display-name><entry uri=\"xmpp:mercutio@example.com\"><display-name>"
                      "Mercutio</display-name></entry><entry uri=\"xmpp:benvolio@example.net\"><display-name>Benvolio"
                      "</display-name></entry></list><list name=\"##1\"><display-name>Friends</display-name>"
                      "<entry uri=\"xmpp:romeo@example.net\"><display-name>Romeo</display-name></entry></list>"
                      "</resource-lists>");
  a.receive("<iq id='a78b4q6ha463' to='chris@example.com/Vantrel' type='set'>\n"
            "  <query xmlns='jabber:iq:roster'>\n"
            "    <item jid='nurse@example.com'/>\n"
            "  </query>\n"
            "</iq>");
  EXPECT_EQ(text(*a.lastSent("iq")), "<iq from=\"chris@example.com/Vantrel\" id=\"a78b4q6ha463\" type=\"result\"/>");
  a.advance(1500);
  EXPECT_NE(lists(a).find("<entry uri=\"xmpp:nurse@example.com\"><display-name>nurse</display-name></entry>"),
            std::string::npos)
      << lists(a);
  a.receive("<presence from='romeo@example.net' id='xk3h1v69' to='chris@example.com' type='subscribe'/>");
  a.presence.watchers = {{kivo::string("xmpp:romeo@example.net"), kivo::string(), Xmpp::PresenceStore::Watcher::Allowed}};
  a.presence.raiseWatcherChanged("acc", kivo::string("xmpp:romeo@example.net"));
  EXPECT_EQ(text(*a.lastSent("presence")), "<presence id=\"xk3h1v69\" to=\"romeo@example.net\" type=\"subscribed\"/>");
}

}  // namespace
