#include "Sip_PresencePackage.h"

#include "SipText.h"
#include "kivo_incident.h"
#include "kivo_time_uptime.h"
#include "kivo_xml_tree.h"

namespace Sip {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

// ---- base

PresencePackage::PresencePackage(Shared& s)
    : shared_(&s), lastSubscriptionStart_(kivo::time::uptime_ms()), messages_(s.dispatcher()) {
  shared_->addReference();
  observer_.attached = [this] {
    refreshStatus();
    onAttached();
  };
  observer_.myPresenceChanged = [this] {
    refreshStatus();
    onMyPresenceChanged();
  };
  observer_.subscribe = [this](const string& key, const string& uri) {
    if (key == accountId()) watch(uri);
  };
  observer_.unsubscribe = [this](const string& key, const string& uri) {
    if (key == accountId()) unwatch(uri);
  };
  observer_.watcherChanged = [this](const string& key, const string& uri) {
    if (key == accountId()) onWatcherChanged(uri);
  };
}

PresencePackage::~PresencePackage() {
  messages_.cancel_all();
  subscriptions_.clear();
  pending_.clear();
  pendingSet_.clear();
  observer_.attached.reset();
  observer_.link(nullptr);
  shared_->releaseReference();
}

const string& PresencePackage::accountId() const { return shared_->getSettings().AccountId; }

string PresencePackage::ownUriText() const {
  tree uri(string_ref("Uri"));
  Address(shared_->getSettings()).writeUri(uri, shared_->sipScheme());
  return shared_->formatUri(uri);
}

const Subscription* PresencePackage::subscriptionOf(const string& uri) const {
  auto found = subscriptions_.find(uri);
  return found == subscriptions_.end() ? nullptr : found->second->subscription.get();
}

void PresencePackage::armIdle(Subscription& subscription) {
  Subscription* s = &subscription;
  subscription.notifyStateChanged(kivo::make_fun_message(KIVO_HERE, [s] { armIdle(*s); }));
}

void PresencePackage::closeAll() {
  subscriptions_.clear();
  pending_.clear();
  pendingSet_.clear();
  messages_.cancel_all();
  lastSubscriptionStart_ = kivo::time::uptime_ms();
}

void PresencePackage::refreshStatus() {
  Presence* store = observer_.presence();
  const int32_t s = store ? store->basicStatus(accountId()) : 1;
  if (s == myStatus_) return;
  myStatus_ = s;
  if (s != 0) {
    closeAll();
    return;
  }
  for (const auto& [entity, record] : store->entities()) {
    for (int32_t i = record.paths.size() - 1; i >= 0; --i) {
      const Presence::ListEntry::Path& path = record.paths[i];
      const string uri = store->subscriptionUri(path);
      if (!uri.empty() && path[0] == accountId()) watch(uri);
    }
  }
}

void PresencePackage::watch(const string& uri) {
  if (myStatus_ != 0) return;
  if (subscriptions_.count(uri) || pendingSet_.count(uri)) return;
  Pending entry;
  if (!shared_->parseUri(entry.address, uri)) return;
  entry.uri = uri;
  pending_.push_back(std::move(entry));
  pendingSet_.insert(uri);
  if (pending_.size() != 1) return;
  const int64_t elapsed = kivo::time::uptime_ms() - lastSubscriptionStart_;
  if (elapsed < int64_t(subscriptionPause))
    messages_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { startNext(); }),
                           uint32_t(int64_t(subscriptionPause) - elapsed));
  else
    startNext();
}

void PresencePackage::unwatch(const string& uri) {
  subscriptions_.erase(uri);
  if (!pendingSet_.erase(uri)) return;
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (Presence::compareNoCase(it->uri, uri) == 0) {
      pending_.erase(it);
      break;
    }
}

void PresencePackage::startNext() {
  if (pending_.empty()) return;
  Pending entry = std::move(pending_.front());
  pending_.pop_front();
  pendingSet_.erase(entry.uri);
  auto info = kivo::auto_ptr<SubscriptionInfo>(new SubscriptionInfo);
  info->package = this;
  auto parameters = kivo::auto_ptr<Subscription::Parameters>(new Subscription::Parameters);
  parameters->target = entry.address;
  parameters->to = entry.address;
  parameters->event = "presence";
  parameters->accept.push_back(string("application/pidf+xml"));
  parameters->accept.push_back(string("multipart/related"));
  parameters->accept.push_back(string("application/rlmi+xml"));
  parameters->supported.push_back(string("eventlist"));
  const string uri = entry.uri;
  info->entry = std::move(entry);
  info->subscription.reset(new Subscription(
      *shared_, std::move(parameters),
      Subscription::TreeNotifyCallback([this, uri](Shared::OwnedTree type, string body) {
        onNotify(uri, std::move(type), std::move(body));
      })));
  armIdle(*info->subscription);
  subscriptions_[uri] = std::move(info);
  lastSubscriptionStart_ = kivo::time::uptime_ms();
  if (!pending_.empty())
    messages_.post_delayed(kivo::make_fun_message(KIVO_HERE, [this] { startNext(); }), subscriptionPause);
}

void PresencePackage::onNotify(const string& uri, Shared::OwnedTree contentType, string body) {
  Presence* store = observer_.presence();
  if (!store || !contentType) return;
  kivo::mime::content_type type;
  if (!type.parse(text::attr(*contentType, "type"))) return;
  for (const auto& a : (*contentType)["Params"].attributes.list()) type.parameters.set(a->name, a->value);
  Presence::NotifyScope scope;
  scope.kind = Presence::NotifyScope::ContactPresence;
  scope.watchedUri = uri;
  store->processNotifyBody(accountId(), type, body, scope);
}

// ---- publishing package

PublishPresencePackage::PublishPresencePackage(Shared& s) : PresencePackage(s) {
  auto parameters = kivo::auto_ptr<Publication::Parameters>(new Publication::Parameters);
  parameters->address = Address(s.getSettings());
  parameters->event = "presence";
  parameters->cseq = "1";
  publication_.reset(new Publication(s, std::move(parameters)));
}

PublishPresencePackage::~PublishPresencePackage() {
  watchersInfo_.reset();
  publication_.reset();
}

void PublishPresencePackage::onMyPresenceChanged() {
  Presence* store = observer_.presence();
  if (!store) return;
  const int32_t s = store->basicStatus(accountId());
  if (s == 0) {
    if (publication_->state == Publication::Error) publication_->reset();
    const int32_t st = publication_->state;
    if (st == Publication::NotPublished || st == Publication::Publishing || st == Publication::Published) {
      Presence::Handling h;
      if (store->ownDocumentPoliteBlock) {
        h.sub_handling = Presence::Handling::polite_block;
      } else {
        h.sub_handling = Presence::Handling::allow;
        h.provide_activities = h.provide_device_id = h.provide_mood = h.provide_status_icon = h.provide_note = true;
      }
      tree document;
      store->ownDocument().write(document, ownUriText(), h);
      publication_->publish("application/pidf+xml", tree::to_string(document));
    }
  }
  if (s == lastStatus_) return;
  lastStatus_ = s;
  if (s != 0) {
    if (publication_->state == Publication::Publishing || publication_->state == Publication::Published)
      publication_->unpublish();
    watchersInfo_.reset();
    return;
  }
  if (watchersInfo_) return;
  auto parameters = kivo::auto_ptr<Subscription::Parameters>(new Subscription::Parameters);
  parameters->target = Address(shared_->getSettings());
  parameters->to = parameters->target;
  parameters->event = "presence.winfo";
  parameters->accept.push_back(string("application/watcherinfo+xml"));
  watchersInfo_.reset(new Subscription(*shared_, std::move(parameters),
                                       Subscription::TextNotifyCallback([this](string type, string body) {
                                         Presence* p = observer_.presence();
                                         kivo::mime::content_type t;
                                         if (!p || !t.parse(type)) return;
                                         Presence::NotifyScope scope;
                                         scope.kind = Presence::NotifyScope::WatcherInfo;
                                         p->processNotifyBody(accountId(), t, body, scope);
                                       })));
  armIdle(*watchersInfo_);
}

}  // namespace Sip
