// fuzz-label: s15
// link: siplib
// Arbitrary iq, presence and message stanzas into a logged-in account's
// roster and presence service, messaging and service discovery (the
// presence store links, the roster is loaded, a message waits for its
// receipt); nothing crashes, the caches stay within their bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "XmppContacts.h"
#include "XmppMessaging.h"
#include "XmppShared.h"
#include "kivo_msg_loop.h"
#include "kivo_pidf.h"
#include "platform/message_window.h"

namespace {

// A store that keeps only what the service reads back.
class Store final : public Xmpp::PresenceStore {
 public:
  void processDocument(kivo::string_ref, kivo::string_ref, kivo::auto_ptr<kivo::xml::tree> d) override {
    if (d) lists = *d;
  }
  void storeEntityPresence(kivo::string_ref, kivo::auto_ptr<kivo::pidf::presence> d) override {
    kivo::xml::tree out;
    d->write(out, d->entity, kivo::pidf::write_policy());
  }
  int32_t basicStatus(kivo::string_ref) const override { return open ? 0 : 1; }
  void setTupleStatus(kivo::string_ref, int32_t status, kivo::string_ref) override {
    open = status == 0;
    raiseMyPresenceChanged();
  }
  bool listEntry(const Path& path, ListEntry& out) const override {
    out.kind = path.size() == 2 ? ListEntry::List : ListEntry::Entry;
    out.id = path[path.size() - 1];
    out.displayName = out.id;
    return true;
  }
  bool findWatcher(kivo::string_ref, kivo::string_ref uri, Watcher& out) const override {
    out.uri = kivo::string(uri);
    out.status = Watcher::Allowed;
    return true;
  }
  void currentActivities(kivo::array<int32_t>& out) const override { out.push_back(int32_t(kivo::pidf::activity::busy)); }
  kivo::string note() const override { return kivo::string(); }
  kivo::xml::tree lists;
  bool open = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1 << 15)) return 0;
  static kivo::message_loop loop;
  static kivo::network::communicator2 comm;
  Xmpp::Settings settings;
  settings.accountId = "acc";
  settings.userName = "user";
  settings.domain = "example.com";
  Store store;
  Xmpp::Shared shared(comm, settings, "fuzz");
  std::string rosterId;
  shared.setSentStanzaTapForTest(kivo::callback<void(const kivo::xml::tree&)>([&](const kivo::xml::tree& s) {
    if (s.find("roster:query")) rosterId = std::string(s.attributes["id"].value.view());
  }));
  shared.setPresence(&store);
  shared.contacts().setPresence(&store);
  shared.enterRegisteredForTest("user@example.com/Vantrel");
  kivo::auto_ptr<Xmpp::TextMessage> m(new Xmpp::TextMessage);
  m->peer.parse("bob@example.com");
  m->body = "hi";
  Xmpp::OutgoingTextMessage sent(shared, std::move(m));
  const std::string prefix =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"
      "<iq type='result' id='" + rosterId + "'><query xmlns='jabber:iq:roster'><item jid='a@example.com'>"
      "<group>g</group></item></query></iq>";
  shared.stream().feed(kivo::string_ref(prefix.data(), int32_t(prefix.size())));
  shared.stream().feed(kivo::string_ref(reinterpret_cast<const char*>(data), int32_t(size)));
  for (int i = 0; i < 4096 && platform::pump_pending() > 0; ++i) {
  }
  // The engine's edits of whatever the roster became.
  Xmpp::PresenceStore::Path path;
  path.push_back(kivo::string("acc"));
  path.push_back(kivo::string("##1"));
  store.raiseListEntryChanged(path);
  path.push_back(kivo::string("xmpp:a@example.com"));
  store.raiseListEntryCreated(path);
  store.raiseListEntryDeleted(path);
  store.raiseWatcherChanged(kivo::string("acc"), kivo::string("xmpp:a@example.com"));
  if (shared.contacts().pendingSubscriptionCount() > Xmpp::Contacts::MaxPendingSubscriptions) abort();
  if (shared.messaging().queuedCount() > Xmpp::Messaging::MaxQueued) abort();
  while (shared.messaging().nextIncomingTextMessage()) {
  }
  shared.reset(false);
  return 0;
}
