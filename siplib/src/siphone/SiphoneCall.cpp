#include "SiphoneCall.h"

#include "kivo_incident.h"
#include "kivo_net_sip_layer_message.h"

namespace Siphone {

namespace {
constexpr const char* kStates[] = {"IncomingActive",
                                   "IncomingActiveStartingEarlySession",
                                   "IncomingActiveWithEarlySession",
                                   "IncomingRejected",
                                   "IncomingMissed",
                                   "IncomingIgnored",
                                   "IncomingForwarded",
                                   "IncomingReplacedAnotherCall",
                                   "Trying",
                                   "Ringing",
                                   "Established",
                                   "Terminated",
                                   "Unauthorized",
                                   "CalledPartyBusy",
                                   "RedirectedToAlternativeService",
                                   "Error"};
constexpr const char* kReasons[] = {"Terminated.",
                                    "Unauthorized.",
                                    "Called party busy.",
                                    "Redirected to alternative service.",
                                    "Incoming call rejected.",
                                    "Incoming call missed.",
                                    "Incoming call ignored.",
                                    "Incoming call forwarded.",
                                    "Incoming call replaced another call.",
                                    "Replaced by another call.",
                                    "Signaling error.",
                                    "Logic error.",
                                    "RTP error.",
                                    "Bad RTP state.",
                                    "RTP start failed.",
                                    "RTP update failed."};
// The final state of reasons 0 to 8.
constexpr Private::BasicCall::State kReasonStates[] = {
    Private::BasicCall::Terminated,       Private::BasicCall::Unauthorized,
    Private::BasicCall::CalledPartyBusy,  Private::BasicCall::RedirectedToAlternativeService,
    Private::BasicCall::IncomingRejected, Private::BasicCall::IncomingMissed,
    Private::BasicCall::IncomingIgnored,  Private::BasicCall::IncomingForwarded,
    Private::BasicCall::IncomingReplacedAnotherCall};
constexpr const char* kMediaStates[] = {"NotInitialized",  "PreparingOurOffer", "PreparingOurAnswer", "OurOfferChanged",
                                        "OurAnswerReady",  "NotInTransaction",  "Error"};

kivo::string addressText(const kivo::network::address& a) {
  kivo::string out;
  a.append_to(out);
  return out;
}
const char* yesNo(bool b) { return b ? "Yes" : "No"; }
}  // namespace

namespace Private {
// A completion that clears the in-flight mark of its holder when it runs.
struct BasicCall::QueryCompleted::Tracked final : kivo::message {
  Tracked(bool& inFlight, kivo::auto_ptr<kivo::message> inner)
      : kivo::message(KIVO_HERE), inFlight(inFlight), inner(std::move(inner)) {}
  void handle() override {
    inFlight = false;
    if (inner) inner->handle();
  }
  bool& inFlight;
  kivo::auto_ptr<kivo::message> inner;
};
}  // namespace Private

kivo::string_ref MediaSession::stateText(int32_t state) noexcept {
  return state >= 0 && state <= 6 ? kivo::string_ref(kMediaStates[state]) : kivo::string_ref("!!!");
}

namespace Private {

kivo::string_ref BasicCall::stateText(int32_t state) noexcept {
  return state >= 0 && state <= 15 ? kivo::string_ref(kStates[state]) : kivo::string_ref("!!!");
}
kivo::string_ref BasicCall::reasonText(int32_t reason) noexcept {
  return reason >= 0 && reason <= 15 ? kivo::string_ref(kReasons[reason]) : kivo::string_ref("!!!");
}

BasicCall::BasicCall(const Route& route, kivo::auto_ptr<MediaSession> session, kivo::string logName)
    : logName_(std::move(logName)),
      stateChanged(route),
      sessionChanged(route),
      statusChanged(route),
      incomingMessage(route),
      messageReport(route),
      mQueryCompleted(*this, route),
      mNetworkChangeMessage(route),
      source(route) {
  callNumber_ = session->callNumber();
  desiredMedia_ = session->desiredMedia();
  state_ = session->offeringSide() ? Trying : IncomingActive;
  session_ = std::move(session);
  session_->setIncomingAudioEnergyUpdatePeriod(incomingEnergyPeriod);
  registerRelays();
  armNetworkChange();
}

BasicCall::~BasicCall() {
  leaveCallGroup();
  source.cancel_all();
}

// ---------------------------------------------------------------- logging

void BasicCall::logParameters(kivo::incident::report& r) {
  r.add_field("State", stateText(state_));
  r.add_field("Rtp State", session_ ? MediaSession::stateText(session_->state()) : kivo::string_ref("nullptr"));
  r.add_field("Call State", signallingStateText());
}

void BasicCall::log(const char* operation, std::initializer_list<std::pair<const char*, kivo::string_ref>> fields) {
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message(operation);
    logParameters(r);
    for (const auto& f : fields) r.add_field(f.first, kivo::network::sip::layer::message::mask_secrets(f.second));
  }
}

// ----------------------------------------------------------- state machine

void BasicCall::setState(State next) {
  if (next == state_) return;
  log("Siphone::Private::BasicCall::setState", {{"Next State", stateText(next)}});
  state_ = next;
  stateChanged.post();
}

void BasicCall::setError(const kivo::error_stack& errors) {
  if (state_ == Error) return;
  error_ = errors;
  setState(Error);
}

void BasicCall::addError(const kivo::error_domain& domain, int32_t code, const kivo::location& at, kivo::string text) {
  if (state_ == Error) return;
  error_.push(code, domain, at, std::move(text));
  setState(Error);
}

void BasicCall::terminate(TerminateReason reason) {
  const kivo::string_ref text = reasonText(reason);
  log("Siphone::Private::BasicCall::terminate", {{"Terminated Reason", text}});
  const auto& generic = kivo::generic_error::domain();
  if (reason >= ReasonTerminated && reason <= ReasonIncomingReplacedAnotherCall) {
    setState(kReasonStates[reason]);
  } else if (reason == ReasonSignalingError) {
    kivo::error_stack e;
    signallingError(e);
    if (!e.empty()) setError(e);
    else addError(generic, kivo::generic_error::subcomponent_failure, KIVO_HERE, kivo::string(text));
  } else if (reason == ReasonRtpError) {
    if (session_ && !session_->errors().empty()) setError(session_->errors());
    else addError(generic, kivo::generic_error::subcomponent_failure, KIVO_HERE, kivo::string(text));
  } else if (reason == ReasonLogicError) {
    addError(generic, kivo::generic_error::precondition_violation, KIVO_HERE, kivo::string());
  } else {
    addError(generic, kivo::generic_error::subcomponent_failure, KIVO_HERE, kivo::string(text));
  }
  releaseSignalling(reason);
  discardSession();
  mQueryCompleted.reset(KIVO_HERE);
  mSignallingChannelQuery.reset();
}

void BasicCall::discardSession() {
  if (!session_) return;
  const MediaSession::Statistics s = session_->updateStats();
  for (int i = 0; i < 4; ++i) totals[i] += s.totals[i];
  session_.reset();
}

// ---------------------------------------------------------- offer/answer

void BasicCall::startOurOffer() {
  if (state_ != Trying) return terminate(ReasonLogicError);
  if (!session_ || session_->state() != MediaSession::NotInitialized) return terminate(ReasonBadRtpState);
  session_->withdrawStateNotification();
  session_->prepareOurOffer();
  rtpStateChanged();
}

void BasicCall::processTheirInitialOffer(const MediaSession::Sdp& offer) {
  const int32_t rtp = session_ ? session_->state() : -1;
  if (state_ == Trying) {
    if (rtp != MediaSession::NotInitialized) return terminate(ReasonLogicError);
  } else if (state_ == IncomingActiveWithEarlySession) {
    if (rtp != MediaSession::PreparingOurAnswer && rtp != MediaSession::OurAnswerReady)
      return terminate(ReasonBadRtpState);
  } else {
    return terminate(ReasonLogicError);
  }
  setState(Trying);
  session_->withdrawStateNotification();
  session_->processTheirOffer(offer);
  session_->concludeEarlySession(true);
  rtpStateChanged();
}

void BasicCall::rtpStateChanged() {
  if (!session_) return;
  log("Siphone::Private::BasicCall::rtpStateChanged");
  session_->notifyStateChanged(kivo::make_fun_message(KIVO_HERE, &BasicCall::rtpStateChanged, this));
  switch (session_->state()) {
    case MediaSession::NotInitialized:
      if (state_ != Trying) terminate(ReasonLogicError);
      break;
    case MediaSession::OurOfferChanged:
      ourOffer = session_->ourDescription();
      if (ourOffer && !makeOffer(*ourOffer) && session_) {
        session_->ourOfferFailed(*ourOffer);
        ourOffer = session_->ourDescription();
      }
      break;
    case MediaSession::OurAnswerReady:
      if (state_ == IncomingActiveWithEarlySession) {
        kivo::auto_ptr<MediaSession::Sdp> answer = session_->takeOurAnswer();
        signalEarlyProgress(answer.get());
      } else {
        if (state_ == Trying) setState(Established);
        kivo::auto_ptr<MediaSession::Sdp> answer = session_->takeOurAnswer();
        answerTheirOffer(answer.get());
      }
      break;
    case MediaSession::Error:
      terminate(ReasonRtpError);
      break;
    default:
      break;
  }
}

void BasicCall::processRinging(const MediaSession::Sdp* answer, int32_t flags) {
  if (state_ != Trying && state_ != Ringing) return terminate(ReasonLogicError);
  if (answer && ourOffer && session_) {
    session_->processTheirAnswer(*ourOffer, *answer, flags);
    if (session_->state() == MediaSession::Error) return terminate(ReasonRtpStartFailed);
  }
  setState(Ringing);
}

void BasicCall::processEstablished(const MediaSession::Sdp* answer) {
  if (state_ != Trying && state_ != Ringing) return terminate(ReasonLogicError);
  if (session_) {
    if (session_->state() == MediaSession::NotInTransaction) session_->concludeEarlySession(true);
    else if (answer && ourOffer) session_->processTheirAnswer(*ourOffer, *answer, MediaSession::finalAnswer);
    if (session_->state() == MediaSession::Error) return terminate(ReasonRtpStartFailed);
  }
  setState(Established);
}

void BasicCall::installRtpSession(kivo::auto_ptr<MediaSession> session, bool trying) {
  setState(trying ? Trying : IncomingActive);
  session_ = std::move(session);
  session_->setIncomingAudioEnergyUpdatePeriod(incomingEnergyPeriod);
  session_->setSignallingChannelAddresses(mSignallingChannel);
  registerRelays();
  if (sessionChanged.has_message()) sessionChanged.post();
  if (statusChanged.has_message()) statusChanged.post();
  if (group) {
    for (int32_t i = group->members.size() - 1; i >= 0; --i) {
      BasicCall* m = group->members[i];
      if (m != this && m->session_) {
        session_->joinGroup(*m->session_);
        session_->activateGroup(group->activation != 0);
        break;
      }
    }
  }
  if (state_ == Trying) rtpStateChanged();
}

void BasicCall::applyHoldAndMedia(int32_t holdState, int32_t desiredMedia) {
  if (!session_) return;
  const int32_t hold = holdState == 1 ? 1 : 0;
  if (hold != session_->holdState()) session_->setHoldState(hold);
  session_->setDesiredMedia(desiredMedia);
  desiredMedia_ = session_->desiredMedia();
}

// ------------------------------------------------------------- relays

void BasicCall::registerRelays() {
  session_->notifyMessageReceived(kivo::make_fun_message(KIVO_HERE, &BasicCall::messageReceived, this));
  session_->notifyMessageReport(kivo::make_fun_message(KIVO_HERE, &BasicCall::messageReportReceived, this));
  session_->notifyVideoFastUpdateRequested(kivo::make_fun_message(KIVO_HERE, &BasicCall::videoFastUpdateRequested, this));
}

void BasicCall::messageReceived() {
  if (!session_) return;
  while (kivo::auto_ptr<MediaSession::TextMessage> m = session_->takeMessage()) {
    messages.push(std::move(m));
    incomingMessage.post();
  }
  session_->notifyMessageReceived(kivo::make_fun_message(KIVO_HERE, &BasicCall::messageReceived, this));
}

void BasicCall::messageReportReceived() {
  if (!session_) return;
  while (kivo::auto_ptr<MediaSession::Report> r = session_->takeReport()) {
    reports.push(std::move(r));
    messageReport.post();
  }
  session_->notifyMessageReport(kivo::make_fun_message(KIVO_HERE, &BasicCall::messageReportReceived, this));
}

void BasicCall::videoFastUpdateRequested() {
  if (!session_) return;
  session_->notifyVideoFastUpdateRequested(kivo::make_fun_message(KIVO_HERE, &BasicCall::videoFastUpdateRequested, this));
  requestVideoFastUpdate();
}

void BasicCall::relaySessionChanged() { sessionChanged.post(); }
void BasicCall::relayStatusChanged() { statusChanged.post(); }

void BasicCall::notifySessionChanged(kivo::auto_ptr<kivo::message> m) {
  const bool had = sessionChanged.has_message();
  sessionChanged.reset();
  sessionChanged.set(std::move(m));
  if (!had && session_)
    session_->notifySessionChanged(kivo::make_fun_message(KIVO_HERE, &BasicCall::relaySessionChanged, this));
}

void BasicCall::notifyStatusChanged(kivo::auto_ptr<kivo::message> m) {
  const bool had = statusChanged.has_message();
  statusChanged.reset();
  statusChanged.set(std::move(m));
  if (!had && session_)
    session_->notifyStatusChanged(kivo::make_fun_message(KIVO_HERE, &BasicCall::relayStatusChanged, this));
}

void BasicCall::notifyIncomingMessage(kivo::auto_ptr<kivo::message> m) {
  incomingMessage.reset();
  incomingMessage.set(std::move(m));
  if (messages.count()) incomingMessage.post();
}

void BasicCall::notifyMessageReport(kivo::auto_ptr<kivo::message> m) {
  messageReport.reset();
  messageReport.set(std::move(m));
  if (reports.count()) messageReport.post();
}

kivo::auto_ptr<MediaSession::TextMessage> BasicCall::nextIncomingMessage() {
  return messages.count() ? messages.pop() : kivo::auto_ptr<MediaSession::TextMessage>();
}

kivo::auto_ptr<MediaSession::Report> BasicCall::nextMessageReport() {
  return reports.count() ? reports.pop() : kivo::auto_ptr<MediaSession::Report>();
}

// ------------------------------------------------------------ call groups

void BasicCall::join(BasicCall& other) {
  if (!other.group) {
    other.group = kivo::make_shared<CallGroup>();
    other.group->add(other);
  }
  other.group->add(*this);
  group = other.group;
}

void BasicCall::leaveCallGroup() {
  if (!group) return;
  if (session_) session_->leaveGroup();
  kivo::shared_ptr<CallGroup> g = std::move(group);
  for (int32_t i = g->members.size() - 1; i >= 0; --i)
    if (g->members[i] == this) g->members.erase(i);
  // A group never keeps a single member.
  if (g->members.size() == 1) g->members[0]->leaveCallGroup();
}

// --------------------------------------------------------- hint addresses

kivo::handle2 BasicCall::doSignallingChannelAddresses(ChannelCallback) { return kivo::handle2(); }

void BasicCall::updateSignallingChannelAddresses(const kivo::location& at) {
  log("Siphone::Private::BasicCall::updateSignallingChannelAddresses", {{"Called From", kivo::string_ref(at.file)}});
  mSignallingChannelQuery = doSignallingChannelAddresses(ChannelCallback(this, &BasicCall::updateSignallingChannelAddressesCompleted));
  if (!mSignallingChannelQuery) mQueryCompleted.post(at);
}

void BasicCall::updateSignallingChannelAddresses(const kivo::location& at, kivo::auto_ptr<kivo::message> completion) {
  log("Siphone::Private::BasicCall::updateSignallingChannelAddresses\nInstalling new completion callback.",
      {{"Called From", kivo::string_ref(at.file)},
       {"Is Query In Progress", yesNo(bool(mSignallingChannelQuery))},
       {"Is Query Completed Callback Armed", yesNo(mQueryCompleted.armed())}});
  mSignallingChannelQuery.reset();
  mQueryCompleted.reset(at);
  mQueryCompleted.arm(at, std::move(completion));
  updateSignallingChannelAddresses(at);
}

void BasicCall::logHints(const char* operation, const SignallingChannel& channel, const char* reporting,
                         const char* reason) {
  // The addresses are written only when the entry is wanted.
  if (auto r = kivo::incident::report::debug(KIVO_HERE, logName_); r.entry) {
    r.append_message(operation);
    logParameters(r);
    r.add_field("Signalling Local Hint Address", addressText(channel.local));
    r.add_field("Signalling Remote Hint Address", addressText(channel.remote));
    if (reporting) r.add_field("Reporting Change To Rtp Layer", reporting);
    if (reason) r.add_field("Reason", reason);
  }
}

void BasicCall::updateSignallingChannelAddressesCompleted(const SignallingChannel& channel) {
  logHints("Siphone::Private::BasicCall::updateSignallingChannelAddressesCompleted", channel);
  mSignallingChannelQuery.reset();
  mSignallingChannel = channel;
  if (session_) session_->setSignallingChannelAddresses(mSignallingChannel);
  mQueryCompleted.post(KIVO_HERE);
}

void BasicCall::QueryCompleted::arm(const kivo::location& at, kivo::auto_ptr<kivo::message> completion) {
  call.log("Siphone::Private::BasicCall::SignallingChannel::QueryCompleted::arm", {{"Arming From", kivo::string_ref(at.file)}});
  holder.set(kivo::auto_ptr<kivo::message>(new Tracked(inFlight, std::move(completion))));
}

void BasicCall::QueryCompleted::post(const kivo::location& at) {
  call.log("Siphone::Private::BasicCall::SignallingChannel::QueryCompleted::post",
           {{"Posting From", kivo::string_ref(at.file)}, {"Is Armed", yesNo(armed())}});
  if (armed()) inFlight = true;
  holder.post();
}

void BasicCall::QueryCompleted::reset(const kivo::location& at) {
  call.log("Siphone::Private::BasicCall::SignallingChannel::QueryCompleted::reset", {{"Resetting From", kivo::string_ref(at.file)}});
  if (inFlight) holder.reset();
  else holder.set(kivo::auto_ptr<kivo::message>());
  inFlight = false;
}

// -------------------------------------------------------- network changes

void BasicCall::armNetworkChange() {
  mNetworkChangeMessage.set(kivo::make_fun_message(KIVO_HERE, &BasicCall::networkParametersChangedDelayed, this));
}

void BasicCall::networkParametersChanged() {
  log("Siphone::Private::BasicCall::networkParametersChanged");
  mSignallingChannelQuery.reset();
  // Posting empties the holder: a burst of changes gives one deferred step.
  mNetworkChangeMessage.post();
}

void BasicCall::networkParametersChangedDelayed() {
  log("Siphone::Private::BasicCall::networkParametersChangedDelayed");
  armNetworkChange();
  if (mQueryCompleted.armed())
    updateSignallingChannelAddresses(KIVO_HERE);
  else
    updateSignallingChannelAddresses(
        KIVO_HERE, kivo::make_fun_message(KIVO_HERE, &BasicCall::networkParametersChangedWithUpdatedHintAddresses, this));
}

void BasicCall::networkParametersChangedWithUpdatedHintAddresses() {
  bool report = false;
  const char* reason = "";
  if (!session_) reason = "Rtp layer not available.";
  else if (mNetworkChangeFilter && !mNetworkChangeFilter(mSignallingChannel))
    reason = "Upper layer decided not to report the change.";
  else report = true;
  logHints("Siphone::Private::BasicCall::networkParametersChangedWithUpdatedHintAddresses", mSignallingChannel,
           report ? "Yes" : "No", report ? nullptr : reason);
  if (report) session_->networkParametersChanged();
}

}  // namespace Private
}  // namespace Siphone
