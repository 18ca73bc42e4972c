// The incoming call: answers a received INVITE (ringing, early media,
// accept, reject, redirect, ignore), handles the requests of the early
// dialog and CANCEL, and turns into a call when accepted.
#include "Sip_Call.h"

#include "SipText.h"
#include "kivo_convert.h"
#include "kivo_incident.h"
#include "kivo_net_sip_layer_message.h"
#include "kivo_random_uniform.h"
#include "kivo_sdp.h"

namespace Sip {

using kivo::auto_ptr;
using kivo::string;
using kivo::string_ref;
using kivo::xml::tree;
namespace layer = kivo::network::sip::layer;

string_ref IncomingCall::stateName(int32_t s) noexcept {
  static const char* const names[] = {"Incoming", "Accepted", "Rejected", "Missed", "Ignored", "Forwarded", "Failed"};
  return s >= 0 && s < 7 ? string_ref(names[s]) : string_ref("!!!");
}

IncomingCall::IncomingCall(Shared& s, kivo::shared_ptr<Monikers> list, auto_ptr<Dialog> d, uint32_t id, OwnedTree q)
    : shared(&s),
      monikers(std::move(list)),
      stateChanged(s.dispatcher()),
      talkRequested(s.dispatcher()),
      dialog(std::move(d)),
      requestId(id),
      invite(std::move(q)) {
  shared->addReference();
  logTag = text::identityName(shared->correlationId(), "SipIncomingCall", this);
  shared->getCallerVerification(verification, *invite);
  if (const tree* body = invite->find("Body"); body && !body->data.empty()) {
    offer.reset(new Call::ReceivedSdp);
    if (!Call::readSdp(*invite, *shared, logTag, *offer)) {
      offer.reset();
      state_ = Failed;
    }
  }
  callId_ = shared->dialogCallId(*dialog);
  if (state_ == Failed) {
    auto r = Call::createResponse(*shared, "488", "Not Acceptable Here", *invite);
    Warning(string_ref("Unable to parse the body. It is either a bug in our software or the body is not RFC 4566 "
                       "compliant."))
        .write(*r);
    send(std::move(r));
  } else {
    dialog->notifyServerRequest(kivo::make_fun_message(KIVO_HERE, [this] { serverRequestHandler(); }));
  }
  if (monikers) monikers->push_back(Moniker{this});
}

IncomingCall::~IncomingCall() {
  stateChanged.reset();
  talkRequested.reset();
  if (monikers)
    for (int32_t i = 0; i < monikers->size(); ++i)
      if ((*monikers)[i].call == this) {
        monikers->erase(i);
        break;
      }
  offer.reset();
  invite.reset();
  dialog.reset();
  Shared* s = shared;
  shared = nullptr;
  s->releaseReference();
}

const IncomingCall::Sdp* IncomingCall::theirOffer() const noexcept { return offer ? offer->sdp.get() : nullptr; }

void IncomingCall::notifyStateChanged(auto_ptr<kivo::message> m) { stateChanged.set(std::move(m)); }
void IncomingCall::cancelStateChanged() { stateChanged.reset(); }
void IncomingCall::notifyTalkRequested(auto_ptr<kivo::message> m) { talkRequested.set(std::move(m)); }
void IncomingCall::cancelTalkRequested() { talkRequested.reset(); }

void IncomingCall::setState(State next) {
  state_ = next;
  stateChanged.post();
}

void IncomingCall::send(OwnedTree response) {
  if (dialog) dialog->writeServerResponse(requestId, std::move(response));
}

// ---- answering the INVITE

void IncomingCall::ringing() { send(Call::createResponse(*shared, "180", "Ringing", *invite)); }

void IncomingCall::sessionProgress(const Sdp& sdp) {
  auto r = Call::createResponse(*shared, "183", "Session Progress", *invite);
  (*r)["Headers"]["Content-Type"].attributes.set("type", "application/sdp");
  (*r)["Body"].data = kivo::stable_string(string_ref(kivo::sdp::to_text(sdp)));
  send(std::move(r));
}

void IncomingCall::mergeExtraHeaders(tree& headers, const kivo::array<tree>& extraHeaders) {
  for (int32_t i = headers.child_count() - 1; i >= 0; --i)
    for (const tree& extra : extraHeaders)
      if (kivo::equals_ignore_case(headers.child(i).name, extra.name)) {
        headers.remove(i);
        break;
      }
  for (const tree& extra : extraHeaders) headers.add(extra);
}

auto_ptr<Call> IncomingCall::accept(const Sdp& sdp, string_ref correlation, const kivo::array<tree>& extraHeaders) {
  if (!dialog) return auto_ptr<Call>();
  auto ok = Call::createResponse(*shared, "200", "OK", *invite);
  mergeExtraHeaders((*ok)["Headers"], extraHeaders);
  auto copy = auto_ptr<Sdp>(new Sdp(sdp));
  Call::disableSdesIfNecessary(*copy, *shared, logTag);
  (*ok)["Headers"]["Content-Type"].attributes.set("type", "application/sdp");
  (*ok)["Body"].data = kivo::stable_string(string_ref(kivo::sdp::to_text(*copy)));
  setState(Accepted);
  dialog->writeServerResponse(requestId, OwnedTree(new tree(*ok)));
  dialog->notice.reset();
  return auto_ptr<Call>(new Call(*shared, std::move(dialog), std::move(offer), std::move(ok), *invite, correlation));
}

void IncomingCall::reject(string_ref code, string_ref phrase, const Warning& warning,
                          const kivo::array<tree>& extraHeaders) {
  auto r = Call::createResponse(*shared, code, phrase, *invite);
  mergeExtraHeaders((*r)["Headers"], extraHeaders);
  warning.write(*r);
  setState(Rejected);
  send(std::move(r));
}

void IncomingCall::rejectBusy(const Warning& w, const kivo::array<tree>& extra) { reject("486", "Busy Here", w, extra); }

void IncomingCall::rejectNotAcceptable(const Warning& w) { reject("488", "Not Acceptable Here", w, {}); }

void IncomingCall::rejectTemporarilyUnavailable(const Warning& w) {
  reject("480", "Temporarily Unavailable", w, {});
}

void IncomingCall::redirect(const Address& target) {
  Address to = target;
  if (to.scheme.empty()) to.scheme = kivo::stable_string(shared->sipScheme());
  if (to.host.empty()) {
    to.host = kivo::stable_string(string_ref(shared->getSettings().Domain));
    to.port = kivo::stable_string(string_ref(shared->getSettings().Optional.DomainPort));
  }
  auto r = Call::createResponse(*shared, "302", "Moved Temporarily", *invite);
  tree& headers = (*r)["Headers"];
  headers.remove_all("Contact-List");
  to.writeNameAddr(headers.add("Contact-List").add("Contact"), shared->sipScheme());
  setState(Forwarded);
  send(std::move(r));
}

void IncomingCall::ignore() {
  if (dialog) dialog->cancelServerRequest(requestId);
  setState(Ignored);
}

// ---- CANCEL and the early dialog

bool IncomingCall::cancelMatches(const tree& cancel) {
  const tree& a = cancel["Headers"]["Via-List"]["Via"];
  const tree& b = (*invite)["Headers"]["Via-List"]["Via"];
  if (layer::message::parameter_value(a, "branch") != layer::message::parameter_value(b, "branch") ||
      text::attr(a, "host") != text::attr(b, "host") || text::attr(a, "port") != text::attr(b, "port"))
    return false;
  if (state_ != Incoming) return true;
  reason_.fromHeaders(cancel);
  setState(Missed);
  send(Call::createResponse(*shared, "487", "Request Terminated", *invite));
  return true;
}

void IncomingCall::serverRequestHandler() {
  if (!dialog || dialog->serverRequests.empty()) return;
  Shared::ServerRequest next = dialog->readServerRequest();
  dialog->notifyServerRequest(kivo::make_fun_message(KIVO_HERE, [this] { serverRequestHandler(); }));
  const tree& q = *next.request;
  const string method(text::attr(q, "method"));
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logTag); r.entry) {
    r.append_message("Sip::IncomingCall::serverRequestHandler");
    r.add_field("Request Id", string_ref(kivo::convert::uint_to_text(next.id)));
    r.add_field("Method", method);
  }
  auto answer = [&](string_ref code, string_ref phrase) {
    dialog->writeServerResponse(next.id, Call::createResponse(*shared, code, phrase, q));
  };
  if (method == "BYE") {
    if (state_ == Incoming) {
      reason_.fromHeaders(q);
      setState(Missed);
      send(Call::createResponse(*shared, "487", "Request Terminated", *invite));
    }
    return answer("200", "OK");
  }
  if (method == "INVITE") {
    const int32_t seconds = int32_t(shared->randomGenerator.draw(8)) + 1;
    dialog->writeServerResponse(next.id, shared->createServerResponse500WithRetryAfter(seconds, q));
    return;
  }
  if (method == "NOTIFY") {
    if (shared->getSettings().Optional.EnableBroadsoftRemoteControl &&
        kivo::equals_ignore_case(text::attr(q["Headers"]["Event"], "package"), "talk")) {
      answer("200", "OK");
      if (state_ == Incoming) talkRequested.post();
      return;
    }
    return answer("489", "Bad Event");
  }
  answer("501", "Not Implemented");
}

// ---- reading the INVITE

string IncomingCall::replaces() const {
  const tree* h = (*invite)["Headers"].find("Replaces");
  if (!h) return string();
  const int32_t callId = text::indexOf(*h, "call-id");
  const tree* params = h->find("Params");
  if (callId < 0 || !params) return string();
  const int32_t to = layer::message::parameter_index(params->attributes, "to-tag");
  const int32_t from = layer::message::parameter_index(params->attributes, "from-tag");
  if (to >= params->attributes.size() || from >= params->attributes.size()) return string();
  string key(h->attributes.at(callId).value);
  key.append(params->attributes.at(to).value);
  key.append(params->attributes.at(from).value);
  return key;
}

bool IncomingCall::replacesMatch(string_ref key) const {
  if (!dialog) return false;
  string lowered(key);
  text::lowerInPlace(lowered);
  return lowered == dialog->id;
}

bool IncomingCall::isGoogleVoice() const {
  const tree* h = (*invite)["Headers"].find("X-GoogleVoice");
  return h && h->data == string_ref("true");
}

void IncomingCall::remoteIdentity(CallerIds& out) const {
  shared->getRemoteIds(out, *invite, shared->sipScheme(), true);
}

void IncomingCall::remoteContact(Address& out) const { shared->getRemoteContactForIncomingCall(out, *invite); }

tree& IncomingCall::headers() { return (*invite)["Headers"]; }

const tree* IncomingCall::findSipHeader(string_ref name) { return headers().find(name); }

}  // namespace Sip
