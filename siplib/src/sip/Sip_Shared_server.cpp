// The account's SIP context: server requests (filters, dialogs, handler
// dispatch, the context's own answers), responses, and the dialogs with
// their handles.
#include "SipNonStandardHeaders.h"
#include "Sip_Shared.h"
#include "SipText.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transaction.h"

namespace Sip {

using kivo::auto_ptr;
using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
namespace layer = kivo::network::sip::layer;

namespace {

string_ref tag_of(const tree& headers, string_ref header) { return text::attr(headers[header]["Params"], "tag"); }

bool parse_cseq(string_ref text, uint32_t& out) {
  uint64_t v = 0;
  if (!kivo::convert::parse_uint(v, 0, 0xFFFFFFFFu, text)) return false;
  out = uint32_t(v);
  return true;
}

// Beyond this many postponed early requests per pending dialog-forming
// request, a peer could grow the queue without bound.
constexpr int32_t max_postponed_requests = 256;

}  // namespace

// ---- records

string Shared::DialogInfo::key() const {
  string k(callId);
  k.append(localTag);
  k.append(remoteTag);
  text::lowerInPlace(k);
  return k;
}

Shared::DialogInfo::~DialogInfo() {
  // The records point at ids that the closing request (owned here) may be.
  clientRequests.clear();
  delayedRequests.clear();
  for (ClientRequestId* id : requestIds) {
    id->shared = nullptr;
    id->dialog = nullptr;
  }
}

Shared::DialogCreationInfo::~DialogCreationInfo() {
  if (handle) handle->shared = nullptr;
}

string Shared::requestDialogId(const tree& request) {
  const tree& h = request["Headers"];
  const string_ref callId = h["Call-ID"].data;
  const string_ref toTag = tag_of(h, "To");
  if (callId.empty() || toTag.empty()) return string();
  const string_ref fromTag = tag_of(h, "From");
  string k;
  k.reserve(callId.size() + toTag.size() + fromTag.size());
  k.append(callId);
  k.append(toTag);
  k.append(fromTag);
  text::lowerInPlace(k);
  return k;
}

string Shared::responseDialogId(const tree& message) {
  const tree& h = message["Headers"];
  const string_ref callId = h["Call-ID"].data;
  if (callId.empty()) return string();
  const string_ref fromTag = tag_of(h, "From");
  const string_ref toTag = tag_of(h, "To");
  string k;
  k.reserve(callId.size() + fromTag.size() + toTag.size());
  k.append(callId);
  k.append(fromTag);
  k.append(toTag);
  text::lowerInPlace(k);
  return k;
}

bool Shared::isSameResponse(const tree& stored, const tree& received) {
  for (const char* a : {"host", "port", "transport", "version", "code", "phrase"})
    if (text::attr(stored, a) != text::attr(received, a)) return false;
  const tree& s = stored["Headers"];
  const tree& r = received["Headers"];
  return text::attr(s["CSeq"], "method") == text::attr(r["CSeq"], "method") && s["CSeq"].data == r["CSeq"].data &&
         layer::message::parameter_value(s["Via-List"]["Via"], "branch") ==
             layer::message::parameter_value(r["Via-List"]["Via"], "branch");
}

// ---- answering

auto_ptr<tree> Shared::createServerResponse(string_ref code, string_ref phrase, const tree& request) {
  auto response = layer::message::create_response(code, phrase, request);
  tree& headers = (*response)["Headers"];
  tree& contact = headers["Contact-List"]["Contact"];
  if (currentContact.name == string_ref("Contact")) {
    contact = currentContact;
  } else {
    tree& uri = contact["Uri"];
    const Settings::Options& o = settings->Optional;
    uri.attributes.set("user", string_ref(settings->UserName));
    if (!o.PreferredContact.Host.empty()) uri.attributes.set("host", string_ref(o.PreferredContact.Host));
    if (!o.PreferredContact.Port.empty()) uri.attributes.set("port", string_ref(o.PreferredContact.Port));
    o.Capabilities.write_params(contact);
  }
  addAllowList(*response);
  addSupportedList(*response);
  if (nonStandardHeaders) nonStandardHeaders->applyToResponse(headers, text::attr(request, "method"), code);
  return response;
}

auto_ptr<tree> Shared::createServerResponse500WithRetryAfter(int32_t seconds, const tree& request) {
  auto response = createServerResponse("500", "Server Internal Error", request);
  (*response)["Headers"]["Retry-After"].attributes.set("seconds", string_ref(kivo::convert::int_to_text(seconds)));
  return response;
}

void Shared::writeServerResponse(uint32_t id, OwnedTree response) {
  startGlobalContactDiscovery(0);
  if (isDelayingRequestsWaitingForGlobalContact() || isDelayingRequestsWaitingForRegistration()) {
    int32_t at = 0;
    while (at < delayedResponses.size() && delayedResponses[at].id < id) ++at;
    if (at < delayedResponses.size() && delayedResponses[at].id == id) {
      delayedResponses[at].response = std::move(response);
    } else {
      DelayedResponse d;
      d.id = id;
      d.response = std::move(response);
      delayedResponses.insert(at, std::move(d));
    }
    return;
  }
  updateContactHeader(*response, nullptr);
  transactionLayer->send_server_response(id, std::move(response));
}

void Shared::setDialogResponseHeaders(const DialogInfo& record, tree& message) {
  tree& headers = message["Headers"];
  headers["To"]["Params"].attributes.set("tag", string_ref(record.localTag));
  headers.remove_all("Record-Route-List");
  tree& rr = headers.add("Record-Route-List");
  for (const auto& route : record.routeSet.children) rr.add(*route).name = kivo::stable_string(string_ref("Record-Route"));
}

void Shared::writeServerResponse(DialogInfo& record, uint32_t id, OwnedTree response) {
  setDialogResponseHeaders(record, *response);
  if (record.localContact) {
    updateContactHeader(*response, &record);
    transactionLayer->send_server_response(id, std::move(response));
    return;
  }
  writeServerResponse(id, std::move(response));
}

void Shared::answer(uint32_t id, const tree& request, string_ref code, string_ref phrase) {
  writeServerResponse(id, createServerResponse(code, phrase, request));
}

void Shared::answerInDialog(DialogInfo& record, uint32_t id, const tree& request, string_ref code, string_ref phrase) {
  writeServerResponse(record, id, createServerResponse(code, phrase, request));
}

void Shared::cancelServerRequest(uint32_t id) { transactionLayer->stop_server_transaction(id); }

void Shared::saveAllowList(DialogInfo& record, const tree& headers) {
  auto add = [&record](string_ref method) {
    for (const string& m : record.allowList)
      if (m == method) return;
    record.allowList.push_back(string(method));
  };
  for (const auto& m : headers["Allow-List"].children) add(m->name);
  for (const char* m : {"ACK", "BYE", "CANCEL", "INVITE"}) add(m);
}

bool Shared::isToHeaderMismatch(const tree& request) const {
  const tree* to = request["Headers"].find("To");
  if (!to || !to->find("Uri")) return false;
  Address a;
  a.assignFromNameAddr(*to, sipScheme());
  const Address own(*settings);
  if (!a.user.empty() && !text::endsWithIgnoreCase(a.user, own.user) && !text::endsWithIgnoreCase(own.user, a.user))
    return true;
  const kivo::network::address x = kivo::network::address::from_string(a.host);
  const kivo::network::address y = kivo::network::address::from_string(own.host);
  const bool xName = !x.host.empty(), yName = !y.host.empty();
  if (xName != yName) return false;
  if (xName) return !kivo::equals_ignore_case(x.host, y.host);
  return !(x.ipv4 == y.ipv4 && x.ipv6 == y.ipv6);
}

// ---- dispatch

namespace {
template <class F>
void post_to(const kivo::shared_ptr<kivo::message::dispatcher>& d, const void* target, F&& f) {
  kivo::message::source s(d);
  s.post_as(target, kivo::make_fun_message(KIVO_HERE, std::forward<F>(f)), 0, kivo::mode_immediate, nullptr);
}
}  // namespace

void Shared::requestHandler(uint32_t id, OwnedTree request) {
  tree& r = *request;
  if (refusedPeer(r)) return answer(id, r, "403", "Forbidden");
  if (!settings->Optional.EnableToHeaderMismatch && isToHeaderMismatch(r)) return answer(id, r, "410", "Gone");
  scheduleHeaderCallbacks(r);
  const bool bodyTaken = scheduleBodyCallbacks(r);
  const string method(text::attr(r, "method"));
  const tree& headers = r["Headers"];

  if (method != "CANCEL" && method != "OPTIONS") {
    const string key = requestDialogId(r);
    auto found = key.empty() ? dialogs.end() : dialogs.find(key);
    if (found != dialogs.end()) {
      DialogInfo& record = *found->second;
      if (method != "ACK") {
        uint32_t seq = 0;
        if (!parse_cseq(headers["CSeq"].data, seq)) return answerInDialog(record, id, r, "400", "Invalid CSeq Number");
        if (record.hasRemoteSeqNo && seq < record.remoteSeqNo)
          return answerInDialog(record, id, r, "500", "Server Internal Error");
        record.hasRemoteSeqNo = true;
        record.remoteSeqNo = seq;
      }
      if (record.dialog) return record.dialog->writeServerRequest(id, std::move(request));
      if (method == "ACK") return;
      if (method == "BYE") return answerInDialog(record, id, r, "200", "OK");
      return answerInDialog(record, id, r, "481", "Call Does Not Exist");
    }
    if (!key.empty()) {
      const string_ref callId = headers["Call-ID"].data;
      for (auto& p : pendingDialogCreations) {
        DialogCreationInfo& creation = *p.second;
        if (creation.callId != callId) continue;
        if (creation.postponedRequests.size() >= max_postponed_requests)
          return answer(id, r, "503", "Service Unavailable");
        logDebug("Sip::Shared::requestHandler", "\nPostponing an in-dialog request that overtook its dialog.",
                 {{"Call-ID", callId}});
        ServerRequest postponed;
        postponed.id = id;
        postponed.request = std::move(request);
        creation.postponedRequests.push_back(std::move(postponed));
        return;
      }
      logDebug("Sip::Shared::requestHandler", "\nNo dialog matches the request.",
               {{"Dialog Id", key}, {"Existing Dialog Ids", dialogIdsText()}});
      if (method == "ACK") return;
      if (method == "INFO") return answer(id, r, "200", "OK");
      return answer(id, r, "481", "Call Does Not Exist");
    }
  }

  if (method == "SUBSCRIBE") {
    const string_ref package = text::attr(headers["Event"], "package");
    auto info = lookup(subscribeRequestHandlers, package);
    if (!info) return answer(id, r, "489", "Bad Event");
    auto dialog = createDialogFromRequest(OwnedTree(new tree(r)));
    if (!dialog) return answer(id, r, "400", "Bad request");
    return post_to(info->dispatcher, info.get(),
                   [h = info->handler, d = std::move(dialog), id, q = std::move(request)]() mutable {
                     h(std::move(d), id, std::move(q));
                   });
  }
  if (auto info = lookup(dialogRequestHandlers, method)) {
    auto dialog = createDialogFromRequest(OwnedTree(new tree(r)));
    if (!dialog) return answer(id, r, "400", "Bad request");
    if (tree* params = r["Headers"]["To"].find("Params"))
      if (int32_t i = layer::message::parameter_index(params->attributes, "pelcor-tag"); i < params->attributes.size())
        params->attributes.remove(i);
    return post_to(info->dispatcher, info.get(),
                   [h = info->handler, d = std::move(dialog), id, q = std::move(request)]() mutable {
                     h(std::move(d), id, std::move(q));
                   });
  }
  if (auto info = lookup(serverRequestHandlers, method)) {
    return post_to(info->dispatcher, info.get(),
                   [h = info->handler, id, q = std::move(request)]() mutable { h(id, std::move(q)); });
  }
  logDebug("Sip::Shared::requestHandler", "\nRequest ignored.", {{"Reason", "No handler is registered."}, {"Method", method}});
  if (method == "ACK") return;
  if (method == "NOTIFY")
    return bodyTaken ? answer(id, r, "200", "OK") : answer(id, r, "415", "Unsupported Media Type");
  answer(id, r, "501", "Not Implemented");
}

// ---- dialogs

auto_ptr<Dialog> Shared::createDialogFromRequest(OwnedTree request) {
  tree& r = *request;
  tree& headers = r["Headers"];
  auto record = auto_ptr<DialogInfo>(new DialogInfo);
  record->secure = text::attr(r, "transport") == string_ref("tcp") && text::attr(r, "uri").view().starts_with("sips:");
  if (const tree* rr = headers.find("Record-Route-List"))
    for (const auto& route : rr->children) record->routeSet.add(*route).name = kivo::stable_string(string_ref("Route"));
  const tree* contact = headers.find("Contact-List", "Contact");
  if (contact) {
    record->remoteTarget = *contact;
    record->remoteTarget.name = kivo::stable_string(string_ref("Contact"));
  }
  uint32_t seq = 0;
  record->hasRemoteSeqNo = true;
  record->remoteSeqNo = parse_cseq(headers["CSeq"].data, seq) ? seq : 0;
  record->localSeqNo = 1;
  record->callId = string(headers["Call-ID"].data);
  tree& to = headers["To"];
  tree* toParams = to.find("Params");
  const int32_t pelcor = toParams ? layer::message::parameter_index(toParams->attributes, "pelcor-tag") : 0;
  if (toParams && pelcor < toParams->attributes.size()) {
    // Only the push-registration server names our tag; from anyone else
    // the parameter could steer a new dialog onto an existing one.
    if (acceptsPelcorTag) record->localTag = string(toParams->attributes.at(pelcor).value);
    toParams->attributes.remove(pelcor);
  }
  if (record->localTag.empty()) record->localTag = newTag();
  record->remoteTag = string(tag_of(headers, "From"));
  if (const tree* from = headers.find("From")) {
    record->remoteUri = *from;
    record->remoteUri.name = kivo::stable_string(string_ref("To"));
  }
  if (headers.find("To")) {
    record->localUri = to;
    record->localUri.name = kivo::stable_string(string_ref("From"));
    record->localUri["Params"].attributes.set("tag", string_ref(record->localTag));
  }
  saveAllowList(*record, headers);
  if (!contact || !record->remoteTarget.find("Uri") || !record->remoteUri.find("Uri") || !record->localUri.find("Uri"))
    return auto_ptr<Dialog>();
  const string key = record->key();
  // A live record is never replaced: the request names an existing dialog.
  if (dialogs.count(key)) return auto_ptr<Dialog>();
  hackDialogRemoteTargetScheme(*record);
  auto dialog = auto_ptr<Dialog>(new Dialog(*this, key));
  record->dialog = dialog.get();
  logDialogCreated("Sip::Shared::createDialogFromRequest", *record);
  dialogs[key] = std::move(record);
  return dialog;
}

void Shared::hackDialogRemoteTargetScheme(DialogInfo& record) {
  if (sipScheme() != string_ref("sips")) return;
  tree& uri = record.remoteTarget["Uri"];
  if (kivo::equals_ignore_case(text::attr(uri, "scheme"), "sips")) return;
  uri.attributes.set("scheme", "sips");
  uri["Params"].attributes.set("transport", "tcp");
  logDebug("Sip::Shared::hackDialogRemoteTargetScheme", "\nWarning, non-standard hack used.", {{"Dialog Id", record.key()}});
}

Shared::DialogInfo* Shared::findDialog(const Dialog& dialog) const {
  auto it = dialogs.find(dialog.id);
  return it == dialogs.end() ? nullptr : it->second.get();
}

string Shared::dialogCallId(const Dialog& d) const { return findDialog(d)->callId; }
string Shared::dialogLocalTag(const Dialog& d) const { return findDialog(d)->localTag; }
string Shared::dialogRemoteTag(const Dialog& d) const { return findDialog(d)->remoteTag; }

void Shared::setDialogLocalUri(Dialog& dialog, const tree& from) {
  DialogInfo* record = findDialog(dialog);
  record->localUri = from;
  record->localUri["Params"].attributes.set("tag", string_ref(record->localTag));
}

void Shared::fillDialogRequestRoute(DialogInfo& record, tree& request) {
  const auto& routes = record.routeSet.children;
  tree& headers = request["Headers"];
  headers.remove_all("Route-List");
  const tree& target = record.remoteTarget["Uri"];
  const bool loose = routes.empty() || text::indexOf((*routes[0])["Uri"]["Params"], "lr") >= 0;
  if (loose) {
    request.attributes.set("uri", string_ref(formatUri(target)));
    if (!routes.empty()) {
      tree& list = headers.add("Route-List");
      for (const auto& route : routes) list.add(*route);
    }
  } else {
    request.attributes.set("uri", string_ref(formatUri((*routes[0])["Uri"])));
    tree& list = headers.add("Route-List");
    for (int32_t i = 1; i < routes.size(); ++i) list.add(*routes[i]);
    list.add("Route").add(target);
  }
  updateHostPortTransport(request, routes.empty() ? target : (*routes[0])["Uri"]);
}

void Shared::eraseIfFinished(DialogInfo* record) {
  if (record->dialog || record->creation || !record->clientRequests.empty() || !record->delayedRequests.empty()) return;
  dialogs.erase(record->key());
}

void Shared::closeDialog(Dialog& dialog, OwnedTree closingRequest) {
  DialogInfo* record = findDialog(dialog);
  if (closingRequest) {
    keepClosingRequest(*record, writeClientRequest(dialog, std::move(closingRequest), ResponseCallback(), ErrorCallback()));
  } else if (auto notification = record->closeNotification.lock()) {
    ErrorCallback cb = std::move(notification->errorCallback);
    if (cb) notification->source.post(kivo::make_fun_message(KIVO_HERE, [cb]() { cb(ErrorStack()); }));
  }
  // Unlinked ids may be destroyed by their owners at any time: the records
  // of their requests forget them first.
  auto forget = [record](ClientRequestInfo& info) {
    for (ClientRequestId* id : record->requestIds)
      if (info.id == id) info.id = nullptr;
  };
  for (auto& c : record->clientRequests) forget(*c.second);
  for (auto& d : record->delayedRequests) forget(*d);
  for (ClientRequestId* id : record->requestIds) {
    id->source.cancel_all();
    id->shared = nullptr;
    id->dialog = nullptr;
  }
  record->requestIds.clear();
  record->dialog = nullptr;
  eraseIfFinished(record);
}

// ---- the dialog handle

Dialog::Dialog(Shared& s, string key) : shared(&s), id(std::move(key)), notice(s.dispatcher()) { s.addReference(); }

Dialog::~Dialog() {
  shared->closeDialog(*this, std::move(closingRequest));
  notice.reset();
  serverRequests.clear();
  Shared* s = shared;
  shared = nullptr;
  s->releaseReference();
}

Dialog& Dialog::notifyServerRequest(auto_ptr<kivo::message> message) {
  shared->logDebug("Sip::Dialog::notifyServerRequest", "",
                   {{"Invariant Holds", notice.has_message() ? "No" : "Yes"},
                    {"Queue Size", string_ref(kivo::convert::int_to_text(serverRequests.size()))}});
  notice.set(std::move(message));
  if (!serverRequests.empty()) notice.post();
  return *this;
}

Shared::ServerRequest Dialog::readServerRequest() {
  Shared::ServerRequest r = std::move(serverRequests.back());
  serverRequests.pop_back();
  shared->logDebug("Sip::Dialog::readServerRequest", "\nDialog request dispatched.",
                   {{"Request Id", string_ref(kivo::convert::uint_to_text(r.id))},
                    {"Method", text::attr(*r.request, "method")}});
  return r;
}

void Dialog::writeServerRequest(uint32_t requestId, Shared::OwnedTree request) {
  Shared::ServerRequest r;
  r.id = requestId;
  r.request = std::move(request);
  const string method(text::attr(*r.request, "method"));
  serverRequests.insert(0, std::move(r));
  shared->logDebug("Sip::Dialog::writeServerRequest", "\nDialog request queued.",
                   {{"Request Id", string_ref(kivo::convert::uint_to_text(requestId))},
                    {"Method", method},
                    {"Queue Size", string_ref(kivo::convert::int_to_text(serverRequests.size()))},
                    {"Notification Armed", notice.has_message() ? "Yes" : "No"}});
  notice.post();
}

Dialog& Dialog::writeServerResponse(uint32_t requestId, Shared::OwnedTree response) {
  shared->writeServerResponse(*shared->findDialog(*this), requestId, std::move(response));
  return *this;
}

Dialog& Dialog::cancelServerRequest(uint32_t requestId) {
  shared->logDebug("Sip::Dialog::cancelServerRequest", "",
                   {{"Request Id", string_ref(kivo::convert::uint_to_text(requestId))}});
  shared->cancelServerRequest(requestId);
  return *this;
}

auto_ptr<Shared::ClientRequestId>& Dialog::writeClientRequest(auto_ptr<Shared::ClientRequestId>& out,
                                                              Shared::OwnedTree request, Shared::ResponseCallback r,
                                                              Shared::ErrorCallback e) {
  out = shared->writeClientRequest(*this, std::move(request), std::move(r), std::move(e));
  return out;
}

Dialog& Dialog::writeACK(Shared::OwnedTree response, Shared::OwnedTree ack) {
  shared->writeACK(*this, std::move(response), std::move(ack));
  return *this;
}

void Dialog::writeMessage(Shared::OwnedTree message) {
  Shared::DialogInfo& record = *shared->findDialog(*this);
  Shared::setDialogResponseHeaders(record, *message);
  if (record.localContact) {
    shared->updateContactHeader(*message, &record);
    shared->transactionLayer->send_message(std::move(message));
    return;
  }
  shared->writeMessage(std::move(message));
}

Dialog& Dialog::setLocalUri(const tree& from) {
  shared->setDialogLocalUri(*this, from);
  return *this;
}

}  // namespace Sip
