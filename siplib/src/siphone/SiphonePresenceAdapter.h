#pragma once
// Lets an XMPP account keep its roster, contacts' presence and watchers in
// the application's one presence store (the SIP side's `Presence`): every
// store call is forwarded to that object and its change notifications are
// relayed to the XMPP observers linked to the adapter.
//
// The presence object must outlive the adapter.
#include <cstdint>
#include <map>

#include "Presence.h"
#include "XmppPresenceStore.h"

namespace Siphone {

class XmppPresenceAdapter final : public ::Xmpp::PresenceStore {
 public:
  explicit XmppPresenceAdapter(Presence& presence);
  ~XmppPresenceAdapter() override;

  Presence& presence() const noexcept { return presence_; }

  void processDocument(kivo::string_ref key, kivo::string_ref mediaType, kivo::auto_ptr<kivo::xml::tree> document) override;
  // The presence object stores contacts' documents by entity alone.
  void storeEntityPresence(kivo::string_ref key, kivo::auto_ptr<kivo::pidf::presence> document) override;
  int32_t basicStatus(kivo::string_ref tupleId) const override;
  void setTupleStatus(kivo::string_ref tupleId, int32_t status, kivo::string_ref contact) override;
  bool listEntry(const Path& path, ListEntry& out) const override;
  bool findWatcher(kivo::string_ref key, kivo::string_ref uri, Watcher& out) const override;
  // Activities outside the known set have no code and are left out.
  void currentActivities(kivo::array<int32_t>& out) const override;
  kivo::string note() const override;

 private:
  // The presence object tells only that a key's watchers changed; the XMPP
  // side wants each watcher whose decision changed, so the states last seen
  // are kept per key.
  void watchersChanged(const kivo::string& key);

  Presence& presence_;
  Presence::Observer link_;
  std::map<kivo::string, std::map<kivo::string, int32_t, Presence::NoCaseLess>, Presence::NoCaseLess> seen_;
};

}  // namespace Siphone
