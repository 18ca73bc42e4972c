#include "SiphoneXmppCall.h"

#include "SipText.h"
#include "SiphoneXmppUserAgent.h"
#include "XmppUserAgent.h"
#include "kivo_incident.h"

namespace Siphone {

using MediaSdp = MediaSession::Sdp;

namespace {

kivo::string logNameOf(Private::UserAgentCore<Xmpp>& core, const void* self) {
  return ::Sip::text::identityName(core.logName(), "SiphoneXmppCall", self);
}

kivo::auto_ptr<MediaSession> newSession(Private::UserAgentCore<Xmpp>& core, bool offering, int32_t holdState,
                                        int32_t desiredMedia, const void* self) {
  return core.shared().media().create(core.shared().nextCallNumber(), core.settings().rtp, offering, holdState,
                                      desiredMedia, core.msrp(), logNameOf(core, self));
}

}  // namespace

Call<Xmpp>::Call(Core& core, kivo::auto_ptr<::Xmpp::Jid> remote, int32_t holdState, int32_t desiredMedia)
    : BasicCall(core.shared().network().dispatcher(), newSession(core, true, holdState, desiredMedia, this),
                logNameOf(core, this)),
      core_(&core) {
  core.addReference();
  if (remote) remote_ = *remote;
  construct("Outgoing");
  startOurOffer();
}

Call<Xmpp>::Call(Core& core, kivo::auto_ptr<::Xmpp::IncomingCall> offer, int32_t holdState, int32_t desiredMedia)
    : BasicCall(core.shared().network().dispatcher(), newSession(core, false, holdState, desiredMedia, this),
                logNameOf(core, this)),
      core_(&core),
      incoming(std::move(offer)) {
  core.addReference();
  remote_ = incoming->caller();
  construct("Incoming");
  incomingCallStateChanged();
}

void Call<Xmpp>::construct(const char* direction) {
  registration = core_->shared().add(this);
  log("Siphone::Call<Xmpp>::Call", {{"Direction", direction}});
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry)
    r.append_message("Siphone::Call<Xmpp>::Call").add_field("Active Call Count", core_->shared().activeCallCount());
}

Call<Xmpp>::~Call() {
  log("Siphone::Call<Xmpp>::~Call");
  if (incoming) {
    incoming->cancelNotification();
    if (incoming->state() == ::Xmpp::IncomingCall::Pending) incoming->rejectBusy();
  }
  registration.reset();
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry)
    r.append_message("Siphone::Call<Xmpp>::~Call").add_field("Active Call Count", core_->shared().activeCallCount());
  source.cancel_all();
  // Everything that lives on the account's stack goes before the core:
  // destroying a live Jingle call ends its session.
  leaveCallGroup();
  jingle.reset();
  incoming.reset();
  session_.reset();
  core_->releaseReference();
}

// ------------------------------------------------------------ protocol part

kivo::string_ref Call<Xmpp>::signallingStateText() {
  return jingle ? ::Xmpp::Call::stateText(jingle->state()) : kivo::string_ref("nullptr");
}

// A Jingle call keeps no error stack of its own.
void Call<Xmpp>::signallingError(kivo::error_stack&) {}

void Call<Xmpp>::adoptJingleCall(kivo::auto_ptr<::Xmpp::Call> call) {
  jingle = std::move(call);
  jingle->setStateCallback(kivo::callback<void()>(this, &Call::callStateChanged));
  callStateChanged();
}

void Call<Xmpp>::acceptWith(const MediaSdp& sdp) {
  incoming->cancelNotification();
  kivo::auto_ptr<::Xmpp::Call> accepted = incoming->accept(sdp, logName_);
  incoming.reset();
  adoptJingleCall(std::move(accepted));
}

bool Call<Xmpp>::makeOffer(const MediaSdp& offer) {
  if (state_ == Trying || state_ == Ringing) {
    if (incoming) {
      if (incoming->state() != ::Xmpp::IncomingCall::Pending) terminate(ReasonIncomingMissed);
      else if (const MediaSdp* theirs = incoming->theirOffer()) processTheirInitialOffer(*theirs);
      else acceptWith(offer);
      return true;
    }
    // The session has started with the first offer: a second one before the
    // answer would start a second session to the same peer.
    if (jingle) return false;
    kivo::auto_ptr<::Xmpp::CallTarget> target(new ::Xmpp::CallTarget);
    target->jid = remote_;
    target->offer = offer;
    adoptJingleCall(core_->stack().newCall(std::move(target), logName_));
    return true;
  }
  if (state_ == Established && jingle && jingle->canMakeOffer()) {
    jingle->makeOffer(offer, kivo::callback<void()>(this, &Call::callOurOfferAnswered));
    return true;
  }
  return false;
}

void Call<Xmpp>::signalEarlyProgress(const MediaSdp*) {}

void Call<Xmpp>::answerTheirOffer(const MediaSdp* answer) {
  if (!incoming) {
    if (!jingle || jingle->state() != ::Xmpp::Call::Established) return;
    if (answer) jingle->acceptTheirOffer(*answer);
    else jingle->rejectTheirOffer();
    jingle->setTheirOfferCallback(kivo::callback<void()>(this, &Call::theirOfferChanged));
    return;
  }
  if (incoming->state() != ::Xmpp::IncomingCall::Pending) return terminate(ReasonIncomingMissed);
  if (answer) acceptWith(*answer);
  else terminate(ReasonRtpStartFailed);
}

bool Call<Xmpp>::theirOfferHasMedia(int32_t kind) {
  const MediaSdp* offer = incoming ? incoming->theirOffer() : jingle ? jingle->theirDescription() : nullptr;
  return offer && Rtp::Session::descriptionHasMedia(core_->shared().mediaContext(), core_->settings().rtp, kind, *offer);
}

void Call<Xmpp>::releaseSignalling(TerminateReason) {
  if (incoming) {
    incoming->cancelNotification();
    if (incoming->state() == ::Xmpp::IncomingCall::Pending) incoming->rejectFailedApplication();
    incoming.reset();
  }
  jingle.reset();
}

// --------------------------------------------------------------- handlers

void Call<Xmpp>::callStateChanged() {
  log("Siphone::Call<Xmpp>::callStateChanged");
  if (!jingle) return;
  switch (jingle->state()) {
    case ::Xmpp::Call::Trying:
      if (state_ != Trying) terminate(ReasonLogicError);
      break;
    case ::Xmpp::Call::Ringing:
      processRinging(jingle->theirAnswer(), 0);
      break;
    case ::Xmpp::Call::Established:
      if (state_ != Established) {
        processEstablished(jingle->theirAnswer());
        if (state_ != Established) return;
      }
      jingle->setTheirOfferCallback(kivo::callback<void()>(this, &Call::theirOfferChanged));
      break;
    case ::Xmpp::Call::Terminated:
      terminate(ReasonTerminated);
      break;
    case ::Xmpp::Call::Unauthorized:
      terminate(ReasonUnauthorized);
      break;
    case ::Xmpp::Call::CalledPartyBusy:
      terminate(ReasonCalledPartyBusy);
      break;
    default:
      terminate(ReasonSignalingError);
      break;
  }
}

void Call<Xmpp>::callOurOfferAnswered() {
  if (!jingle || !session_ || !ourOffer) return;
  if (const MediaSdp* answer = jingle->theirAnswer()) {
    session_->processTheirAnswer(*ourOffer, *answer, MediaSession::finalAnswer);
  } else {
    session_->ourOfferFailed(*ourOffer);
    ourOffer = session_->ourDescription();
  }
}

void Call<Xmpp>::theirOfferChanged() {
  if (!jingle || !session_ || !jingle->theirOfferPending()) return;
  const bool idle = session_->state() == MediaSession::NotInTransaction;
  if (const MediaSdp* offer = jingle->theirDescription()) {
    if (idle) session_->processTheirOffer(*offer);
    else answerTheirOffer(nullptr);  // busy with another exchange: refused
  } else if (idle) {
    session_->prepareOurOffer();
  }
}

void Call<Xmpp>::armIncoming() {
  incoming->cancelNotification();
  incoming->notifyStateChanged(kivo::make_fun_message(KIVO_HERE, &Call::incomingCallStateChanged, this));
}

void Call<Xmpp>::incomingCallStateChanged() {
  log("Siphone::Call<Xmpp>::incomingCallStateChanged");
  if (!incoming) return;
  armIncoming();
  // Declining or dropping the offer leaves the call to the engine; a caller
  // who gave up before the answer makes it a missed call.
  if (incoming->state() == ::Xmpp::IncomingCall::Cancelled && isIncomingActive(state_)) terminate(ReasonIncomingMissed);
}

void Call<Xmpp>::withdrawIncomingNotice() {
  if (incoming) incoming->cancelNotification();
}

// ------------------------------------------------------ engine operations

void Call<Xmpp>::acceptIncoming(int32_t holdState, int32_t desiredMedia, const kivo::array<kivo::xml::tree>&) {
  if (!incoming) return;
  incoming->cancelNotification();
  if (incoming->state() != ::Xmpp::IncomingCall::Pending) return incomingCallStateChanged();
  applyHoldAndMedia(holdState, desiredMedia);
  switch (state_) {
    case IncomingActive:
    case IncomingActiveStartingEarlySession:
      setState(Trying);
      break;
    case IncomingActiveWithEarlySession:
      break;
    default:
      return terminate(ReasonLogicError);
  }
  if (const MediaSdp* offer = incoming->theirOffer()) processTheirInitialOffer(*offer);
  else startOurOffer();
}

void Call<Xmpp>::ringing() {
  if (incoming && incoming->state() == ::Xmpp::IncomingCall::Pending) incoming->ringing();
}

void Call<Xmpp>::rejectBusy() {
  if (!incoming) return;
  incoming->cancelNotification();
  if (incoming->state() == ::Xmpp::IncomingCall::Pending) incoming->rejectBusy();
  incomingCallStateChanged();
}

void Call<Xmpp>::rejectNotAcceptable() {
  if (!incoming) return;
  incoming->cancelNotification();
  if (incoming->state() == ::Xmpp::IncomingCall::Pending) incoming->rejectFailedApplication();
  incomingCallStateChanged();
}

}  // namespace Siphone
