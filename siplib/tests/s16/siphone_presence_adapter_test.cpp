// An XMPP account whose presence store is the application's SIP presence
// object, reached through the adapter: the roster becomes the object's
// lists, its watcher decisions answer subscription requests, and our own
// status becomes the presence stanza we send.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Presence.h"
#include "SiphonePresenceAdapter.h"
#include "XmppContacts.h"
#include "XmppShared.h"
#include "http_support.h"
#include "kivo_mime_type.h"
#include "kivo_xml_tree.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace {

using kivo::string_ref;
using kivo::xml::tree;
using Path = Xmpp::PresenceStore::Path;

constexpr const char* Jid = "chris@example.com/Vantrel";
constexpr const char* Default = Xmpp::Contacts::DefaultListId;

Path path(std::initializer_list<const char*> parts) {
  Path p;
  for (const char* s : parts) p.push_back(kivo::string(s));
  return p;
}

kivo::mime::content_type mediaType(const char* text) {
  kivo::mime::content_type t;
  EXPECT_TRUE(t.parse(text));
  return t;
}

std::string attr(const tree& t, const char* name) { return std::string(t.attributes[name].value.view()); }

// One registered account (no socket: the server's stanzas are fed to its
// stream and what it sends is recorded) with the real presence object
// behind the adapter.
struct Fixture {
  Fixture() : presence(kivo::string("chris")), adapter(presence) {
    Xmpp::Settings s;
    s.accountId = "acc";
    s.userName = "chris";
    s.domain = "example.com";
    s.password = "secret";
    shared = std::make_unique<Xmpp::Shared>(t.comm, s, "test");
    shared->setSentStanzaTapForTest(kivo::callback<void(const tree&)>([this](const tree& st) {
      out.push_back(std::make_unique<tree>(st));
    }));
    observer.listEntryCreated = [this](const Path& p) { created.push_back(Xmpp::PresenceStore::pathText(p)); };
    observer.listEntryDeleted = [this](const Path& p) { deleted.push_back(Xmpp::PresenceStore::pathText(p)); };
  }
  ~Fixture() { shared.reset(); }

  void pump() {
    while (platform::pump_pending() > 0) {
    }
  }
  void advance(int64_t ms) {
    for (int64_t done = 0; done < ms;) {
      const int64_t step = std::min<int64_t>(ms - done, 100);
      vt.time().advance_ms(step);
      done += step;
      for (int i = 0; i < 3; ++i) {
        platform::pump_run_for(1);
        pump();
      }
    }
  }
  void receive(const std::string& xml) {
    std::string bytes;
    if (!headerFed) {
      bytes = "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' id='s' "
              "from='example.com' version='1.0'>";
      headerFed = true;
    }
    bytes += xml;
    shared->stream().feed(string_ref(bytes.data(), int32_t(bytes.size())));
    pump();
  }
  const tree* lastSent(const char* name) const {
    for (size_t i = out.size(); i-- > 0;)
      if (out[i]->name == string_ref(name)) return out[i].get();
    return nullptr;
  }
  void login(const std::string& rosterItems) {
    shared->setPresence(&adapter);
    shared->contacts().setPresence(&adapter);
    shared->enterRegisteredForTest(Jid);
    pump();
    const tree* get = lastSent("iq");
    ASSERT_NE(get, nullptr);
    receive("<iq type='result' id='" + attr(*get, "id") + "'><query xmlns='jabber:iq:roster'>" + rosterItems +
            "</query></iq>");
  }
  bool listed(std::initializer_list<const char*> parts, Presence::ListEntry* out = nullptr) {
    Presence::ListEntry e;
    const bool found = presence.listEntry(path(parts), e);
    if (out) *out = e;
    return found;
  }

  platform::scoped_virtual_time vt;
  http_test::comm_fixture t;
  Presence presence;
  Siphone::XmppPresenceAdapter adapter;
  Xmpp::PresenceStore::Observer observer;
  std::unique_ptr<Xmpp::Shared> shared;
  std::vector<std::unique_ptr<tree>> out;
  std::vector<kivo::string> created, deleted;
  bool headerFed = false;
};

TEST(SiphonePresenceAdapter, RosterBecomesTheListsOfThePresenceObject) {
  Fixture f;
  f.observer.link(&f.adapter);
  f.login("<item jid='romeo@example.net' name='Romeo'><group>Friends</group></item>");
  Presence::ListEntry e;
  ASSERT_TRUE(f.listed({"acc", "##1", "xmpp:romeo@example.net"}, &e));
  EXPECT_EQ(e.displayName, kivo::string("Romeo"));
  EXPECT_EQ(e.kind, Presence::ListEntry::Entry);
  // The XMPP side reads the same entry back through the adapter.
  Xmpp::PresenceStore::ListEntry x;
  ASSERT_TRUE(f.adapter.listEntry(path({"acc", "##1"}), x));
  EXPECT_EQ(x.kind, Xmpp::PresenceStore::ListEntry::List);
  EXPECT_EQ(x.displayName, kivo::string("Friends"));
  EXPECT_FALSE(f.adapter.listEntry(path({"acc", "##1", "xmpp:nobody@example.net"}), x));

  // A push lands in the presence object once the batch runs, and its
  // creation reaches the adapter's observers.
  f.created.clear();
  f.receive("<iq type='set' id='p1'><query xmlns='jabber:iq:roster'><item jid='nurse@example.com' name='Nurse'/>"
            "</query></iq>");
  EXPECT_EQ(attr(*f.lastSent("iq"), "type"), "result");
  EXPECT_FALSE(f.listed({"acc", Default, "xmpp:nurse@example.com"}));
  f.advance(1500);
  ASSERT_TRUE(f.listed({"acc", Default, "xmpp:nurse@example.com"}, &e));
  EXPECT_EQ(e.displayName, kivo::string("Nurse"));
  const kivo::string nursePath = Xmpp::PresenceStore::pathText(path({"acc", Default, "xmpp:nurse@example.com"}));
  EXPECT_NE(std::find(f.created.begin(), f.created.end(), nursePath), f.created.end());

  // A contact's presence replaces its entity's document in the object.
  auto openTuples = [&f] {
    int n = 0;
    if (const kivo::pidf::presence* d = f.presence.entityPresence("xmpp:romeo@example.net"))
      for (const auto& t : d->tuples) n += t->status.basic == string_ref("open");
    return n;
  };
  EXPECT_EQ(openTuples(), 0);
  f.receive("<presence from='romeo@example.net/pc'><show>dnd</show></presence>");
  f.advance(1500);
  EXPECT_EQ(openTuples(), 1);

  // A removal push deletes the entry in the presence object.
  f.receive("<iq type='set' id='p2'><query xmlns='jabber:iq:roster'><item jid='romeo@example.net' "
            "subscription='remove'/></query></iq>");
  f.advance(1500);
  EXPECT_FALSE(f.listed({"acc", "##1", "xmpp:romeo@example.net"}));
  const kivo::string romeoPath = Xmpp::PresenceStore::pathText(path({"acc", "##1", "xmpp:romeo@example.net"}));
  const bool romeoGone = std::find(f.deleted.begin(), f.deleted.end(), romeoPath) != f.deleted.end() ||
                         std::find(f.deleted.begin(), f.deleted.end(),
                                   Xmpp::PresenceStore::pathText(path({"acc", "##1"}))) != f.deleted.end();
  EXPECT_TRUE(romeoGone);
}

const char* rules(const char* action, const char* who) {
  static std::string s;
  s = std::string("<cp:ruleset xmlns:cp='urn:ietf:params:xml:ns:common-policy' "
                  "xmlns:pr='urn:ietf:params:xml:ns:pres-rules'><cp:rule id='r1'><cp:conditions><cp:identity>"
                  "<cp:one id='") + who + "'/></cp:identity></cp:conditions><cp:actions><pr:sub-handling>" + action +
      "</pr:sub-handling></cp:actions></cp:rule></cp:ruleset>";
  return s.c_str();
}

TEST(SiphonePresenceAdapter, WatcherDecisionInThePresenceObjectAnswersTheRequest) {
  struct Case {
    const char* action;
    const char* answer;
  } cases[] = {{"allow", "subscribed"}, {"block", "unsubscribed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Fixture f;
    f.login("");
    f.receive("<presence from='romeo@example.net' id='xk3h1v69' type='subscribe'/>");
    f.advance(1500);
    // The request is a pending watcher of the presence object, found
    // through the adapter whatever the letter case.
    Xmpp::PresenceStore::Watcher w;
    ASSERT_TRUE(f.adapter.findWatcher("acc", "XMPP:Romeo@Example.NET", w));
    EXPECT_EQ(w.status, Xmpp::PresenceStore::Watcher::Pending);
    EXPECT_FALSE(f.adapter.findWatcher("acc", "xmpp:juliet@example.net", w));
    EXPECT_FALSE(f.adapter.findWatcher("other", "xmpp:romeo@example.net", w));
    const tree* before = f.lastSent("presence");
    EXPECT_TRUE(!before || attr(*before, "type").empty()) << (before ? attr(*before, "type") : "");

    f.presence.processBody("acc", mediaType("application/auth-policy+xml"), rules(c.action, "xmpp:romeo@example.net"));
    f.pump();
    const tree* answer = f.lastSent("presence");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(attr(*answer, "type"), c.answer);
    EXPECT_EQ(attr(*answer, "to"), "romeo@example.net");
    EXPECT_EQ(attr(*answer, "id"), "xk3h1v69");
  }
}

TEST(SiphonePresenceAdapter, OwnStatusReachesThePresenceStanza) {
  Fixture f;
  f.login("");
  f.presence.setTupleStatus("acc", 0, "xmpp:chris@example.com");
  f.advance(100);
  EXPECT_EQ(f.adapter.basicStatus("acc"), 0);
  EXPECT_EQ(f.adapter.basicStatus("other"), 1);
  const size_t sentBefore = f.out.size();

  // Busy with a note: the stanza shows "dnd" with our note.
  kivo::pidf::person& me = f.presence.ownPerson();
  auto values = kivo::auto_ptr<kivo::pidf::rpid_values>(new kivo::pidf::rpid_values);
  values->add_activity(kivo::pidf::activity::busy);
  me.activities.push_back(std::move(values));
  auto note = kivo::auto_ptr<kivo::pidf::localized_text>(new kivo::pidf::localized_text);
  note->text = "In the lab";
  me.notes.push_back(std::move(note));
  kivo::array<int32_t> codes;
  f.adapter.currentActivities(codes);
  ASSERT_EQ(codes.size(), 1);
  EXPECT_EQ(codes[0], int32_t(kivo::pidf::activity::busy));
  EXPECT_EQ(f.adapter.note(), kivo::string("In the lab"));

  f.presence.ownPresenceChanged();
  f.advance(100);
  ASSERT_GT(f.out.size(), sentBefore);
  const tree* stanza = f.lastSent("presence");
  ASSERT_NE(stanza, nullptr);
  EXPECT_TRUE(attr(*stanza, "type").empty());
  const tree* show = stanza->find("show");
  ASSERT_NE(show, nullptr);
  EXPECT_EQ(std::string(show->data.view()), "dnd");
  const tree* status = stanza->find("status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(std::string(status->data.view()), "In the lab");
}

}  // namespace
