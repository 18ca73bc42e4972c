// What drives the store's three XCAP documents: each has its own client
// and a first-in first-out queue whose head is the request in flight. A
// finished request is consumed here (intake of a fetched document, the
// creation of a document the server lacks, the delayed retry of a request
// that did not go through, the end of the synchronisation on an error),
// and the next one starts from the client's state change.
#include "ResourceLists_Storage.h"

#include "kivo_format.h"
#include "kivo_net_http_request.h"

namespace ResourceLists {

using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;

namespace {

constexpr const char* kCpQuery = "xmlns(cp=urn:ietf:params:xml:ns:common-policy)";

struct DocumentInfo {
  const char* application;
  const char* contentType;
  const char* stateChanged;
  const char* done;
  const char* shutdown;
};

const DocumentInfo kDocuments[3] = {
    {"Resource Lists", "application/resource-lists+xml", "ResourceLists::Storage::xcapResourceListsStateChanged",
     "ResourceLists::Storage::xcapResourceListsDone", "ResourceLists::Storage::xcapResourceListsShutdown"},
    {"Presence Rules", "application/auth-policy+xml", "ResourceLists::Storage::xcapPresenceRulesStateChanged",
     "ResourceLists::Storage::xcapPresenceRulesDone", "ResourceLists::Storage::xcapPresenceRulesShutdown"},
    {"Rls Services", "application/rls-services+xml", "ResourceLists::Storage::xcapRlsServicesStateChanged",
     "ResourceLists::Storage::xcapRlsServicesDone", "ResourceLists::Storage::xcapRlsServicesShutdown"},
};

bool hasIdPredicate(string_ref name) {
  return name == string_ref("cp:rule") || name == string_ref("cp:one") || name == string_ref("cp:except");
}

void setPresRulesNamespaces(tree& element) { Presence::setRulesetNamespaces(element); }

}  // namespace

string& appendPresRulesNodeSelectorStep(string& selector, const tree& element) {
  selector.push_back('/');
  appendPercentEncoded(selector, element.name);
  if (hasIdPredicate(element.name)) {
    selector.append("%5b@id=%22");
    appendPercentEncoded(selector, element.attributes["id"].value);
    selector.append("%22%5d");
  }
  return selector;
}

namespace Storage {

string Store::pendingCount(int32_t slot) const {
  string n;
  kivo::append_formatted(n, "%{}", int32_t(documents_[slot].queue.size()));
  return n;
}

void Store::armStateMessage(int32_t slot) {
  XcapDocument& d = documents_[slot];
  if (d.storage) d.storage->stateMessage().set(kivo::make_fun_message(KIVO_HERE, [this, slot] { stateChanged(slot); }));
}

void Store::newXcapStorage(int32_t slot) {
  const XcapSettings* settings = slot == ResourceListsDoc ? settings_.resourceListsXcap.get()
                                 : slot == PresRulesDoc   ? settings_.presRulesXcap.get()
                                                          : settings_.rlsServicesXcap.get();
  XcapDocument& d = documents_[slot];
  d.storage.reset(new XcapStorage(comm_, settings_.accountId.ref(), *settings, tag_.ref()));
  d.storage->setExchange(exchange_);
  d.queue.push_back(kivo::auto_ptr<XcapRequest>(new XcapRequest(XcapRequest::makeGet())));
  stateChanged(slot);
}

void Store::startHead(int32_t slot) {
  XcapDocument& d = documents_[slot];
  if (d.storage && d.storage->state() == XcapStorage::Idle && !d.queue.empty()) d.storage->start(*d.queue.front());
}

void Store::enqueue(int32_t slot, XcapRequest request) {
  XcapDocument& d = documents_[slot];
  d.queue.push_back(kivo::auto_ptr<XcapRequest>(new XcapRequest(std::move(request))));
  if (d.queue.size() == 1) startHead(slot);
}

void Store::stateChanged(int32_t slot) {
  XcapDocument& d = documents_[slot];
  if (!d.storage) return;
  armStateMessage(slot);
  const int32_t state = d.storage->state();
  log(kDocuments[slot].stateChanged, "\nXCAP storage state changed.",
      {{"Application", kDocuments[slot].application}, {"State", XcapStorage::stateName(state)}});
  if (state == XcapStorage::Idle)
    startHead(slot);
  else if (state == XcapStorage::Done)
    done(slot);
}

void Store::done(int32_t slot) {
  const DocumentInfo& info = kDocuments[slot];
  XcapDocument& d = documents_[slot];
  if (d.storage->state() != XcapStorage::Idle) d.storage->setState(XcapStorage::Idle);
  kivo::auto_ptr<XcapStorage::Result> result = d.storage->takeResult();
  const kivo::network::http::response* response = result ? result->response.get() : nullptr;

  if (!response) {
    log(info.done, "\nXCAP storage request didn't go through. Waiting for next attempt...",
        {{"Application", info.application}, {"Pending Request Count", pendingCount(slot).ref()}});
    // Only the delayed message may start the head again.
    d.storage->stateMessage().reset();
    d.retry->post_delayed(kivo::make_fun_message(KIVO_HERE, [this, slot] { stateChanged(slot); }), RetryDelayMs);
    return;
  }

  const string_ref status = response->status_code;
  if (d.queue.empty()) return;
  if (!status.empty() && status[0] == '2') {
    kivo::auto_ptr<XcapRequest> request = std::move(d.queue.front());
    d.queue.pop_front();
    if (request->kind == XcapRequest::Get) {
      const string body(string_ref(reinterpret_cast<const char*>(response->body.data()), response->body.count()));
      if (slot == ResourceListsDoc) {
        processResourceListsFromXcapStorage(body.ref());
        if (settings_.rlsServicesXcap) newXcapStorage(RlsServicesDoc);
        if (settings_.presRulesXcap) newXcapStorage(PresRulesDoc);
      } else if (slot == PresRulesDoc) {
        processPresenceRulesFromXcapStorage(body.ref());
      } else {
        processRlsServicesFromXcapStorage(body.ref());
      }
    }
    log(info.done, "\nXCAP storage request succeeded.",
        {{"Application", info.application}, {"Pending Request Count", pendingCount(slot).ref()}});
    return;
  }

  string statusLine;
  kivo::append_formatted(statusLine, "%{} %{}", response->status_code, response->reason);
  log(info.done, "\nXCAP storage request ended with error response.",
      {{"Application", info.application},
       {"Pending Request Count", pendingCount(slot).ref()},
       {"Status Line", statusLine.ref()}});
  if (d.queue.front()->kind != XcapRequest::Get || status != string_ref("404")) {
    shutdownDocument(slot);
    return;
  }
  // The server has no such document: ours goes there first, then it is
  // fetched again.
  string text;
  string_ref message;
  if (slot == ResourceListsDoc) {
    text = tree::to_string(resourceLists(), 2, 0, false);
    message = "\nGoing to create a new blank XCAP storage.";
  } else {
    Presence::OwnedTree made;
    if (variant_) made = slot == PresRulesDoc ? variant_->makeDefaultPresenceRules() : variant_->makeDefaultRlsServices();
    if (!made) {
      shutdownDocument(slot);
      return;
    }
    text = tree::to_string(*made, 2, 0, false);
    message = slot == PresRulesDoc ? string_ref("\nGoing to create a default presence rules document in XCAP storage.")
                                   : string_ref("\nGoing to create a default rls services document in XCAP storage.");
  }
  kivo::auto_ptr<XcapRequest> get = std::move(d.queue.front());
  d.queue.pop_front();
  log(info.done, message, {{"Application", info.application}});
  d.queue.push_back(kivo::auto_ptr<XcapRequest>(
      new XcapRequest(XcapRequest::makePut(string_ref(), info.contentType, text.ref(), string_ref()))));
  d.queue.push_back(std::move(get));
}

void Store::xcapResourceListsStateChanged() { stateChanged(ResourceListsDoc); }
void Store::xcapPresenceRulesStateChanged() { stateChanged(PresRulesDoc); }
void Store::xcapRlsServicesStateChanged() { stateChanged(RlsServicesDoc); }
void Store::xcapResourceListsDone() { if (documents_[ResourceListsDoc].storage) done(ResourceListsDoc); }
void Store::xcapPresenceRulesDone() { if (documents_[PresRulesDoc].storage) done(PresRulesDoc); }
void Store::xcapRlsServicesDone() { if (documents_[RlsServicesDoc].storage) done(RlsServicesDoc); }

void Store::shutdownDocument(int32_t slot) {
  XcapDocument& d = documents_[slot];
  log(kDocuments[slot].shutdown, "\nShutting down XCAP storage.",
      {{"Application", kDocuments[slot].application}, {"Pending Request Count", pendingCount(slot).ref()}});
  d.retry->cancel_all();
  d.queue.clear();
  d.storage.reset();
  if (slot == PresRulesDoc) presRules_ = tree();
  if (slot == ResourceListsDoc) source_ = localFile_.usable() ? LocalStorage : VolatileMemory;
}

void Store::xcapResourceListsShutdown() { shutdownDocument(ResourceListsDoc); }
void Store::xcapPresenceRulesShutdown() { shutdownDocument(PresRulesDoc); }
void Store::xcapRlsServicesShutdown() { shutdownDocument(RlsServicesDoc); }

void Store::xcapResourceListsStartNext() { startHead(ResourceListsDoc); }

// ---- queued edits

void Store::putElementToXcap(string_ref selector, const tree& element) {
  if (source_ != XcapStorageSource) return;
  tree copy(element);
  Presence::setResourceListsNamespaces(copy);
  enqueue(ResourceListsDoc, XcapRequest::makePut(selector, "application/xcap-el+xml",
                                                 tree::to_string(copy, false).ref(), string_ref()));
}

void Store::deleteNodeFromXcap(string_ref selector) {
  if (source_ != XcapStorageSource) return;
  enqueue(ResourceListsDoc, XcapRequest::makeDelete(selector, string_ref()));
}

void Store::xcapPresenceRulesPutElement(string_ref selector, const tree& element) {
  tree copy(element);
  setPresRulesNamespaces(copy);
  enqueue(PresRulesDoc, XcapRequest::makePut(selector, "application/xcap-el+xml",
                                             tree::to_string(copy, false).ref(), kCpQuery));
}

void Store::xcapPresenceRulesAddWatcher(const kivo::array<NodeRef>& identities, const Presence::Watcher& watcher) {
  for (const NodeRef& ref : identities) {
    if (!ref.node) continue;
    tree& one = ref.node->add("cp:one");
    one.attributes.set("id", watcher.id.ref());
    string selector(ref.selector);
    appendPresRulesNodeSelectorStep(selector, one);
    xcapPresenceRulesPutElement(selector.ref(), one);
  }
}

void Store::xcapPresenceRulesRemoveNodes(const kivo::array<NodeRef>& nodes) {
  for (int32_t i = nodes.size() - 1; i >= 0; --i) {
    const NodeRef& ref = nodes[i];
    if (!ref.parent || ref.index < 0 || ref.index >= ref.parent->child_count()) continue;
    ref.parent->remove(ref.index);
    enqueue(PresRulesDoc, XcapRequest::makeDelete(ref.selector.ref(), kCpQuery));
  }
}

// ---- the presence object's copy of the lists

void Store::updatePresenceResourceLists() {
  // Empty while its own message runs: ready for the next schedule.
  if (!updateMessage_.has_message()) armUpdate();
  Presence* p = presenceObserver_.presence();
  if (!p || !variant_) return;
  // The store's own change is not news to it.
  presenceObserver_.link(nullptr);
  p->processResourceLists(settings_.accountId.ref(), variant_->makePresenceResourceLists());
  presenceObserver_.link(p);
  log("ResourceLists::Storage::updatePresenceResourceLists", "\nUpdated resource lists in the current presence object.");
}

}  // namespace Storage
}  // namespace ResourceLists
