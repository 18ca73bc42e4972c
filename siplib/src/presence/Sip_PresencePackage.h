#pragma once
// The SIP side of an account's presence. The base package watches the
// contacts the presence store's lists name (one "presence" subscription per
// URI, started at most one per 333 ms) while the account's own tuple is
// open, and feeds what their NOTIFYs carry into the store. The publishing
// package also publishes the own document with PUBLISH and subscribes to the
// own watcher information; the peer-to-peer package serves watchers itself.
#include <cstdint>
#include <deque>
#include <map>
#include <set>

#include "Presence.h"
#include "Sip_Publication.h"
#include "Sip_Shared.h"
#include "Sip_Subscription.h"
#include "kivo_auto_ptr.h"
#include "kivo_message.h"
#include "kivo_string.h"

namespace Sip {

class PresencePackage {
 public:
  static constexpr uint32_t subscriptionPause = 333;

  explicit PresencePackage(Shared& shared);
  PresencePackage(const PresencePackage&) = delete;
  PresencePackage& operator=(const PresencePackage&) = delete;
  virtual ~PresencePackage();

  void setPresence(Presence* presence) { observer_.link(presence); }
  Presence* presence() const noexcept { return observer_.presence(); }
  int32_t myStatus() const noexcept { return myStatus_; }
  // The account's own address as a URI text.
  kivo::string ownUriText() const;
  // Watched URIs (subscriptions made) and URIs waiting for their turn.
  int32_t watchedCount() const noexcept { return int32_t(subscriptions_.size()); }
  int32_t pendingCount() const noexcept { return int32_t(pending_.size()); }
  const Subscription* subscriptionOf(const kivo::string& uri) const;

 protected:
  virtual void onAttached() {}
  virtual void onMyPresenceChanged() {}
  virtual void onWatcherChanged(const kivo::string&) {}

  const kivo::string& accountId() const;
  // A message that only arms itself again: the package takes no action on
  // a subscription's state changes.
  static void armIdle(Subscription& subscription);

  Shared* shared_;
  Presence::Observer observer_;

 private:
  struct Pending {
    kivo::string uri;
    Address address;
  };
  struct SubscriptionInfo {
    PresencePackage* package = nullptr;
    Pending entry;
    kivo::auto_ptr<Subscription> subscription;
  };

  void refreshStatus();
  void closeAll();
  void watch(const kivo::string& uri);
  void unwatch(const kivo::string& uri);
  void startNext();
  void onNotify(const kivo::string& uri, Shared::OwnedTree contentType, kivo::string body);

  int64_t lastSubscriptionStart_;
  std::deque<Pending> pending_;  // the oldest first
  std::set<kivo::string, Presence::NoCaseLess> pendingSet_;
  std::map<kivo::string, kivo::auto_ptr<SubscriptionInfo>, Presence::NoCaseLess> subscriptions_;
  int32_t myStatus_ = 1;
  kivo::message::source messages_;
};

class PublishPresencePackage final : public PresencePackage {
 public:
  explicit PublishPresencePackage(Shared& shared);
  ~PublishPresencePackage() override;

  const Publication& publication() const noexcept { return *publication_; }
  const Subscription* watcherInfoSubscription() const noexcept { return watchersInfo_.get(); }

 private:
  void onMyPresenceChanged() override;

  kivo::auto_ptr<Publication> publication_;
  kivo::auto_ptr<Subscription> watchersInfo_;
  int32_t lastStatus_ = 1;
};

class P2PPresencePackage final : public PresencePackage {
 public:
  // More watchers than this at once are refused with 503.
  static constexpr int32_t maxWatchers = 1024;

  explicit P2PPresencePackage(Shared& shared);
  ~P2PPresencePackage() override;

  int32_t watcherCount() const noexcept { return int32_t(watchers_.size()); }
  // Runs the expiry for n elapsed seconds (the periodic tick calls it).
  void tick(int32_t n);

  struct WatcherSubscription {
    enum State : int32_t { Pending = 0, Active = 1, Terminated = 2, Closed = 3 };
    WatcherSubscription(P2PPresencePackage& owner, kivo::shared_ptr<kivo::message::dispatcher> route)
        : package(&owner), stateChanged(std::move(route)) {}
    WatcherSubscription(const WatcherSubscription&) = delete;
    WatcherSubscription& operator=(const WatcherSubscription&) = delete;

    P2PPresencePackage* package = nullptr;
    int32_t state = Pending;
    Presence::Handling handling;
    kivo::message::holder stateChanged;
    kivo::auto_ptr<Dialog> dialog;
    Address watcher;
    kivo::string eventId;
    uint32_t expires = 0;
    kivo::string lastStateText;
    kivo::auto_ptr<Shared::ClientRequestId> pendingNotify;
    bool notifyAgain = false;

    void handleSubscribe(uint32_t id, const kivo::xml::tree& request);
    void serverRequestHandler();
    void setState(int32_t next);
    void notify();
    void notifyResponseHandler(Shared::OwnedTree request, Shared::OwnedTree response);
    void notifyErrorHandler(Shared::ErrorStack errors);
    void applyHandling(const Presence::Handling& h);
    kivo::string presenceDocument() const;
    kivo::string watcherUriText() const;
  };

 private:
  void onAttached() override;
  void onMyPresenceChanged() override;
  void onWatcherChanged(const kivo::string& uri) override;
  void subscribeRequestHandler(kivo::auto_ptr<Dialog> dialog, uint32_t id, Shared::OwnedTree request);
  void maintain(const kivo::string& id);
  void publishWatcherInfo();
  kivo::string newWatcherId() const;
  void onTimer();
  // The handling for a watcher the rules have decided on (allowed or
  // blocked); false while the watcher waits for the user's decision.
  bool decidedHandling(const kivo::string& watcherUri, Presence::Handling& out) const;

  kivo::shared_ptr<Shared::DialogRequestInfo> registration_;
  std::map<kivo::string, kivo::auto_ptr<WatcherSubscription>> watchers_;
  kivo::message::source ticks_;
  int64_t lastTick_;
  int32_t version_ = 0;
};

}  // namespace Sip
