#include "XmppPresenceStore.h"

namespace Xmpp {

void PresenceStore::Observer::link(PresenceStore* target) {
  if (store_) {
    auto& list = store_->observers_;
    for (int32_t i = list.size() - 1; i >= 0; --i)
      if (list[i] == this) list.erase(i);
  }
  store_ = target;
  if (store_) store_->observers_.push_back(this);
}

PresenceStore::~PresenceStore() {
  while (!observers_.empty()) observers_.back()->link(nullptr);
}

template <class F>
void PresenceStore::raise(F&& call) {
  // A callback may unlink observers (its own or others): work on a copy and
  // skip those that left meanwhile.
  const kivo::array<Observer*> snapshot(observers_);
  for (int32_t i = snapshot.size() - 1; i >= 0; --i) {
    Observer* o = snapshot[i];
    bool still = false;
    for (Observer* p : observers_)
      if (p == o) still = true;
    if (still) call(*o);
  }
}

void PresenceStore::raiseMyPresenceChanged() {
  raise([](Observer& o) {
    if (o.myPresenceChanged) o.myPresenceChanged();
  });
}

void PresenceStore::raiseWatcherChanged(const kivo::string& key, const kivo::string& uri) {
  raise([&](Observer& o) {
    if (o.watcherChanged) o.watcherChanged(key, uri);
  });
}

void PresenceStore::raiseListEntryCreated(const Path& path) {
  raise([&](Observer& o) {
    if (o.listEntryCreated) o.listEntryCreated(path);
  });
}

void PresenceStore::raiseListEntryChanged(const Path& path) {
  raise([&](Observer& o) {
    if (o.listEntryChanged) o.listEntryChanged(path);
  });
}

void PresenceStore::raiseListEntryDeleted(const Path& path) {
  raise([&](Observer& o) {
    if (o.listEntryDeleted) o.listEntryDeleted(path);
  });
}

kivo::string PresenceStore::pathText(const Path& path) {
  kivo::string out("/");
  for (int32_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.append('/');
    out.append(path[i]);
  }
  return out;
}

}  // namespace Xmpp
