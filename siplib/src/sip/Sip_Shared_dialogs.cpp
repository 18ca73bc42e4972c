// The account's SIP context: dialog-forming requests from the caller's
// side, the dialogs their responses make (early ones from reliable
// provisional responses, with PRACK), cancelling them with CANCEL, and the
// ACK of a 2xx.
#include "Sip_Shared.h"
#include "SipText.h"
#include "kivo_convert.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_net_sip_layer_transaction.h"

namespace Sip {

using kivo::auto_ptr;
using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
namespace layer = kivo::network::sip::layer;

namespace {

bool is_provisional(const tree& response) { return text::attr(response, "code").view().starts_with("1"); }
bool is_success(const tree& response) { return text::attr(response, "code").view().starts_with("2"); }

Shared::ErrorStack timed_out() {
  auto errors = kivo::shared_ptr<kivo::error_stack>(new kivo::error_stack);
  errors->push(kivo::network::sip::error::transaction_timed_out, kivo::network::sip::error::domain(), KIVO_HERE);
  return errors;
}

// RFC 3262: a provisional response other than 100 that requires 100rel and
// carries an RSeq.
bool is_reliable(const tree& response) {
  if (!is_provisional(response) || text::attr(response, "code") == string_ref("100")) return false;
  const tree& headers = response["Headers"];
  const tree* require = headers.find("Require-List");
  if (!require || !headers.find("RSeq")) return false;
  for (const auto& option : require->children)
    if (kivo::equals_ignore_case(option->name, "100rel")) return true;
  return false;
}

const tree* first_contact(const tree& message) { return message["Headers"].find("Contact-List", "Contact"); }

void rename(tree& node, const char* name) { node.name = kivo::stable_string(string_ref(name)); }

}  // namespace

// ---- the caller's handle

Shared::DialogCreationHandle::DialogCreationHandle(Shared& s) : shared(&s), source(s.dispatcher()) {}

Shared::DialogCreationHandle::~DialogCreationHandle() {
  if (shared) shared->cancelCreateDialog(this, reason, warning);
  source.cancel_all();
}

// ---- sending a dialog-forming request

auto_ptr<Shared::DialogCreationHandle> Shared::createDialog(OwnedTree request, OwnedTree closingRequest,
                                                            DialogResponseCallback onResponse, ErrorCallback onError) {
  startGlobalContactDiscovery(0);
  auto handle = auto_ptr<DialogCreationHandle>(new DialogCreationHandle(*this));
  auto record = auto_ptr<DialogCreationInfo>(new DialogCreationInfo);
  record->handle = handle.get();
  record->responseCallback = std::move(onResponse);
  record->errorCallback = std::move(onError);
  tree& r = *request;
  tree& headers = r["Headers"];
  const string_ref tag = layer::message::parameter_value(headers["From"], "tag");
  if (!tag.empty()) {
    record->localTag = string(tag);
  } else {
    record->localTag = newTag();
    headers["From"]["Params"].attributes.set("tag", string_ref(record->localTag));
  }
  tree& callId = headers["Call-ID"];
  if (!callId.data.empty()) {
    record->callId = string(callId.data);
  } else {
    record->callId = newCallId();
    callId.data = kivo::stable_string(string_ref(record->callId));
  }
  tree& cseq = headers["CSeq"];
  cseq.attributes.set("method", text::attr(r, "method"));
  cseq.data = kivo::stable_string(string_ref(kivo::convert::int_to_text(record->nextCSeq++)));
  applyOutboundProxies(currentRouteSet, r);
  record->request = std::move(request);
  record->closingRequest = std::move(closingRequest);
  if (isDelayingRequestsWaitingForGlobalContact() || isDelayingRequestsWaitingForRegistration()) {
    delayedDialogCreations.insert(0, std::move(record));
  } else {
    updateContactHeader(*record->request, nullptr);
    const uint32_t tid = startClientTransaction(*record->request);
    pendingDialogCreations[tid] = std::move(record);
  }
  return handle;
}

// ---- cancelling

void Shared::cancelCreateDialog(DialogCreationHandle* handle, const Sip::Reason& reason, const Sip::Warning& warning) {
  for (auto& p : pendingDialogCreations) {
    DialogCreationInfo& record = *p.second;
    if (record.handle != handle) continue;
    record.handle = nullptr;
    record.cancelState = 1;
    record.cancelReason = reason;
    record.cancelWarning = warning;
    // RFC 3261 9.1: no CANCEL before a provisional response; the first
    // one that arrives sends it.
    if (record.provisionalReceived) {
      createAndWriteCancelRequestFor(p.first, record.cancelReason, record.cancelWarning);
      record.cancelState = 2;
    }
    return;
  }
  for (int32_t i = 0; i < delayedDialogCreations.size(); ++i) {
    if (delayedDialogCreations[i]->handle != handle) continue;
    delayedDialogCreations[i]->handle = nullptr;
    delayedDialogCreations.erase(i);
    return;
  }
}

void Shared::createAndWriteCancelRequestFor(uint32_t transactionId, const Sip::Reason& reason, const Sip::Warning& warning) {
  auto cancel = transactionLayer->create_cancel(transactionId);
  if (!cancel) return;
  if (!reason.protocol.empty() || !reason.cause.empty() || !reason.text.empty()) reason.write(*cancel);
  if (!warning.isEmpty()) warning.write(*cancel);
  pendingCancels.insert(startClientTransaction(*cancel));
}

// ---- ACK

auto_ptr<tree> Shared::createACK(Dialog& dialog, const tree& invite, const tree& response) {
  return createACK(*findDialog(dialog), invite, response);
}

auto_ptr<tree> Shared::createACK(DialogInfo& record, const tree& invite, const tree& response) {
  auto ack = auto_ptr<tree>(new tree(string_ref("Request")));
  tree& a = *ack;
  a.attributes.set("method", "ACK");
  a.attributes.set("version", "SIP/2.0");
  for (const char* name : {"host-name", "host", "port", "transport"}) a.attributes.set(name, text::attr(invite, name));
  if (text::attr(a, "transport").empty()) a.attributes.set("transport", text::attr(response, "transport"));
  tree& headers = a["Headers"];
  headers["Max-Forwards"].data = kivo::stable_string(string_ref("70"));
  headers["To"] = record.remoteUri;
  rename(headers["To"], "To");
  headers["From"] = record.localUri;
  rename(headers["From"], "From");
  headers["Call-ID"].data = kivo::stable_string(string_ref(record.callId));
  headers["Via-List"]["Via"]["Params"].attributes.set(
      "branch", layer::message::parameter_value(response["Headers"]["Via-List"]["Via"], "branch"));
  tree& cseq = headers["CSeq"];
  cseq = invite["Headers"]["CSeq"];
  rename(cseq, "CSeq");
  cseq.attributes.set("method", "ACK");
  if (!settings->Optional.EnableIncorrectLegacy2xxAckBehavior) {
    fillDialogRequestRoute(record, a);
  } else {
    // The legacy peers want the ACK where the INVITE went.
    tree destination(string_ref("Destination"));
    destination.attributes = a.attributes;
    fillDialogRequestRoute(record, a);
    for (const char* name : {"host-name", "host", "port", "transport"})
      a.attributes.set(name, text::attr(destination, name));
  }
  return ack;
}

void Shared::writeAckKeepingBranch(OwnedTree ack) {
  // The transaction layer's stateless send draws a new branch; this ACK
  // keeps the one it was built with.
  updateContactHeader(*ack, nullptr);
  transactionLayer->outgoing_hook(*ack);
  transactionLayer->transport().do_send(std::move(ack));
}

void Shared::acknowledgeAndClose(DialogCreationInfo& creation, const tree& response) {
  DialogInfo& early = *creation.earlyDialog;
  if (text::attr(*creation.request, "method") == string_ref("INVITE") && is_success(response)) {
    early.last2xx.reset(new tree(response));
    early.ack = createACK(early, *creation.request, *early.last2xx);
    writeAckKeepingBranch(OwnedTree(new tree(*early.ack)));
  }
  if (!creation.closingRequest) return;
  keepClosingRequest(early, writeDialogRequest(early, nullptr, std::move(creation.closingRequest), ResponseCallback(),
                                               ErrorCallback()));
}

// ---- dialogs made by responses

auto_ptr<Dialog> Shared::createDialogFromResponse(DialogCreationInfo& creation, const tree& response, string_ref handler,
                                                  bool earlySession) {
  const tree& headers = response["Headers"];
  auto record = auto_ptr<DialogInfo>(new DialogInfo);
  if (const tree* rr = headers.find("Record-Route-List"))
    for (int32_t i = rr->child_count() - 1; i >= 0; --i) rename(record->routeSet.add(rr->child(i)), "Route");
  if (const tree* contact = first_contact(response)) {
    record->remoteTarget = *contact;
  } else if (creation.provisionalContact) {
    record->remoteTarget = std::move(*creation.provisionalContact);
    creation.provisionalContact.reset();
  } else if (!currentRouteSet.empty()) {
    record->remoteTarget = currentRouteSet[0];
    rename(record->remoteTarget, "Contact");
    const string using_contact = formatUri(record->remoteTarget["Uri"]);
    logDebug(handler, "\nWarning, non-standard hack used.",
             {{"Reason", earlySession ? string_ref("The response to a dialog establishing request is missing the mandatory Contact field.")
                                      : string_ref("The final response to a dialog establishing request is missing the mandatory "
                                        "Contact field.")},
              {"Using Contact", using_contact}});
  }
  rename(record->remoteTarget, "Contact");
  record->localSeqNo = uint32_t(creation.nextCSeq);
  record->callId = creation.callId;
  record->localTag = creation.localTag;
  record->remoteTag = string(layer::message::parameter_value(headers["To"], "tag"));
  if (const tree* to = headers.find("To")) record->remoteUri = *to;
  if (const tree* from = headers.find("From")) record->localUri = *from;
  rename(record->remoteUri, "To");
  rename(record->localUri, "From");
  saveAllowList(*record, headers);
  const char* failure = nullptr;
  if (!record->remoteTarget.find("Uri"))
    failure = "Cannot determine remote target from the response. (Missing or malformed Contact header.)";
  else if (!record->remoteUri.find("Uri"))
    failure = "Cannot determine remote URI from the response. (Missing or malformed To header.)";
  else if (!record->localUri.find("Uri"))
    failure = "Cannot determine local URI from the response. (Missing or malformed From header.)";
  const string key = record->key();
  // A live record is never replaced (a peer echoing an existing dialog's
  // tags must not take it over).
  if (!failure && dialogs.count(key)) failure = "The dialog of the response exists already.";
  if (failure) {
    logDebug(handler, "\nReceived an invalid final response to a dialog establishing request.", {{"Reason", failure}});
    return auto_ptr<Dialog>();
  }
  hackDialogRemoteTargetScheme(*record);
  auto dialog = auto_ptr<Dialog>(new Dialog(*this, key));
  record->dialog = dialog.get();
  logDialogCreated(handler, *record);
  dialogs[key] = std::move(record);
  return dialog;
}

auto_ptr<Shared::DialogCreationInfo> Shared::finalEraseAt(std::map<uint32_t, auto_ptr<DialogCreationInfo>>::iterator at) {
  auto record = std::move(at->second);
  pendingDialogCreations.erase(at);
  requestFinished(*record->request);
  if (record->postponedRequests.empty()) return record;
  logDebug("Sip::Shared::finalEraseAt", "\nReactivating postponed early server transaction request(s).",
           {{"Call-ID", record->callId},
            {"Request Count", string_ref(kivo::convert::int_to_text(record->postponedRequests.size()))}});
  for (ServerRequest& postponed : record->postponedRequests)
    messageSource->post(kivo::make_fun_message(KIVO_HERE, [this, id = postponed.id, q = std::move(postponed.request)]() mutable {
      requestHandler(id, std::move(q));
    }));
  record->postponedRequests.clear();
  return record;
}

namespace {
void post_dialog_response(Shared::DialogCreationInfo& record, auto_ptr<Dialog> dialog, Shared::OwnedTree request,
                          Shared::OwnedTree response) {
  if (!record.handle || !record.responseCallback) return;
  record.handle->source.post(kivo::make_fun_message(
      KIVO_HERE, [cb = record.responseCallback, d = std::move(dialog), q = std::move(request),
                  r = std::move(response)]() mutable { cb(std::move(d), std::move(q), std::move(r)); }));
}

void post_dialog_error(Shared::DialogCreationInfo& record, Shared::ErrorStack errors) {
  if (!record.handle || !record.errorCallback) return;
  record.handle->source.post(kivo::make_fun_message(KIVO_HERE, [cb = record.errorCallback, errors]() { cb(errors); }));
}
}  // namespace

void Shared::createDialogResponseHandler(std::map<uint32_t, auto_ptr<DialogCreationInfo>>::iterator at, OwnedTree response) {
  static const char* const handler = "Sip::Shared::createDialogResponseHandler";
  DialogCreationInfo& pending = *at->second;
  if (is_provisional(*response)) {
    if (const tree* contact = first_contact(*response)) pending.provisionalContact.reset(new tree(*contact));
    pending.provisionalReceived = true;
    if (pending.cancelState == 0) {
      post_dialog_response(pending, auto_ptr<Dialog>(), OwnedTree(), std::move(response));
    } else if (pending.cancelState == 1) {
      createAndWriteCancelRequestFor(at->first, pending.cancelReason, pending.cancelWarning);
      pending.cancelState = 2;
    }
    return;
  }
  auto record = finalEraseAt(at);
  const bool success = is_success(*response);
  auto dialog = success ? createDialogFromResponse(*record, *response, handler, false) : auto_ptr<Dialog>();
  if (dialog) dialog->closingRequest = std::move(record->closingRequest);
  if (record->cancelState != 0) {
    // Cancelled too late: the 2xx is acknowledged and the dialog closed
    // at once (its handle's end sends the prepared BYE).
    if (dialog && text::attr(*record->request, "method") == string_ref("INVITE")) {
      DialogInfo& made = *findDialog(*dialog);
      made.last2xx = std::move(response);
      made.ack = createACK(made, *record->request, *made.last2xx);
      writeAckKeepingBranch(OwnedTree(new tree(*made.ack)));
    }
    return;
  }
  if (success && !dialog) return post_dialog_error(*record, timed_out());
  post_dialog_response(*record, std::move(dialog), std::move(record->request), std::move(response));
}

void Shared::createDialogResponseHandlerForEarlySessionUpdates(std::map<uint32_t, auto_ptr<DialogCreationInfo>>::iterator at,
                                                               OwnedTree response) {
  static const char* const handler = "Sip::Shared::createDialogResponseHandlerForEarlySessionUpdates";
  DialogCreationInfo& pending = *at->second;
  const bool provisional = is_provisional(*response);
  const bool reliable = is_reliable(*response);
  if (pending.provisionalReceived || provisional) {
    pending.provisionalReceived = true;
    if (provisional) {
      if (pending.cancelState == 1) {
        createAndWriteCancelRequestFor(at->first, pending.cancelReason, pending.cancelWarning);
        pending.cancelState = 2;
        return;
      }
      if (pending.cancelState == 2) return;
      if (const tree* contact = first_contact(*response)) pending.provisionalContact.reset(new tree(*contact));
    }
  }
  if (reliable) {
    uint64_t rseq = 0;
    const char* failure = nullptr;
    string_ref rest;
    if (!kivo::convert::parse_uint(rseq, 1, 0xFFFFFFFFu, (*response)["Headers"]["RSeq"].data, &rest) || !rest.empty())
      failure = "Invalid RSeq header value.";
    else if (pending.hasLastRSeq && rseq != uint64_t(pending.lastRSeq) + 1)
      failure = "The response is either a retransmission or out of order.";
    if (failure) {
      logDebug(handler, "\nIgnoring reliable provisional response.", {{"Reason", failure}});
      return;
    }
    pending.hasLastRSeq = true;
    pending.lastRSeq = uint32_t(rseq);
  }
  auto_ptr<Dialog> dialog;
  bool failed = false;
  if (!pending.earlyDialog && (is_success(*response) || reliable)) {
    dialog = createDialogFromResponse(pending, *response, handler, true);
    failed = !dialog;
    if (dialog) {
      pending.earlyDialog = findDialog(*dialog);
      pending.earlyDialog->creation = &pending;
    }
  }
  if (pending.cancelState == 0) {
    if (failed) {
      post_dialog_error(pending, timed_out());
    } else {
      OwnedTree request;
      if (!provisional) {
        request.reset(new tree(*pending.request));
        if (pending.earlyDialog) {
          if (pending.earlyDialog->dialog)
            pending.earlyDialog->dialog->closingRequest = std::move(pending.closingRequest);
          else
            acknowledgeAndClose(pending, *response);
        }
      } else if (reliable) {
        auto prack = newRequest("PRACK");
        tree& rack = (*prack)["Headers"]["RAck"];
        rack.attributes.set("rseq", string_ref(kivo::convert::uint_to_text(pending.lastRSeq)));
        rack.attributes.set("cseq", string_ref((*pending.request)["Headers"]["CSeq"].data));
        rack.attributes.set("method", text::attr(*pending.request, "method"));
        DialogInfo& early = *pending.earlyDialog;
        early.prackRequests.push_back(
            writeDialogRequest(early, nullptr, std::move(prack), ResponseCallback(), ErrorCallback()));
      }
      post_dialog_response(pending, std::move(dialog), std::move(request), std::move(response));
    }
  } else if (pending.earlyDialog) {
    acknowledgeAndClose(pending, *response);
  }
  if (!provisional) {
    auto record = finalEraseAt(at);
    if (record->earlyDialog) {
      DialogInfo* early = record->earlyDialog;
      early->creation = nullptr;
      record->earlyDialog = nullptr;
      eraseIfFinished(early);
    }
  }
}

void Shared::createDialogResponseError(std::map<uint32_t, auto_ptr<DialogCreationInfo>>::iterator at, ErrorStack errors) {
  auto record = finalEraseAt(at);
  if (record->cancelState == 0) post_dialog_error(*record, errors);
  if (DialogInfo* early = record->earlyDialog) {
    early->creation = nullptr;
    record->earlyDialog = nullptr;
    eraseIfFinished(early);
  }
}

// ---- forks

bool Shared::endForkedDialog(const tree& response) {
  if (!is_success(response)) return false;
  const tree& headers = response["Headers"];
  if (text::attr(headers["CSeq"], "method") != string_ref("INVITE")) return false;
  // Another fork of a request whose dialog exists: same Call-ID and our
  // tag, another remote tag.
  string prefix(headers["Call-ID"].data);
  prefix.append(layer::message::parameter_value(headers["From"], "tag"));
  text::lowerInPlace(prefix);
  const DialogInfo* sibling = nullptr;
  for (auto it = dialogs.lower_bound(prefix); it != dialogs.end() && it->first.view().starts_with(prefix.view()); ++it)
    if (it->second->callId.size() + it->second->localTag.size() == prefix.size()) sibling = it->second.get();
  if (!sibling || dialogs.count(responseDialogId(response))) return false;
  DialogCreationInfo creation;
  creation.callId = sibling->callId;
  creation.localTag = sibling->localTag;
  creation.nextCSeq = int32_t(sibling->localSeqNo);
  auto dialog = createDialogFromResponse(creation, response, "Sip::Shared::responseHandler", false);
  if (!dialog) return true;
  // RFC 3261 13.2.2.4: acknowledge it, then end it.
  DialogInfo& made = *findDialog(*dialog);
  tree invite(string_ref("Request"));
  invite["Headers"]["CSeq"] = headers["CSeq"];
  made.last2xx.reset(new tree(response));
  made.ack = createACK(made, invite, response);
  writeAckKeepingBranch(OwnedTree(new tree(*made.ack)));
  dialog->closingRequest = newRequest("BYE");
  logDebug("Sip::Shared::responseHandler", "\nEnding the dialog of another fork.", {{"Dialog Id", made.key()}});
  return true;
}

}  // namespace Sip
