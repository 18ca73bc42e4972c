#pragma once
// The one in-memory presence store of the application: the own presence
// document (a tuple per account, one own person), the documents received
// for other entities, the contact lists per key (resource-lists documents
// merged into one master tree) and, per key, the watchers, the watcher
// lists of watcher information and the presence-rules document.
//
// Components follow it through Presence::Observer, eleven optional
// callbacks raised synchronously on every linked observer, newest first;
// only the own-presence change is coalesced and runs later from the loop.
#include <cstdint>
#include <map>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_message.h"
#include "kivo_mime_type.h"
#include "kivo_pidf.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

class Presence {
 public:
  using Tree = kivo::xml::tree;
  using OwnedTree = kivo::auto_ptr<kivo::xml::tree>;
  using Handling = kivo::pidf::write_policy;

  // ASCII case-insensitive three-way comparison.
  static int compareNoCase(kivo::string_ref a, kivo::string_ref b) noexcept;
  struct NoCaseLess {
    bool operator()(const kivo::string& a, const kivo::string& b) const noexcept;
  };

  struct ListEntry {
    enum Kind : int32_t { Entry = 1, List = 2 };
    // From the top: the key, each enclosing list's name, the entry's URI.
    using Path = kivo::array<kivo::string>;
    kivo::string id;
    kivo::string displayName;
    int32_t kind = Entry;
    // "/" followed by the elements joined with "/".
    static kivo::string text(const Path& path);
  };

  struct Watcher {
    enum State : int32_t { Pending = 0, Allowed = 1, Blocked = 2, Other = 3 };
    kivo::string id;
    kivo::string displayName;
    int32_t state = Pending;
  };
  // Sorted by id, ASCII case ignored.
  using Watchers = kivo::array<Watcher>;

  struct WatcherList {
    struct Item {
      kivo::string id;
      OwnedTree element;  // the whole "wi:watcher"
    };
    uint32_t version = 0;
    kivo::array<Item> watchers;  // sorted by id, byte order
  };

  struct KeyRecord {
    Watchers watchers;
    std::map<kivo::string, WatcherList, NoCaseLess> watcherLists;
    OwnedTree rules;
  };

  struct EntityRecord {
    kivo::pidf::presence document;
    kivo::array<ListEntry::Path> paths;
  };

  // What a NOTIFY of one of our subscriptions may change: a contact
  // subscription speaks for the watched URI (or, for a resource list, the
  // resources its RLMI document names), the watcher-information
  // subscription only for the key's watcher information.
  struct NotifyScope {
    enum Kind : int32_t { ContactPresence = 0, WatcherInfo = 1 };
    int32_t kind = ContactPresence;
    kivo::string watchedUri;
  };

  class Observer {
   public:
    Observer() = default;
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;
    // Detaches without raising anything.
    ~Observer();

    // Detaches from the current presence, links at the head of the given
    // one (when given), then raises `attached`.
    void link(Presence* presence);
    Presence* presence() const noexcept { return presence_; }

    kivo::callback<void()> attached;
    kivo::callback<void()> myPresenceChanged;
    kivo::callback<void(const kivo::string& key, const kivo::string& uri)> subscribe;
    kivo::callback<void(const kivo::string& key, const kivo::string& uri)> unsubscribe;
    kivo::callback<void(const kivo::string& entity)> entityPresenceChanged;
    kivo::callback<void(const kivo::string& key)> watchersChanged;
    kivo::callback<void(const kivo::string& key, const kivo::string& entity)> watcherChanged;
    kivo::callback<void(const ListEntry::Path& path)> listEntryCreated;
    kivo::callback<void(const ListEntry::Path& path)> listEntryChanging;
    kivo::callback<void(const ListEntry::Path& path)> listEntryChanged;
    kivo::callback<void(const ListEntry::Path& path)> listEntryDeleted;

   private:
    friend class Presence;
    void detach();
    Presence* presence_ = nullptr;
    Observer* newer_ = nullptr;
    Observer* older_ = nullptr;
  };

  // `route` carries the coalesced own-presence change (the process's loop
  // when none is given).
  explicit Presence(kivo::string name, kivo::shared_ptr<kivo::message::dispatcher> route = {});
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;
  ~Presence();

  const kivo::string& name() const noexcept { return name_; }

  // ---- own presence
  // status 0 open, 1 closed, anything else leaves the basic status.
  void setTupleStatus(kivo::string_ref tupleId, int32_t status, kivo::string_ref contact);
  // 0 when the tuple exists and its basic status is exactly "open", else 1.
  int32_t basicStatus(kivo::string_ref tupleId) const;
  void currentActivities(kivo::array<kivo::string>& out) const;
  kivo::string note() const;
  const kivo::pidf::presence& ownDocument() const noexcept { return own_; }
  kivo::pidf::presence& ownDocument() noexcept { return own_; }
  kivo::pidf::person& ownPerson() noexcept;
  // Tells the observers that the own document changed (coalesced).
  void ownPresenceChanged();
  bool ownDocumentPoliteBlock = false;

  // ---- documents
  // Only the body forms a NOTIFY of the scope may carry reach the store;
  // rules and lists come from local storage through processBody or
  // processDocument.
  void processNotifyBody(kivo::string_ref key, const kivo::mime::content_type& type, kivo::string_ref body,
                         const NotifyScope& scope);
  void processBody(kivo::string_ref key, const kivo::mime::content_type& type, kivo::string_ref body);
  void processDocument(kivo::string_ref key, const kivo::mime::content_type& type, OwnedTree document);
  void storeEntityPresence(kivo::auto_ptr<kivo::pidf::presence> document);
  // The document received for an entity (listed or not), or null.
  const kivo::pidf::presence* entityPresence(kivo::string_ref entity) const;
  const std::map<kivo::string, EntityRecord, NoCaseLess>& entities() const noexcept { return entities_; }

  // ---- rules and watchers
  KeyRecord& keyRecord(kivo::string_ref key);
  const Watchers& watchers(kivo::string_ref key) const;
  static int32_t findWatcher(const Watchers& watchers, kivo::string_ref id);
  Handling watcherHandling(kivo::string_ref key, kivo::string_ref watcherId) const;
  void processRules(kivo::string_ref key, OwnedTree document);
  void processWatcherInfo(kivo::string_ref key, OwnedTree document);
  static Tree& addAllowRule(Tree& ruleset);
  static Tree& addBlockRule(Tree& ruleset);
  static Tree& findOrAddRule(Tree& ruleset, kivo::string_ref id);
  static Tree& findOrAddExternalEntry(Tree& element, kivo::string_ref anchor);
  static void setRulesetNamespaces(Tree& element);
  static void makeRuleset(Tree& element);

  // ---- resource lists
  void processResourceLists(kivo::string_ref key, OwnedTree document);
  struct Found {
    Tree* element = nullptr;
    Tree* parent = nullptr;
    int32_t index = -1;
  };
  Found findByPath(const ListEntry::Path& path);
  bool listEntry(const ListEntry::Path& path, ListEntry& out);
  kivo::string subscriptionUri(const ListEntry::Path& path);
  const Tree& lists() const noexcept { return lists_; }

  static void makeResourceLists(Tree& element);
  static void makeResourceLists(Tree& element, kivo::string_ref name);
  static void makeList(Tree& element, kivo::string_ref name);
  static void makeEntry(Tree& element, kivo::string_ref uri);
  static void makeExternal(Tree& element, kivo::string_ref anchor);
  static void makePackage(Tree& element, kivo::string_ref package);
  static void makeRlsServices(Tree& element);
  static void makeService(Tree& element, kivo::string_ref uri);
  static void setResourceListsNamespaces(Tree& element);
  static kivo::string_ref keyAttribute(const Tree& element);
  static kivo::string_ref keyValue(const Tree& element);
  static void setKeyValue(Tree& element, kivo::string_ref value);
  static kivo::string displayName(const Tree& element);
  static void setDisplayName(Tree& element, kivo::string_ref name);
  static void setListUri(Tree& element, kivo::string_ref uri);
  static int32_t findPackage(const Tree& element, kivo::string_ref name);
  static kivo::string newListName(const Tree& element);

  // Whether two presence URIs name the same entity: the schemes sip, sips
  // and pres count as one, the host part ignores letter case.
  static bool sameEntity(kivo::string_ref a, kivo::string_ref b);

 private:
  template <class F>
  void raise(F&& each);
  void armChangeNotifier();
  void runChangeNotifier();
  void processBodyAt(kivo::string_ref key, const kivo::mime::content_type& type, kivo::string_ref body, int32_t depth);
  void processNotifyAt(kivo::string_ref key, const kivo::mime::content_type& type, kivo::string_ref body,
                       const NotifyScope& scope, const kivo::array<kivo::string>* resources, int32_t depth);
  void storeScoped(OwnedTree document, const NotifyScope& scope, const kivo::array<kivo::string>* resources);
  void merge(ListEntry::Path& path, Tree& existing, const Tree& incoming, bool created);
  void deleteAt(ListEntry::Path& path, Tree& parent, int32_t index);
  void unlinkBeneath(ListEntry::Path& path, const Tree& list);
  // The subscription URI of the element on top of chain_ (the elements of
  // the path being merged or deleted), without searching the tree again.
  kivo::string chainSubscriptionUri(const ListEntry::Path& path);
  void linkEntry(const ListEntry::Path& path);
  void unlinkEntry(const ListEntry::Path& path);

  Observer* observers_ = nullptr;  // the newest
  kivo::string name_;
  kivo::message::holder changeNotifier_;
  kivo::pidf::presence own_;
  std::map<kivo::string, EntityRecord, NoCaseLess> entities_;
  Tree lists_;
  std::map<kivo::string, kivo::auto_ptr<kivo::pidf::presence>, NoCaseLess> unlisted_;
  std::map<kivo::string, KeyRecord, NoCaseLess> keys_;
  KeyRecord defaultKey_;
  kivo::array<const Tree*> chain_;
};
