#pragma once
// Xmpp::Contacts: the roster and presence service of one XMPP account.
//
// Roster side: requests the roster when our own presence turns open,
// applies roster pushes from our own account in batches (one translation
// 1500 ms after the last push), shows the roster as a resource-lists
// document in the shared presence store and turns the engine's edits of
// those lists back into roster sets and subscription requests.
//
// Presence side: contacts' presence stanzas become PIDF documents (one tuple
// and one person per resource), subscription requests become a
// watcher-information document whose watchers the engine allows or
// refuses, and our own presence goes out with show, status and the legacy
// capabilities element.
//
// Caches fed from the network are bounded: MaxPresencesPerContact stanzas
// per contact (an unavailable one leaves first, then the oldest) and
// MaxPendingSubscriptions pending requests (further ones are dropped).
//
// Everything runs on the thread of the account's loop.
#include <cstdint>

#include "XmppPresenceStore.h"
#include "XmppShared.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_message.h"
#include "kivo_str.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::pidf {
struct presence;
}

namespace Xmpp {

// Orders texts byte by byte after ASCII lower-casing.
struct IgnoringCase {
  template <class A, class B>
  int operator()(const A& a, const B& b) const noexcept {
    return kivo::str::compare_ignoring_case(kivo::string_ref(a), kivo::string_ref(b));
  }
};

class Contacts final : public Service {
 public:
  using Path = PresenceStore::Path;
  using Stanzas = kivo::array<kivo::auto_ptr<kivo::xml::tree>>;
  template <class V>
  using TextMap = kivo::array_map<kivo::string, V, IgnoringCase>;

  static constexpr const char* DefaultListId = "AFB03723-6EF7-4B44-913B-1CEA668F99A3";
  static constexpr const char* RosterNamespace = "jabber:iq:roster";
  static constexpr const char* CapsNamespace = "http://jabber.org/protocol/caps";
  // The legacy client-capabilities node that call-capable peers expect.
  static constexpr const char* CapsNode = "http://www.google.com/xmpp/client/caps";
  static constexpr uint32_t PushBatchMs = 1500;
  static constexpr int32_t MaxPresencesPerContact = 64;
  static constexpr int32_t MaxPendingSubscriptions = 1024;
  enum ServiceStatus : int32_t { Open = 0, Closed = 1 };

  struct Roster {
    enum State : int32_t { None = 0, Requested = 1, Loaded = 2, Failed = 3 };
    struct Push {
      explicit Push(kivo::shared_ptr<kivo::message::dispatcher> loop) : timer(std::move(loop)) {}
      kivo::xml::tree pending;
      kivo::callback<void()> completion;
      kivo::message::source timer;
      bool batch = false;
      void onTimer();
    };
    explicit Roster(kivo::shared_ptr<kivo::message::dispatcher> loop) : push(std::move(loop)) {}
    State state = None;
    kivo::xml::tree element;  // "roster:query"
    TextMap<kivo::string> listIds;  // list id -> group name
    Push push;
  };

  class IqGetRoster final : public Iq {
   public:
    explicit IqGetRoster(Contacts& owner) : Iq(Get), owner_(owner) {}
    void doPrepare(kivo::xml::tree& iq, Shared& shared) override;
    void doFinish(const kivo::xml::tree& response, Shared& shared) override;

   private:
    Contacts& owner_;
  };

  class IqRosterSet final : public Iq {
   public:
    explicit IqRosterSet(kivo::auto_ptr<kivo::xml::tree> item) : Iq(Set), item_(std::move(item)) {}
    void doPrepare(kivo::xml::tree& iq, Shared& shared) override;
    void doFinish(const kivo::xml::tree&, Shared&) override {}

   private:
    kivo::auto_ptr<kivo::xml::tree> item_;
  };

  explicit Contacts(Shared& shared);
  ~Contacts() override;

  // Service: roster pushes; reset forgets the per-connection state.
  bool doHandleIq(const kivo::xml::tree& iq) override;
  void doReset() override;

  void rosterChanged();
  kivo::auto_ptr<kivo::xml::tree> makeResourceLists() const;
  void presenceListEntryCreatedOrChanged(const Path& path);
  void presenceListEntryDeleted(const Path& path);

  void processPresence(kivo::auto_ptr<kivo::xml::tree> stanza);
  void presenceMyPresenceChanged();
  void presenceWatcherChanged(const kivo::string& accountId, const kivo::string& uri);
  void sendPresence();
  void setPresence(PresenceStore* presence);
  kivo::auto_ptr<kivo::pidf::presence> makePresenceDocument(kivo::string_ref key, const Stanzas& stanzas) const;
  kivo::auto_ptr<kivo::xml::tree> makePendingWatcherInfo(int32_t version) const;
  bool findCapableResource(Jid& result, const Jid& contact, kivo::string_ref token) const;

  // Read by the owner and by tests.
  Roster::State rosterState() const noexcept { return roster_.state; }
  const kivo::xml::tree& rosterElement() const noexcept { return roster_.element; }
  const TextMap<kivo::string>& listIds() const noexcept { return roster_.listIds; }
  bool pushBatchRunning() const noexcept { return roster_.push.batch; }
  int32_t watcherInfoVersion() const noexcept { return version_; }
  int32_t pendingSubscriptionCount() const noexcept { return pending_.size(); }
  const Stanzas* contactPresences(kivo::string_ref bareJid) const { return presences_.find(bareJid); }
  int32_t serviceStatus() const noexcept { return serviceStatus_; }
  PresenceStore* presence() const noexcept { return link_.linked(); }

 private:
  void applyRosterPush(const kivo::xml::tree& iq);
  void commitRosterPushes();
  void assignListIds();
  void sendRosterSet(const kivo::xml::tree& item);
  void editGroup(const kivo::string& name, const kivo::string* newName);
  void sendSubscription(kivo::string_ref to, kivo::string_ref type, kivo::string_ref id);
  kivo::string displayNameOf(const Jid& jid) const;
  void log(kivo::string_ref method, kivo::string_ref text) const;
  void logWithPath(kivo::string_ref method, kivo::string_ref text, const Path& path, kivo::string_ref reason) const;
  void logWatcher(kivo::string_ref text, kivo::string_ref entity, kivo::string_ref reason) const;
  void handDocumentsTo(PresenceStore& p);

  Shared& shared_;
  TextMap<Stanzas> presences_;
  TextMap<kivo::auto_ptr<kivo::xml::tree>> pending_;
  int32_t version_ = 0;
  Roster roster_;
  PresenceStore::Observer link_;
  int32_t serviceStatus_ = Closed;
};

// The roster's lookups: the index of the last "roster:item" whose "jid"
// equals the text (ignoring case), else the child count; the same over an
// item's "roster:group" children by their text.
int32_t findRosterItem(const kivo::xml::tree& roster, kivo::string_ref jid);
int32_t findRosterGroup(const kivo::xml::tree& item, kivo::string_ref group);

}  // namespace Xmpp
