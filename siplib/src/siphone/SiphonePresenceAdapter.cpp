#include "SiphonePresenceAdapter.h"

#include "kivo_mime_type.h"

using kivo::string;
using kivo::string_ref;

namespace Siphone {

XmppPresenceAdapter::XmppPresenceAdapter(Presence& presence) : presence_(presence) {
  link_.myPresenceChanged = [this] { raiseMyPresenceChanged(); };
  link_.watchersChanged = [this](const string& key) { watchersChanged(key); };
  link_.watcherChanged = [this](const string& key, const string& uri) { raiseWatcherChanged(key, uri); };
  link_.listEntryCreated = [this](const Presence::ListEntry::Path& p) { raiseListEntryCreated(p); };
  link_.listEntryChanged = [this](const Presence::ListEntry::Path& p) { raiseListEntryChanged(p); };
  link_.listEntryDeleted = [this](const Presence::ListEntry::Path& p) { raiseListEntryDeleted(p); };
  link_.link(&presence_);
}

XmppPresenceAdapter::~XmppPresenceAdapter() { link_.link(nullptr); }

void XmppPresenceAdapter::processDocument(string_ref key, string_ref mediaType, kivo::auto_ptr<kivo::xml::tree> document) {
  kivo::mime::content_type type;
  if (!type.parse(mediaType)) return;
  presence_.processDocument(key, type, std::move(document));
}

void XmppPresenceAdapter::storeEntityPresence(string_ref, kivo::auto_ptr<kivo::pidf::presence> document) {
  if (document) presence_.storeEntityPresence(std::move(document));
}

int32_t XmppPresenceAdapter::basicStatus(string_ref tupleId) const { return presence_.basicStatus(tupleId); }

void XmppPresenceAdapter::setTupleStatus(string_ref tupleId, int32_t status, string_ref contact) {
  presence_.setTupleStatus(tupleId, status, contact);
}

bool XmppPresenceAdapter::listEntry(const Path& path, ListEntry& out) const {
  Presence::ListEntry found;
  if (!presence_.listEntry(path, found)) return false;
  out.id = found.id;
  out.displayName = found.displayName;
  out.kind = found.kind == Presence::ListEntry::List ? ListEntry::List : ListEntry::Entry;
  return true;
}

bool XmppPresenceAdapter::findWatcher(string_ref key, string_ref uri, Watcher& out) const {
  const Presence::Watchers& all = presence_.watchers(key);
  const int32_t at = Presence::findWatcher(all, uri);
  if (at < 0 || at >= all.size()) return false;
  out.uri = all[at].id;
  out.displayName = all[at].displayName;
  // Both sides number the states alike (pending, allowed, blocked, other).
  out.status = all[at].state;
  return true;
}

void XmppPresenceAdapter::currentActivities(kivo::array<int32_t>& out) const {
  kivo::array<string> names;
  presence_.currentActivities(names);
  for (const string& name : names)
    for (int32_t code = 0; code < kivo::pidf::activity_count; ++code)
      if (kivo::pidf::activity_name(kivo::pidf::activity(code)) == string_ref(name)) {
        out.push_back(code);
        break;
      }
}

string XmppPresenceAdapter::note() const { return presence_.note(); }

void XmppPresenceAdapter::watchersChanged(const string& key) {
  auto& seen = seen_[key];
  kivo::array<string> changed;
  for (const Presence::Watcher& w : presence_.watchers(key)) {
    auto it = seen.find(w.id);
    if (it != seen.end() && it->second == w.state) continue;
    seen[w.id] = w.state;
    changed.push_back(w.id);
  }
  for (const string& uri : changed) raiseWatcherChanged(key, uri);
}

}  // namespace Siphone
