#include "XmppUserAgent.h"

#include "XmppContacts.h"
#include "XmppShared.h"
#include "kivo_incident.h"

using kivo::string;
using kivo::string_ref;

namespace Xmpp {

namespace {

string callTag(string_ref parent, const void* self) {
  string tag(parent);
  tag.append("XmppCall[");
  static const char digits[] = "0123456789ABCDEF";
  const uintptr_t v = reinterpret_cast<uintptr_t>(self);
  bool started = false;
  for (int shift = int(sizeof(v) * 8) - 4; shift >= 0; shift -= 4) {
    const unsigned d = unsigned(v >> shift) & 15;
    if (d || started || shift == 0) {
      tag.append(digits[d]);
      started = true;
    }
  }
  tag.append(']');
  return tag;
}

bool live(Call::State s) { return s == Call::Trying || s == Call::Ringing || s == Call::Established; }

}  // namespace

JingleService::~JingleService() = default;

// ---- Call -------------------------------------------------------------------

string_ref Call::stateText(int32_t state) noexcept {
  static const char* const texts[] = {"Trying", "Ringing", "Established", "Terminated", "Unauthorized", "CalledPartyBusy", "Error"};
  return state >= Trying && state <= Error ? string_ref(texts[state]) : string_ref("!!!");
}

Call::Call(kivo::shared_ptr<Shared> shared, string_ref parentTag, State state)
    : shared_(std::move(shared)),
      logTag_(callTag(parentTag, this)),
      state_(state),
      stateNotification_(shared_->dispatcher()),
      theirOfferNotification_(shared_->dispatcher()),
      theirAnswerNotification_(shared_->dispatcher()) {}

Call::~Call() {
  if (live(state_)) {
    log("Xmpp::Call::terminate", "Call destroyed.");
    if (JingleService* j = jingle()) j->terminate(sessionId_, state_ == Established ? "success" : "cancel");
    state_ = Terminated;
  }
  if (JingleService* j = jingle(); j && !sessionId_.empty()) j->unregisterCall(sessionId_);
}

JingleService* Call::jingle() const { return shared_->jingle(); }

void Call::log(string_ref method, string_ref reason) const {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logTag_); r.entry) {
    r.append_message(method);
    r.add_field("Session Id", string_ref(sessionId_));
    r.add_field("Reason", reason);
  }
}

void Call::setState(State s) {
  if (s == state_) return;
  state_ = s;
  if (!stateCallback_) return;
  stateNotification_.reset();
  stateNotification_.set(kivo::make_fun_message(KIVO_HERE, [this] {
    if (stateCallback_) stateCallback_();
  }));
  stateNotification_.post();
}

void Call::setStateCallback(kivo::callback<void()> cb) { stateCallback_ = std::move(cb); }

void Call::setTheirOfferCallback(kivo::callback<void()> cb) {
  theirOfferCallback_ = std::move(cb);
  if (theirOfferPending_) setTheirOffer({});
}

void Call::setStateError(string_ref text) {
  log("Xmpp::Call::setStateError", text);
  if (live(state_))
    if (JingleService* j = jingle()) j->terminate(sessionId_, "general-error");
  setState(Error);
}

void Call::terminated(string_ref text) {
  log("Xmpp::Call::terminated", text);
  setState(Terminated);
}

void Call::setTheirOffer(kivo::auto_ptr<SessionDescription> d) {
  if (d) theirDescription_ = std::move(d);
  theirOfferPending_ = true;
  if (!theirOfferCallback_) return;
  theirOfferNotification_.reset();
  theirOfferNotification_.set(kivo::make_fun_message(KIVO_HERE, [this] {
    if (theirOfferCallback_) theirOfferCallback_();
  }));
  theirOfferNotification_.post();
}

void Call::setTheirAnswer(kivo::auto_ptr<SessionDescription> d) {
  theirAnswer_ = std::move(d);
  setState(Established);
}

void Call::setTheirUpdatedAnswer(kivo::auto_ptr<SessionDescription> d) {
  theirAnswer_ = std::move(d);
  theirAnswerNotification_.post();
}

void Call::makeOffer(const SessionDescription& ours, kivo::callback<void()> answered) {
  if (JingleService* j = jingle()) j->makeOffer(*this, ours);
  theirAnswerNotification_.reset();
  // The held message also marks the offer as outstanding, so it is set even
  // for a caller that wants no notification.
  theirAnswerNotification_.set(kivo::make_fun_message(KIVO_HERE, [cb = std::move(answered)] {
    if (cb) cb();
  }));
}

bool Call::canMakeOffer() const {
  const JingleService* j = jingle();
  return state_ == Established && !theirAnswerNotification_.has_message() && !theirOfferPending_ && j &&
         j->canMakeOffer(*this);
}

void Call::acceptTheirOffer(const SessionDescription& ours) {
  theirOfferPending_ = false;
  if (JingleService* j = jingle()) j->acceptTheirOffer(*this, ours);
}

void Call::rejectTheirOffer() {
  theirOfferPending_ = false;
  if (JingleService* j = jingle()) j->rejectTheirOffer(*this);
}

// ---- IncomingCall -----------------------------------------------------------

IncomingCall::IncomingCall(kivo::shared_ptr<Shared> shared, const Jid& caller, kivo::auto_ptr<SessionDescription> offer,
                           string_ref sessionId)
    : shared_(std::move(shared)),
      stateNotification_(shared_->dispatcher()),
      caller_(caller),
      offer_(std::move(offer)),
      sessionId_(sessionId) {
  if (JingleService* j = shared_->jingle()) j->registerIncomingCall(sessionId_, this);
}

IncomingCall::~IncomingCall() {
  if (JingleService* j = shared_->jingle()) j->unregisterIncomingCall(sessionId_);
}

void IncomingCall::setState(State s) {
  if (s == state_) return;
  state_ = s;
  stateNotification_.post();
}

kivo::auto_ptr<Call> IncomingCall::accept(const SessionDescription& ours, string_ref parentTag) {
  setState(Accepted);
  kivo::auto_ptr<Call> call(new Call(shared_, parentTag, Call::Established));
  call->initiator_ = caller_;
  call->peer_ = caller_;
  call->theirDescription_ = std::move(offer_);
  call->sessionId_ = sessionId_;
  if (JingleService* j = shared_->jingle()) {
    j->registerCall(sessionId_, call.get());
    j->sessionAccept(*call, ours);
  }
  return call;
}

void IncomingCall::reject(string_ref reason) {
  setState(Rejected);
  if (JingleService* j = shared_->jingle()) j->terminate(sessionId_, reason);
}

void IncomingCall::rejectBusy() { reject("busy"); }
void IncomingCall::rejectFailedApplication() { reject("failed-application"); }

void IncomingCall::ringing() {
  if (JingleService* j = shared_->jingle()) j->sendSessionInfo(sessionId_, "ringing");
}

// ---- UserAgent --------------------------------------------------------------

UserAgent::UserAgent(kivo::network::communicator2& comm, kivo::auto_ptr<Settings> settings, string_ref parentLogTag)
    : shared_(new Shared(comm, settings ? *settings : Settings(), parentLogTag)),
      notification_(shared_->dispatcher()) {}

UserAgent::~UserAgent() {
  setJingle(nullptr);
  notification_.reset();
  while (!incoming_.empty()) incoming_.pop_front();
}

void UserAgent::setJingle(JingleService* jingle) {
  if (JingleService* old = shared_->jingle()) old->setIncomingCallHandler({});
  shared_->setJingle(jingle);
  if (jingle)
    jingle->setIncomingCallHandler(kivo::callback<void(kivo::auto_ptr<IncomingCall>)>(this, &UserAgent::incomingCall));
}

void UserAgent::setPresence(PresenceStore* presence) {
  shared_->setPresence(presence);
  shared_->contacts().setPresence(presence);
}

void UserAgent::incomingCall(kivo::auto_ptr<IncomingCall> call) {
  if (!call) return;
  incoming_.push_back(std::move(call));
  notification_.post();
}

kivo::auto_ptr<IncomingCall> UserAgent::nextIncomingCall() {
  if (incoming_.empty()) return {};
  return incoming_.take_front();
}

const IncomingCall* UserAgent::peekIncomingCall() const noexcept {
  return incoming_.empty() ? nullptr : incoming_.front().get();
}

void UserAgent::notifyIncomingCall(kivo::auto_ptr<kivo::message> m) {
  notification_.reset();
  notification_.set(std::move(m));
  if (!incoming_.empty()) notification_.post();
}

kivo::auto_ptr<Call> UserAgent::newCall(kivo::auto_ptr<CallTarget> target, string_ref parentLogTag) {
  kivo::auto_ptr<Call> call(new Call(shared_, parentLogTag, Call::Trying));
  Shared& shared = *shared_;
  call->target_ = std::move(target);
  if (!call->target_) call->target_.reset(new CallTarget);
  call->initiator_ = shared.boundJid;
  JingleService* j = shared.jingle();
  if (j) {
    call->sessionId_ = j->generateSessionId();
    j->registerCall(call->sessionId_, call.get());
  }
  CallTarget& t = *call->target_;
  bool found = !t.jid.resource.empty();
  if (!found) found = shared.contacts().findCapableResource(t.jid, t.jid, VoiceCapability);
  call->peer_ = t.jid;
  if (found) {
    if (j) j->sessionInitiate(*call, t.offer);
  } else {
    string text("Could not find resource with 'voice-v1' capability for '");
    text.append(t.jid.toString(t.jid.resource));
    text.append("'.");
    call->setStateError(text);
  }
  return call;
}

}  // namespace Xmpp
