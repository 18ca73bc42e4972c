#include "SipText.h"
#include "SiphoneCall.h"
#include "SiphoneUserAgent.h"
#include "kivo_incident.h"
#include "kivo_random_uniform.h"
#include "kivo_sdp.h"

namespace Siphone {

using MediaSdp = MediaSession::Sdp;

namespace {

kivo::string logNameOf(Private::UserAgentCore<Sip>& core, const void* self) {
  return ::Sip::text::identityName(core.logName(), "SiphoneSipCall", self);
}

kivo::auto_ptr<MediaSdp> copyOf(const MediaSdp& sdp) { return kivo::auto_ptr<MediaSdp>(new MediaSdp(sdp)); }

}  // namespace

kivo::auto_ptr<MediaSession> Call<Sip>::newSession(Core& core, uint32_t number, bool offering, int32_t holdState,
                                                   int32_t desiredMedia, const void* self) {
  return core.shared().media().create(number, core.settings().rtp, offering, holdState, desiredMedia, core.msrp(),
                                      logNameOf(core, self));
}

Call<Sip>::Call(Core& core, kivo::auto_ptr<::Sip::Address> target, int32_t holdState, int32_t desiredMedia,
                const Headers& headers, const kivo::optional<Identities>& ids, ::Sip::Call::TransferContext transferRecord)
    : BasicCall(core.shared().network().dispatcher(),
                newSession(core, core.shared().nextCallNumber(), true, holdState, desiredMedia, this),
                logNameOf(core, this)),
      core_(&core),
      remotePartyChanged(core.shared().network().dispatcher()),
      remoteHoldRequest(core.shared().network().dispatcher()),
      remoteUnholdRequest(core.shared().network().dispatcher()),
      transferOffered(core.shared().network().dispatcher()),
      extraHeaders(headers),
      transfer(std::move(transferRecord)),
      reofferSource(core.shared().network().dispatcher()),
      identitiesToSend(ids) {
  core.addReference();
  if (target) remoteParty_ = *target;
  construct("Outgoing");
  updateSignallingChannelAddresses(KIVO_HERE, kivo::make_fun_message(KIVO_HERE, &Call::startSession, this));
}

Call<Sip>::Call(Core& core, kivo::auto_ptr<::Sip::IncomingCall> invite, int32_t holdState, int32_t desiredMedia)
    : BasicCall(core.shared().network().dispatcher(),
                newSession(core, core.shared().nextCallNumber(), false, holdState, desiredMedia, this),
                logNameOf(core, this)),
      core_(&core),
      remotePartyChanged(core.shared().network().dispatcher()),
      remoteHoldRequest(core.shared().network().dispatcher()),
      remoteUnholdRequest(core.shared().network().dispatcher()),
      transferOffered(core.shared().network().dispatcher()),
      incoming(std::move(invite)),
      reofferSource(core.shared().network().dispatcher()) {
  core.addReference();
  incoming->remoteIdentity(identities);
  incoming->remoteContact(remoteParty_);
  verification = incoming->callerVerification();
  construct("Incoming");
  incomingCallStateChanged();
}

void Call<Sip>::construct(const char* direction) {
  registration = core_->shared().add(this);
  log("Siphone::Call<Sip>::Call", {{"Direction", direction}});
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry)
    r.append_message("Siphone::Call<Sip>::Call").add_field("Active Call Count", core_->shared().activeCallCount());
}

Call<Sip>::~Call() {
  log("Siphone::Call<Sip>::~Call");
  if (incoming && incoming->state() == ::Sip::IncomingCall::Incoming) {
    const ::Sip::Warning w =
        terminationWarning.isEmpty() ? ::Sip::Warning(kivo::string_ref("Call object destroyed.")) : terminationWarning;
    incoming->rejectBusy(w, Headers());
  }
  if (sipCall_) {
    sipCall_->endDialog(terminationWarning);
    sipCall_.reset();
  }
  registration.reset();
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry)
    r.append_message("Siphone::Call<Sip>::~Call").add_field("Active Call Count", core_->shared().activeCallCount());
  reofferSource.cancel_all();
  source.cancel_all();
  // Everything that lives on the account's stack goes before the core.
  leaveCallGroup();
  incoming.reset();
  replacedSipCall.reset();
  session_.reset();
  core_->releaseReference();
}

// ------------------------------------------------------------ protocol part

namespace {
// Turns the SIP context's channel record into hint addresses. The context
// delivers from a message of its own, never inside the query, so the
// result goes straight to the call; releasing the handle releases the
// query, which withdraws an undelivered result. (A second message here
// would cost every call a walk of the loop's queue when it goes.)
struct Converter {
  explicit Converter(Private::UserAgentCore<Sip>& c, Private::BasicCall::ChannelCallback cb)
      : core(&c), callback(std::move(cb)) {
    core->addReference();
  }
  Converter(const Converter&) = delete;
  ~Converter() {
    query.reset();
    core->releaseReference();
  }
  void deliver(const ::Sip::Shared::ChannelAddresses& a) {
    SignallingChannel channel;
    channel.local = a.local;
    channel.remote = a.remote;
    // The call's completion may release this converter.
    Private::BasicCall::ChannelCallback call = callback;
    call(channel);
  }
  Private::UserAgentCore<Sip>* core;
  Private::BasicCall::ChannelCallback callback;
  kivo::handle2 query;
};
}  // namespace

kivo::handle2 Call<Sip>::doSignallingChannelAddresses(ChannelCallback callback) {
  auto converter = kivo::make_shared<Converter>(*core_, std::move(callback));
  Converter* c = converter.get();
  converter->query = core_->stack().shared().channelAddresses(
      kivo::callback<void(const ::Sip::Shared::ChannelAddresses&)>(c, &Converter::deliver));
  if (!converter->query) return kivo::handle2();
  return kivo::handle2(std::move(converter));
}

kivo::string_ref Call<Sip>::signallingStateText() {
  return sipCall_ ? ::Sip::Call::stateName(sipCall_->state()) : kivo::string_ref("nullptr");
}

void Call<Sip>::signallingError(kivo::error_stack& out) {
  if (sipCall_) out = sipCall_->error();
}

void Call<Sip>::acceptWith(const MediaSdp& sdp) {
  sipCall_ = incoming->accept(sdp, logName_, extraHeaders);
  incoming.reset();
  if (!sipCall_) return terminate(ReasonSignalingError);
  subscribeSipCall();
  callStateChanged();
}

bool Call<Sip>::makeOffer(const MediaSdp& offer) {
  if (state_ == Trying || state_ == Ringing) {
    if (incoming) {
      // An INVITE without an offer that the user answered: our offer goes
      // into the 200.
      if (incoming->state() != ::Sip::IncomingCall::Incoming) terminate(ReasonIncomingMissed);
      else if (const MediaSdp* theirs = incoming->theirOffer()) processTheirInitialOffer(*theirs);
      else acceptWith(offer);
      return true;
    }
    kivo::auto_ptr<::Sip::Call::Parameters> p(new ::Sip::Call::Parameters);
    p->target = remoteParty_;
    p->extraHeaders = extraHeaders;
    p->offer = copyOf(offer);
    if (identitiesToSend) {
      p->hasIdentities = true;
      p->identities = *identitiesToSend;
    }
    sipCall_ = core_->stack().newCall(std::move(p), logName_, transfer);
    weOwnTheDialog = true;
    subscribeSipCall();
    callStateChanged();
    return true;
  }
  if (state_ == Established && sipCall_) {
    if (!sipCall_->canMakeOffer()) return false;
    reofferSource.cancel_all();
    sipCall_->makeOffer(offer, kivo::make_fun_message(KIVO_HERE, &Call::callOurOfferAnswered, this));
    if (theirOfferConsumed) {
      theirOfferConsumed = false;
      sipCall_->notifyTheirOfferChanged(kivo::make_fun_message(KIVO_HERE, &Call::theirOfferChanged, this));
    }
    return true;
  }
  return false;
}

void Call<Sip>::signalEarlyProgress(const MediaSdp* answer) {
  if (!incoming || incoming->state() != ::Sip::IncomingCall::Incoming) return;
  if (answer) incoming->sessionProgress(*answer);
  else incoming->ringing();
}

void Call<Sip>::answerTheirOffer(const MediaSdp* answer) {
  if (!incoming) {
    if (!sipCall_ || sipCall_->state() != ::Sip::Call::Established) return;
    if (answer) sipCall_->acceptTheirOffer(*answer);
    else sipCall_->rejectTheirOffer();
    theirOfferConsumed = false;
    sipCall_->notifyTheirOfferChanged(kivo::make_fun_message(KIVO_HERE, &Call::theirOfferChanged, this));
    return;
  }
  if (incoming->state() != ::Sip::IncomingCall::Incoming) return terminate(ReasonIncomingMissed);
  if (answer) acceptWith(*answer);
  else terminate(ReasonRtpStartFailed);
}

void Call<Sip>::releaseSignalling(TerminateReason reason) {
  if (incoming && incoming->state() == ::Sip::IncomingCall::Incoming)
    incoming->rejectNotAcceptable(::Sip::Warning(reasonText(reason)));
  if (reason == ReasonIncomingMissed && incoming && incoming->state() == ::Sip::IncomingCall::Missed)
    cancelReason_ = incoming->reason();
  if (incoming) {
    finalHeaders_ = incoming->headers();
    incoming.reset();
  }
  if (reason == ReasonReplacedByAnotherCall) {
    if (sipCall_) {
      ::Sip::Call& c = *sipCall_;
      c.cancelINFO();
      c.cancelNOTIFY();
      c.cancelRemoteContactChanged();
      c.cancelRemoteControlHoldRequest();
      c.cancelRemoteControlUnholdRequest();
      c.cancelStateChanged();
      c.cancelTheirOfferChanged();
      c.cancelTransferOffered();
      replacedSipCall = std::move(sipCall_);
    }
    return;
  }
  if (sipCall_) finalHeaders_ = sipCall_->sipHeaders();
  sipCall_.reset();
  replacedSipCall.reset();
}

// --------------------------------------------------------------- handlers

void Call<Sip>::startSession() {
  if (incoming) {
    if (incoming->state() != ::Sip::IncomingCall::Incoming) return terminate(ReasonIncomingMissed);
    if (const MediaSdp* offer = incoming->theirOffer()) return processTheirInitialOffer(*offer);
  }
  startOurOffer();
}

void Call<Sip>::subscribeSipCall() {
  sipCall_->notifyRemoteContactChanged(kivo::make_fun_message(KIVO_HERE, &Call::remoteContactChanged, this));
  sipCall_->notifyRemoteControlHoldRequest(kivo::make_fun_message(KIVO_HERE, &Call::remoteHoldRequested, this));
  sipCall_->notifyRemoteControlUnholdRequest(kivo::make_fun_message(KIVO_HERE, &Call::remoteUnholdRequested, this));
  sipCall_->notifyINFO(::Sip::Call::RequestCallback(this, &Call::onInfo));
  // The engine may have asked for transfer offers before the dialog existed.
  if (transferOffered.has_message())
    sipCall_->notifyTransferOffered(kivo::make_fun_message(KIVO_HERE, &Call::onTransferOffered, this));
}

void Call<Sip>::copyIdentities() {
  identities = sipCall_->getRemoteIds();
  // Before the peer's first message the dialog knows no contact yet; the
  // target stays the remote party until then.
  if (!sipCall_->getRemoteContact().host.empty()) remoteParty_ = sipCall_->getRemoteContact();
}

void Call<Sip>::callStateChanged() {
  log("Siphone::Call<Sip>::callStateChanged");
  if (!sipCall_) return;
  const kivo::string line = sipCall_->inviteResponseStatusLine();
  const int32_t space = line.find(' ');
  const bool split = space >= 0 && space < line.length();
  lastCode = split ? line.substr(0, space) : line;
  lastPhrase = split ? line.substr(space + 1) : kivo::string();
  copyIdentities();
  sipCall_->notifyStateChanged(kivo::make_fun_message(KIVO_HERE, &Call::callStateChanged, this));
  switch (sipCall_->state()) {
    case ::Sip::Call::Trying:
      if (state_ != Trying) terminate(ReasonLogicError);
      break;
    case ::Sip::Call::Ringing: {
      const MediaSdp* answer = sipCall_->theirAnswer();
      processRinging(answer, answer ? 1 : 0);
      break;
    }
    case ::Sip::Call::Established:
      if (state_ != Established) {
        processEstablished(sipCall_->theirAnswer());
        if (state_ != Established) return;
      }
      sipCall_->notifyTheirOfferChanged(kivo::make_fun_message(KIVO_HERE, &Call::theirOfferChanged, this));
      replacedSipCall.reset();
      break;
    case ::Sip::Call::Terminated:
      terminate(ReasonTerminated);
      break;
    case ::Sip::Call::Unauthorized:
      terminate(ReasonUnauthorized);
      break;
    case ::Sip::Call::CalledPartyBusy:
      terminate(ReasonCalledPartyBusy);
      break;
    case ::Sip::Call::RedirectedToAlternativeService:
      terminate(ReasonRedirected);
      break;
    default:
      terminate(ReasonSignalingError);
      break;
  }
}

void Call<Sip>::callOurOfferAnswered() {
  if (!sipCall_ || !session_) return;
  const MediaSdp* answer = sipCall_->theirAnswer();
  if (!answer) {
    const kivo::string line = sipCall_->reinviteResponseStatusLine();
    if (line.starts_with("491") && (line.length() == 3 || line[3] == ' ')) {
      // RFC 3261 14.1: 2.1 to 4 s for the owner of the Call-ID, 0 to 2 s
      // for the other side, in steps of 10 ms.
      kivo::random::uniform::generator& random = kivo::random::uniform::generator::acquire_thread_instance();
      const uint32_t r = random.draw(weOwnTheDialog ? 190 : 200);
      kivo::random::uniform::generator::release_thread_instance();
      const uint32_t delay = weOwnTheDialog ? 2100 + 10 * r : 10 * r;
      reofferSource.post_delayed(kivo::make_fun_message(KIVO_HERE, &Call::delayedReoffer, this), delay);
    }
  }
  if (!ourOffer) return;
  if (answer) {
    session_->processTheirAnswer(*ourOffer, *answer, MediaSession::finalAnswer);
  } else {
    session_->ourOfferFailed(*ourOffer);
    ourOffer = session_->ourDescription();
  }
}

void Call<Sip>::delayedReoffer() {
  if (session_) session_->forceOurOffer();
}

void Call<Sip>::theirOfferChanged() {
  theirOfferConsumed = true;
  if (!sipCall_ || !session_) return;
  if (const MediaSdp* offer = sipCall_->theirOffer()) {
    if (session_->state() == MediaSession::NotInTransaction) session_->processTheirOffer(*offer);
    else answerTheirOffer(nullptr);  // busy with another exchange: 488
  } else if (session_->state() == MediaSession::NotInTransaction) {
    session_->prepareOurOffer();
  }
}

void Call<Sip>::remoteContactChanged() {
  if (!sipCall_) return;
  copyIdentities();
  sipCall_->notifyRemoteContactChanged(kivo::make_fun_message(KIVO_HERE, &Call::remoteContactChanged, this));
  remotePartyChanged.post();
}

void Call<Sip>::remoteHoldRequested() {
  if (!sipCall_) return;
  sipCall_->notifyRemoteControlHoldRequest(kivo::make_fun_message(KIVO_HERE, &Call::remoteHoldRequested, this));
  remoteHoldRequest.post();
}

void Call<Sip>::remoteUnholdRequested() {
  if (!sipCall_) return;
  sipCall_->notifyRemoteControlUnholdRequest(kivo::make_fun_message(KIVO_HERE, &Call::remoteUnholdRequested, this));
  remoteUnholdRequest.post();
}

void Call<Sip>::armIncoming() {
  incoming->cancelStateChanged();
  incoming->notifyStateChanged(kivo::make_fun_message(KIVO_HERE, &Call::incomingCallStateChanged, this));
}

void Call<Sip>::incomingCallStateChanged() {
  log("Siphone::Call<Sip>::incomingCallStateChanged");
  if (!incoming) return;
  armIncoming();
  const bool ringingIn = isIncomingActive(state_);
  switch (incoming->state()) {
    case ::Sip::IncomingCall::Incoming:
      if (!ringingIn) terminate(ReasonLogicError);
      break;
    case ::Sip::IncomingCall::Accepted:
      break;
    case ::Sip::IncomingCall::Rejected:
      terminate(ringingIn ? ReasonIncomingRejected : ReasonLogicError);
      break;
    case ::Sip::IncomingCall::Missed:
      terminate(ringingIn ? ReasonIncomingMissed : ReasonLogicError);
      break;
    case ::Sip::IncomingCall::Ignored:
      terminate(ringingIn ? ReasonIncomingIgnored : ReasonLogicError);
      break;
    case ::Sip::IncomingCall::Forwarded:
      terminate(ringingIn ? ReasonIncomingForwarded : ReasonLogicError);
      break;
    case ::Sip::IncomingCall::Failed:
      terminate(ringingIn ? ReasonSignalingError : ReasonLogicError);
      break;
    default:
      terminate(ReasonSignalingError);
      break;
  }
}

// ------------------------------------------------------ engine operations

void Call<Sip>::applyHoldAndMedia(int32_t holdState, int32_t desiredMedia) {
  if (!session_) return;
  const int32_t hold = holdState == 1 ? 1 : 0;
  if (hold != session_->holdState()) session_->setHoldState(hold);
  session_->setDesiredMedia(desiredMedia);
  desiredMedia_ = session_->desiredMedia();
}

void Call<Sip>::acceptIncoming(int32_t holdState, int32_t desiredMedia, const Headers& headers) {
  extraHeaders = headers;
  if (!incoming) return;
  incoming->cancelStateChanged();
  if (incoming->state() != ::Sip::IncomingCall::Incoming) return incomingCallStateChanged();
  applyHoldAndMedia(holdState, desiredMedia);
  switch (state_) {
    case IncomingActive:
      setState(Trying);
      updateSignallingChannelAddresses(KIVO_HERE, kivo::make_fun_message(KIVO_HERE, &Call::startSession, this));
      break;
    case IncomingActiveStartingEarlySession:
      setState(Trying);
      break;
    case IncomingActiveWithEarlySession:
      startSession();
      break;
    default:
      terminate(ReasonLogicError);
      break;
  }
}

void Call<Sip>::startEarlySession(int32_t holdState, int32_t desiredMedia,
                                  kivo::auto_ptr<ToneGenerator::IndependentAudioSourceAdapter> ringBack) {
  if (!incoming) return;
  if (incoming->state() != ::Sip::IncomingCall::Incoming) {
    incoming->cancelStateChanged();
    return incomingCallStateChanged();
  }
  applyHoldAndMedia(holdState, desiredMedia);
  if (state_ != IncomingActive) return terminate(ReasonLogicError);
  if (!session_ || session_->state() != MediaSession::NotInitialized) return terminate(ReasonBadRtpState);
  session_->setRbtSource(std::move(ringBack));
  setState(IncomingActiveStartingEarlySession);
  updateSignallingChannelAddresses(KIVO_HERE, kivo::make_fun_message(KIVO_HERE, &Call::earlySessionContinuation, this));
}

void Call<Sip>::earlySessionContinuation() {
  if (!incoming || incoming->state() != ::Sip::IncomingCall::Incoming) return;
  const MediaSdp* offer = incoming->theirOffer();
  if (state_ == IncomingActiveStartingEarlySession) {
    if (session_->state() != MediaSession::NotInitialized) return terminate(ReasonLogicError);
    setState(IncomingActiveWithEarlySession);
    session_->withdrawStateNotification();
    if (offer) session_->processTheirOffer(*offer);
    session_->concludeEarlySession(false);
    rtpStateChanged();
  } else if (state_ == Trying) {
    // The user answered meanwhile.
    if (offer) processTheirInitialOffer(*offer);
    else startOurOffer();
  }
}

void Call<Sip>::rejectIncoming(kivo::string_ref code, kivo::string_ref phrase, const ::Sip::Warning& warning,
                               const Headers& headers) {
  if (!incoming) return;
  incoming->cancelStateChanged();
  if (incoming->state() == ::Sip::IncomingCall::Incoming) incoming->reject(code, phrase, warning, headers);
  incomingCallStateChanged();
}

void Call<Sip>::rejectBusy(const ::Sip::Warning& warning, const Headers& headers) {
  if (!incoming) return;
  incoming->cancelStateChanged();
  if (incoming->state() == ::Sip::IncomingCall::Incoming) incoming->rejectBusy(warning, headers);
  incomingCallStateChanged();
}

void Call<Sip>::rejectNotAcceptable(const ::Sip::Warning& warning) {
  if (!incoming) return;
  incoming->cancelStateChanged();
  if (incoming->state() == ::Sip::IncomingCall::Incoming) incoming->rejectNotAcceptable(warning);
  incomingCallStateChanged();
}

void Call<Sip>::redirectIncoming(const ::Sip::Address& target) {
  if (!incoming) return;
  incoming->cancelStateChanged();
  if (incoming->state() == ::Sip::IncomingCall::Incoming) incoming->redirect(target);
  incomingCallStateChanged();
}

void Call<Sip>::replaceWithIncomingCall(kivo::auto_ptr<::Sip::Address> remote, kivo::auto_ptr<::Sip::IncomingCall> invite) {
  const int32_t hold = session_ ? session_->holdState() : 1;
  const int32_t media = desiredMedia_;
  const State previous = state_;
  terminate(ReasonReplacedByAnotherCall);
  identities = Identities();
  if (remote) {
    identities.fromTo = *remote;
    remoteParty_ = *remote;
  }
  remotePartyChanged.post();
  if (incoming && incoming->state() == ::Sip::IncomingCall::Incoming) incoming->ignore();
  incoming = std::move(invite);
  const bool trying = !isIncomingActive(previous);
  installRtpSession(newSession(*core_, callNumber_, false, hold, media, this), trying);
  // A call that was still ringing in waits for the user again and must
  // hear of the new caller giving up.
  if (!trying && incoming) armIncoming();
  if (state_ == Trying) startSession();
}

bool Call<Sip>::replacesMatch(kivo::string_ref key) const {
  if (sipCall_ && sipCall_->replacesMatch(key)) return true;
  return incoming && incoming->replacesMatch(key) && isIncomingActive(state_);
}

kivo::auto_ptr<::Sip::IncomingCall> Call<Sip>::takeIncomingCall() {
  withdrawIncomingNotice();
  return std::move(incoming);
}

void Call<Sip>::withdrawIncomingNotice() {
  if (incoming) incoming->cancelStateChanged();
}

}  // namespace Siphone
