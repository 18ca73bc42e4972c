#pragma once
// Xmpp::PresenceStore: what the XMPP client uses of the application's shared
// presence object (own tuples and person, other entities' documents, the
// contact lists, watchers). The client's services link observers into it:
// an observer's callbacks are called for every change while it is linked,
// the most recently linked observer first.
//
// The presence object itself lives outside the XMPP client; it implements
// this interface (or an adapter does).
#include <cstdint>

#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::pidf {
struct presence;
}

namespace Xmpp {

class PresenceStore {
 public:
  // From the top: key (account id), the list names, then an entry's URI.
  using Path = kivo::array<kivo::string>;

  struct ListEntry {
    enum Kind : int32_t { Entry = 1, List = 2 };
    kivo::string id;           // an entry's "uri", a list's "name"
    kivo::string displayName;  // the leading "display-name", else the id
    int32_t kind = 0;
  };

  struct Watcher {
    enum Status : int32_t { Pending = 0, Allowed = 1, Refused = 2, Other = 3 };
    kivo::string uri;
    kivo::string displayName;
    int32_t status = Pending;
  };

  class Observer {
   public:
    Observer() = default;
    ~Observer() { link(nullptr); }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    // Leaves the current store's list and joins the target's (none: only
    // leaves).
    void link(PresenceStore* target);
    PresenceStore* linked() const noexcept { return store_; }

    kivo::callback<void()> myPresenceChanged;
    // (key, watcher URI)
    kivo::callback<void(const kivo::string&, const kivo::string&)> watcherChanged;
    kivo::callback<void(const Path&)> listEntryCreated;
    kivo::callback<void(const Path&)> listEntryChanged;
    kivo::callback<void(const Path&)> listEntryDeleted;

   private:
    PresenceStore* store_ = nullptr;
  };

  PresenceStore() = default;
  PresenceStore(const PresenceStore&) = delete;
  PresenceStore& operator=(const PresenceStore&) = delete;
  // Unlinks the observers that are still linked.
  virtual ~PresenceStore();

  // A document of the key by its media type ("application/pidf+xml",
  // "application/watcherinfo+xml", "application/resource-lists+xml", ...).
  // A resource-lists type without a document removes the key's lists.
  virtual void processDocument(kivo::string_ref key, kivo::string_ref mediaType, kivo::auto_ptr<kivo::xml::tree> document) = 0;
  // Stores the document under its entity, replacing an earlier one.
  virtual void storeEntityPresence(kivo::string_ref key, kivo::auto_ptr<kivo::pidf::presence> document) = 0;
  // 0 when our own tuple of that id is "open", else 1.
  virtual int32_t basicStatus(kivo::string_ref tupleId) const = 0;
  // Our own tuple (created when missing): status 0 "open", 1 "closed";
  // contact text and a time stamp of now; the observers hear of it later.
  virtual void setTupleStatus(kivo::string_ref tupleId, int32_t status, kivo::string_ref contact) = 0;
  // The list or entry the path reaches; false when none.
  virtual bool listEntry(const Path& path, ListEntry& out) const = 0;
  // The key's watcher whose URI equals (ignoring case); false when none.
  virtual bool findWatcher(kivo::string_ref key, kivo::string_ref uri, Watcher& out) const = 0;
  // Our own person's activities in effect now (kivo::pidf::activity codes,
  // ascending).
  virtual void currentActivities(kivo::array<int32_t>& out) const = 0;
  // Our own person's note for the default language.
  virtual kivo::string note() const = 0;

  // For implementations: call each linked observer, newest first.
  void raiseMyPresenceChanged();
  void raiseWatcherChanged(const kivo::string& key, const kivo::string& uri);
  void raiseListEntryCreated(const Path& path);
  void raiseListEntryChanged(const Path& path);
  void raiseListEntryDeleted(const Path& path);
  int32_t observerCount() const noexcept { return observers_.size(); }

  // "/" followed by the path's elements joined with "/".
  static kivo::string pathText(const Path& path);

 private:
  friend class Observer;
  template <class F>
  void raise(F&& call);
  kivo::array<Observer*> observers_;  // oldest first
};

}  // namespace Xmpp
