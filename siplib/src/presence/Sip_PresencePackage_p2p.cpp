// The peer-to-peer presence package: watchers subscribe to the account
// directly; each subscription is pending, active or ended by the presence
// rules, gets NOTIFYs with the own document and expires on the second tick.
#include "Sip_PresencePackage.h"

#include "SipText.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_time_uptime.h"
#include "kivo_xml_tree.h"

namespace Sip {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
using WS = P2PPresencePackage::WatcherSubscription;

namespace {

constexpr uint32_t kWatcherTickMs = 1000;

string_ref watcherStateText(int32_t state) {
  switch (state) {
    case WS::Pending: return "pending";
    case WS::Active: return "active";
    default: return "terminated";
  }
}

}  // namespace

P2PPresencePackage::P2PPresencePackage(Shared& s)
    : PresencePackage(s), ticks_(s.dispatcher()), lastTick_(kivo::time::uptime_ms()) {
  registration_ = s.registerSubscribeRequestHandler(
      "presence", [this](kivo::auto_ptr<Dialog> d, uint32_t id, Shared::OwnedTree q) {
        subscribeRequestHandler(std::move(d), id, std::move(q));
      });
  // The expiry runs once a second on the account's loop; a late run counts
  // every whole second that passed.
  ticks_.post_repeating(kivo::make_fun_message(KIVO_HERE, [this] { onTimer(); }), kWatcherTickMs);
}

P2PPresencePackage::~P2PPresencePackage() {
  ticks_.cancel_all();
  watchers_.clear();
  registration_.reset();
}

void P2PPresencePackage::onTimer() {
  const int64_t now = kivo::time::uptime_ms();
  const int64_t periods = (now - lastTick_) / kWatcherTickMs;
  if (periods <= 0) return;
  lastTick_ += periods * kWatcherTickMs;
  tick(int32_t(periods > 0x7FFFFFFF ? 0x7FFFFFFF : periods));
}

void P2PPresencePackage::tick(int32_t n) {
  for (auto& [id, w] : watchers_) {
    if (w->state != WS::Pending && w->state != WS::Active) continue;
    if (w->expires > uint32_t(n)) {
      w->expires -= uint32_t(n);
    } else {
      w->expires = 0;
      w->setState(WS::Terminated);
    }
  }
}

string P2PPresencePackage::newWatcherId() const {
  for (;;) {
    string id = shared_->newTag();
    if (!watchers_.count(id)) return id;
  }
}

void P2PPresencePackage::subscribeRequestHandler(kivo::auto_ptr<Dialog> dialog, uint32_t id, Shared::OwnedTree request) {
  Presence* store = observer_.presence();
  if (store && store->ownDocumentPoliteBlock) {
    dialog->writeServerResponse(id, shared_->createServerResponse("404", "Not Found", *request));
    return;
  }
  if (int32_t(watchers_.size()) >= maxWatchers) {
    if (auto r = kivo::incident::report::debug(KIVO_HERE, shared_->correlationId()); r.entry)
      r.append_message("Sip::P2PPresencePackage::subscribeRequestHandler\nToo many watchers: SUBSCRIBE refused.");
    dialog->writeServerResponse(id, shared_->createServerResponse("503", "Service Unavailable", *request));
    return;
  }
  auto w = kivo::auto_ptr<WatcherSubscription>(new WatcherSubscription(*this, shared_->dispatcher()));
  WatcherSubscription& ws = *w;
  ws.handling.sub_handling = Presence::Handling::confirm;
  ws.dialog = std::move(dialog);
  shared_->getRemoteContactForIncomingCall(ws.watcher, *request);
  const string key = newWatcherId();
  WatcherSubscription* raw = w.get();
  watchers_[key] = std::move(w);
  raw->handleSubscribe(id, *request);
  Presence::Handling h;
  if (decidedHandling(raw->watcherUriText(), h)) raw->applyHandling(h);
  for (auto& [otherId, other] : watchers_)
    if (other.get() != raw && other->watcher == raw->watcher && other->state == WS::Active) other->notify();
  raw->stateChanged.set(kivo::make_fun_message(KIVO_HERE, [this, key] { maintain(key); }));
  publishWatcherInfo();
}

// An undecided watcher (no record, or one still pending) stays pending: the
// store's answer for it (polite-block) would otherwise make every unknown
// watcher active at once, and the user would never be asked.
bool P2PPresencePackage::decidedHandling(const string& watcherUri, Presence::Handling& out) const {
  Presence* store = observer_.presence();
  if (!store) return false;
  const Presence::Watchers& list = store->watchers(accountId());
  const int32_t at = Presence::findWatcher(list, watcherUri);
  if (at >= list.size()) return false;
  const int32_t state = list[at].state;
  if (state != Presence::Watcher::Allowed && state != Presence::Watcher::Blocked) return false;
  out = store->watcherHandling(accountId(), list[at].id);
  return true;
}

void P2PPresencePackage::maintain(const string& id) {
  auto found = watchers_.find(id);
  if (found == watchers_.end()) return;
  found->second->stateChanged.set(kivo::make_fun_message(KIVO_HERE, [this, id] { maintain(id); }));
  if (found->second->state == WS::Closed) watchers_.erase(found);
}

void P2PPresencePackage::onAttached() {
  for (auto it = watchers_.rbegin(); it != watchers_.rend(); ++it) {
    Presence::Handling h;
    if (decidedHandling(it->second->watcherUriText(), h)) it->second->applyHandling(h);
  }
  publishWatcherInfo();
}

void P2PPresencePackage::onMyPresenceChanged() {
  Presence* store = observer_.presence();
  const bool block = store && store->ownDocumentPoliteBlock;
  for (auto& [id, w] : watchers_) {
    if (block && (w->state == WS::Pending || w->state == WS::Active)) {
      w->handling = Presence::Handling();
      w->setState(WS::Terminated);
    } else if (!block && w->state == WS::Active) {
      w->notify();
    }
  }
}

void P2PPresencePackage::onWatcherChanged(const string& uri) {
  Presence::Handling h;
  if (!decidedHandling(uri, h)) return;
  for (auto& [id, w] : watchers_)
    if (w->watcherUriText() == uri) w->applyHandling(h);
}

void P2PPresencePackage::publishWatcherInfo() {
  Presence* store = observer_.presence();
  if (!store) return;
  auto document = kivo::auto_ptr<tree>();
  tree* list = nullptr;
  for (auto it = watchers_.rbegin(); it != watchers_.rend(); ++it) {
    const WS& w = *it->second;
    if (w.state != WS::Pending && w.state != WS::Active) continue;
    if (!document) {
      document.reset(new tree(string_ref("watcherinfo")));
      document->attributes.set("xmlns", "urn:ietf:params:xml:ns:watcherinfo");
      document->attributes.set("version", string_ref(kivo::convert::int_to_text(version_++)));
      document->attributes.set("state", "full");
      list = &document->add("watcher-list");
      list->attributes.set("resource", string_ref(ownUriText()));
      list->attributes.set("package", "presence");
    }
    tree& entry = list->add(string_ref("watcher"), string_ref(w.watcherUriText()));
    entry.attributes.set("id", string_ref(it->first));
    entry.attributes.set("status", w.state == WS::Active ? "active" : "pending");
    entry.attributes.set("event", w.state == WS::Active ? "approved" : "subscribe");
    entry.attributes.set("display-name", w.watcher.displayName.empty() ? string_ref(w.watcher.user)
                                                                        : string_ref(w.watcher.displayName));
  }
  if (!document) return;
  kivo::mime::content_type type;
  type.type = "application";
  type.subtype = "watcherinfo+xml";
  store->processDocument(accountId(), type, std::move(document));
}

// ---- one watcher's subscription

string WS::watcherUriText() const {
  tree uri(string_ref("Uri"));
  watcher.writeUri(uri, package->shared_->sipScheme());
  return package->shared_->formatUri(uri);
}

void WS::handleSubscribe(uint32_t id, const tree& request) {
  const tree& headers = request["Headers"];
  eventId = headers["Event"]["Params"].attributes["id"].value;
  const string_ref e = headers["Expires"].data;
  uint64_t zero = 1;
  string_ref rest;
  if (kivo::convert::parse_uint(zero, 0, 0xFFFFFFFFu, e, &rest) && rest.empty() && zero == 0)
    expires = 0;
  else
    expires = parseExpires(e, 0);
  Shared& shared = *package->shared_;
  auto response = state == Pending ? shared.createServerResponse("202", "Accepted", request)
                                   : shared.createServerResponse("200", "OK", request);
  tree& ss = (*response)["Headers"]["Subscription-State"];
  ss.attributes.set("state", watcherStateText(state));
  if (state == Pending || state == Active)
    ss["Params"].attributes.set("expires", string_ref(kivo::convert::uint_to_text(expires)));
  dialog->writeServerResponse(id, std::move(response));
  dialog->notifyServerRequest(kivo::make_fun_message(KIVO_HERE, [this] { serverRequestHandler(); }));
  if (expires == 0)
    setState(Terminated);
  else
    notify();
}

void WS::serverRequestHandler() {
  if (!dialog || dialog->serverRequests.empty()) return;
  Shared::ServerRequest request = dialog->readServerRequest();
  dialog->notifyServerRequest(kivo::make_fun_message(KIVO_HERE, [this] { serverRequestHandler(); }));
  if (text::attr(*request.request, "method") == string_ref("SUBSCRIBE")) {
    handleSubscribe(request.id, *request.request);
    return;
  }
  dialog->writeServerResponse(request.id,
                              package->shared_->createServerResponse("501", "Not Implemented", *request.request));
}

void WS::applyHandling(const Presence::Handling& h) {
  if (h.sub_handling == Presence::Handling::block) {
    if (state == Pending || state == Active) {
      handling = h;
      setState(Terminated);
    }
  } else if (h.sub_handling == Presence::Handling::polite_block || h.sub_handling == Presence::Handling::allow) {
    if (state == Pending) {
      handling = h;
      setState(Active);
    }
  }
}

void WS::setState(int32_t next) {
  if (next == state) return;
  state = next;
  stateChanged.post();
  if (next != Closed)
    notify();
  else
    dialog.reset();
}

void WS::notify() {
  notifyAgain = true;
  if (pendingNotify || !dialog) return;
  notifyAgain = false;
  Shared& shared = *package->shared_;
  Shared::OwnedTree request = shared.newRequest("NOTIFY");
  tree& headers = (*request)["Headers"];
  tree& event = headers["Event"];
  event.attributes.set("package", "presence");
  if (!eventId.empty()) event["Params"].attributes.set("id", string_ref(eventId));
  lastStateText = watcherStateText(state);
  tree& ss = headers["Subscription-State"];
  ss.attributes.set("state", string_ref(lastStateText));
  if (state == Pending || state == Active)
    ss["Params"].attributes.set("expires", string_ref(kivo::convert::uint_to_text(expires)));
  headers["Content-Type"].attributes.set("type", "application/pidf+xml");
  (*request)["Body"].data = kivo::stable_string(string_ref(presenceDocument()));
  dialog->writeClientRequest(
      pendingNotify, std::move(request),
      [this](Shared::OwnedTree q, Shared::OwnedTree r) { notifyResponseHandler(std::move(q), std::move(r)); },
      [this](Shared::ErrorStack e) { notifyErrorHandler(std::move(e)); });
}

void WS::notifyResponseHandler(Shared::OwnedTree, Shared::OwnedTree response) {
  const string_ref code = text::attr(*response, "code");
  if (code.empty() || code.starts_with("1")) return;
  pendingNotify.reset();
  if (state == Terminated && lastStateText == "terminated")
    setState(Closed);
  else if (!code.starts_with("2"))
    setState(Closed);
  else if (notifyAgain)
    notify();
}

void WS::notifyErrorHandler(Shared::ErrorStack) {
  pendingNotify.reset();
  setState(Closed);
}

string WS::presenceDocument() const {
  tree document;
  const Presence* store = package->presence();
  if (store) {
    store->ownDocument().write(document, package->ownUriText(), handling);
  } else {
    kivo::pidf::presence empty;
    empty.write(document, package->ownUriText(), handling);
  }
  return tree::to_string(document);
}

}  // namespace Sip
