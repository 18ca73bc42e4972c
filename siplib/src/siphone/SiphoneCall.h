#pragma once
// The phone-engine call: one object per voice or video call that joins the
// call's signalling, its media session and the engine call above it under
// one state machine. The protocol-independent part (states, termination
// reasons, the error record, the media session, the engine's notices, the
// call group and the signalling-channel hint addresses) is BasicCall; the
// SIP call adds its incoming INVITE, its dialog and the offer/answer
// driving between the two.
//
// Everything runs on the user agent's message-loop thread. The signalling
// objects and the media session report by posting one-shot messages; every
// handler installs itself again before it reads the state it was told of.
#include <cstdint>
#include <utility>

#include "SipAddress.h"
#include "SipWarning.h"
#include "SiphoneMedia.h"
#include "SiphoneShared.h"
#include "Sip_Call.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_callback.h"
#include "kivo_error.h"
#include "kivo_handle.h"
#include "kivo_message.h"
#include "kivo_optional.h"
#include "kivo_shared_ptr.h"
#include "kivo_string.h"
#include "kivo_xml_tree.h"

namespace kivo::incident {
class report;
}

namespace Siphone {

namespace Private {

template <class P>
class UserAgentCore;

class BasicCall {
 public:
  enum State : int32_t {
    IncomingActive = 0,
    IncomingActiveStartingEarlySession = 1,
    IncomingActiveWithEarlySession = 2,
    IncomingRejected = 3,
    IncomingMissed = 4,
    IncomingIgnored = 5,
    IncomingForwarded = 6,
    IncomingReplacedAnotherCall = 7,
    Trying = 8,
    Ringing = 9,
    Established = 10,
    Terminated = 11,
    Unauthorized = 12,
    CalledPartyBusy = 13,
    RedirectedToAlternativeService = 14,
    Error = 15,
  };
  enum TerminateReason : int32_t {
    ReasonTerminated = 0,
    ReasonUnauthorized = 1,
    ReasonCalledPartyBusy = 2,
    ReasonRedirected = 3,
    ReasonIncomingRejected = 4,
    ReasonIncomingMissed = 5,
    ReasonIncomingIgnored = 6,
    ReasonIncomingForwarded = 7,
    ReasonIncomingReplacedAnotherCall = 8,
    ReasonReplacedByAnotherCall = 9,
    ReasonSignalingError = 10,
    ReasonLogicError = 11,
    ReasonRtpError = 12,
    ReasonBadRtpState = 13,
    ReasonRtpStartFailed = 14,
    ReasonRtpUpdateFailed = 15,
  };
  static kivo::string_ref stateText(int32_t state) noexcept;
  static kivo::string_ref reasonText(int32_t reason) noexcept;
  static bool isIncomingActive(int32_t state) noexcept { return state >= IncomingActive && state <= IncomingActiveWithEarlySession; }
  static bool isFinal(int32_t state) noexcept {
    return (state >= IncomingRejected && state <= IncomingReplacedAnotherCall) || state >= Terminated;
  }

  using NetworkChangeFilter = kivo::callback<bool(const SignallingChannel&)>;
  using ChannelCallback = kivo::callback<void(const SignallingChannel&)>;

  BasicCall(const BasicCall&) = delete;
  BasicCall& operator=(const BasicCall&) = delete;

  // ---- what the engine reads
  State state() const noexcept { return state_; }
  const kivo::error_stack& error() const noexcept { return error_; }
  uint32_t callNumber() const noexcept { return callNumber_; }
  const kivo::string& logName() const noexcept { return logName_; }
  MediaSession* session() const noexcept { return session_.get(); }
  int32_t desiredMedia() const noexcept { return desiredMedia_; }
  const int32_t* statisticsTotals() const noexcept { return totals; }
  const SignallingChannel& signallingChannel() const noexcept { return mSignallingChannel; }
  const kivo::shared_ptr<CallGroup>& callGroup() const noexcept { return group; }

  // ---- the engine's notices
  void notifyStateChanged(kivo::auto_ptr<kivo::message> m) { stateChanged.set(std::move(m)); }
  void notifySessionChanged(kivo::auto_ptr<kivo::message> m);
  void notifyStatusChanged(kivo::auto_ptr<kivo::message> m);
  void notifyIncomingMessage(kivo::auto_ptr<kivo::message> m);
  void notifyMessageReport(kivo::auto_ptr<kivo::message> m);
  // The oldest queued text message / report; null when none.
  kivo::auto_ptr<MediaSession::TextMessage> nextIncomingMessage();
  kivo::auto_ptr<MediaSession::Report> nextMessageReport();

  // ---- state machine
  void setState(State next);
  void terminate(TerminateReason reason);
  void setError(const kivo::error_stack& errors);
  void addError(const kivo::error_domain& domain, int32_t code, const kivo::location& at, kivo::string text);

  // ---- media operations of the engine (nothing, or the stated empty
  // value, without a media session)
  void hold();
  void unhold();
  // The peer's hold state in the high half, ours in the low half; 1 (ours
  // held) without a session.
  uint64_t holdState() const;
  void setDesiredMedia(int32_t media);
  void setMohSource(kivo::auto_ptr<Rtp::Bridge::IAudioDataSource> source);
  static double defaultEnergyUpdatePeriod() noexcept { return 0.25; }
  // The period in the unit the audio layer uses: the smallest over its
  // sample rates.
  static int32_t quantizeEnergyUpdatePeriod(double seconds);
  int32_t incomingAudioEnergy() const;
  int32_t outgoingAudioEnergy() const;
  // The session's statistics with those of the call's earlier sessions.
  MediaSession::Statistics statistics();
  // Audio and video; without a session, records with nothing secured.
  std::pair<Rtp::Session::SecurityStatus, Rtp::Session::SecurityStatus> securityStatus();

  // ---- call groups
  void join(BasicCall& other);
  void leaveCallGroup();

  // ---- hint addresses and network changes
  void updateSignallingChannelAddresses(const kivo::location& at);
  void updateSignallingChannelAddresses(const kivo::location& at, kivo::auto_ptr<kivo::message> completion);
  void networkParametersChanged();
  NetworkChangeFilter mNetworkChangeFilter;

 protected:
  using Route = kivo::shared_ptr<kivo::message::dispatcher>;
  // Every notice and timer of the call goes through the loop's route.
  BasicCall(const Route& route, kivo::auto_ptr<MediaSession> session, kivo::string logName);
  virtual ~BasicCall();

  // The protocol's part.
  virtual kivo::handle2 doSignallingChannelAddresses(ChannelCallback callback);
  virtual kivo::string_ref signallingStateText() = 0;
  virtual void signallingError(kivo::error_stack& out) = 0;
  virtual bool makeOffer(const MediaSession::Sdp& ourOffer) = 0;
  virtual void signalEarlyProgress(const MediaSession::Sdp* earlyAnswer) = 0;
  virtual void answerTheirOffer(const MediaSession::Sdp* answer) = 0;
  virtual void releaseSignalling(TerminateReason reason) = 0;
  virtual void requestVideoFastUpdate() {}

  // Adds "State", "Rtp State" and "Call State".
  void logParameters(kivo::incident::report& r);
  // A Debug entry named after the operation with the call's parameters.
  void log(const char* operation, std::initializer_list<std::pair<const char*, kivo::string_ref>> fields = {});

  void processTheirInitialOffer(const MediaSession::Sdp& offer);
  void startOurOffer();
  void rtpStateChanged();
  void processRinging(const MediaSession::Sdp* answer, int32_t flags);
  void processEstablished(const MediaSession::Sdp* answer);
  // A new media session (replacement); `trying` picks Trying over
  // IncomingActive.
  void installRtpSession(kivo::auto_ptr<MediaSession> session, bool trying);
  void discardSession();
  void registerRelays();
  // The engine's hold state (Held only for 1) and desired media go to the
  // session before it answers or offers.
  void applyHoldAndMedia(int32_t holdState, int32_t desiredMedia);

  uint32_t callNumber_ = 0;
  kivo::string logName_;
  int32_t totals[4] = {};
  State state_ = Trying;
  kivo::error_stack error_;
  int32_t desiredMedia_ = 0;
  double incomingEnergyPeriod = 0.25;
  double outgoingEnergyPeriod = 0.25;
  kivo::message::holder stateChanged;
  kivo::message::holder sessionChanged;
  kivo::message::holder statusChanged;
  kivo::message::holder incomingMessage;
  Ring<kivo::auto_ptr<MediaSession::TextMessage>> messages;
  kivo::message::holder messageReport;
  Ring<kivo::auto_ptr<MediaSession::Report>> reports;
  kivo::auto_ptr<MediaSession> session_;
  kivo::auto_ptr<MediaSession::Sdp> ourOffer;
  kivo::shared_ptr<CallGroup> group;

  // Hint addresses.
  SignallingChannel mSignallingChannel;
  kivo::handle2 mSignallingChannelQuery;
  struct QueryCompleted {
    QueryCompleted(BasicCall& call, const Route& route) : call(call), holder(route) {}
    void arm(const kivo::location& at, kivo::auto_ptr<kivo::message> completion);
    void post(const kivo::location& at);
    void reset(const kivo::location& at);
    bool armed() const noexcept { return holder.has_message(); }
    BasicCall& call;
    kivo::message::holder holder;
    struct Tracked;
    // A posted completion has not run yet: only then is there anything
    // to withdraw (withdrawing walks the loop's queue).
    bool inFlight = false;
  } mQueryCompleted;
  kivo::message::holder mNetworkChangeMessage;
  kivo::message::source source;

 private:
  void updateSignallingChannelAddressesCompleted(const SignallingChannel& channel);
  void logHints(const char* operation, const SignallingChannel& channel, const char* reporting = nullptr,
                const char* reason = nullptr);
  void networkParametersChangedDelayed();
  void networkParametersChangedWithUpdatedHintAddresses();
  void messageReceived();
  void messageReportReceived();
  void videoFastUpdateRequested();
  void relaySessionChanged();
  void relayStatusChanged();
  void armNetworkChange();
};

}  // namespace Private

template <>
class Call<Sip> : public Private::BasicCall {
 public:
  using Core = Private::UserAgentCore<Sip>;
  using Identities = ::Sip::CallerIds;
  using Headers = kivo::array<kivo::xml::tree>;

  // Outgoing: starts at once (hint addresses, then our offer).
  Call(Core& core, kivo::auto_ptr<::Sip::Address> target, int32_t holdState, int32_t desiredMedia,
       const Headers& extraHeaders, const kivo::optional<Identities>& identities,
       ::Sip::Call::TransferContext transfer = ::Sip::Call::TransferContext());
  // Incoming: waits in IncomingActive for the engine.
  Call(Core& core, kivo::auto_ptr<::Sip::IncomingCall> invite, int32_t holdState, int32_t desiredMedia);
  ~Call();

  // ---- engine operations
  void acceptIncoming(int32_t holdState, int32_t desiredMedia, const Headers& extraHeaders);
  // Answers the INVITE's offer in a 183 while the call still rings in; the
  // session plays the ring-back source meanwhile.
  void startEarlySession(int32_t holdState, int32_t desiredMedia,
                         kivo::auto_ptr<ToneGenerator::IndependentAudioSourceAdapter> ringBack = {});
  void rejectIncoming(kivo::string_ref code, kivo::string_ref phrase, const ::Sip::Warning& warning,
                      const Headers& extraHeaders);
  void rejectBusy(const ::Sip::Warning& warning, const Headers& extraHeaders);
  void rejectNotAcceptable(const ::Sip::Warning& warning);
  void redirectIncoming(const ::Sip::Address& target);
  // The engine's warning for the end of the call, used by the destructor.
  void setTerminationWarning(const ::Sip::Warning& w) { terminationWarning = w; }
  // Takes over a replacing INVITE (its Replaces header names this call).
  void replaceWithIncomingCall(kivo::auto_ptr<::Sip::Address> remote, kivo::auto_ptr<::Sip::IncomingCall> invite);

  // ---- transfer offers (REFER received in the dialog)
  // A received REFER is offered to the engine only while it has this
  // notification installed; without one the REFER is refused.
  void notifyTransferOffered(kivo::auto_ptr<kivo::message> m);
  // The pending target; empty without a SIP call.
  kivo::auto_ptr<::Sip::Address> transferOffer() const;
  // Accepts the REFER (202) and places the call to its target; empty
  // without a SIP call.
  kivo::auto_ptr<Call<Sip>> acceptTransferOffer(int32_t holdState, int32_t desiredMedia);
  void rejectTransferOffer();
  // Whether the offer of the INVITE or of the dialog has that media.
  bool theirOfferHasMedia(int32_t kind);

  // ---- in-call requests
  // INFO can go: the dialog is up and, with secured media, the signalling
  // is encrypted.
  bool canSendInfo();
  void sendDtmf(char digit, int32_t durationMs);
  bool hasTelephoneEvent();
  // Asks the peer for a video key frame by INFO when the dialog is up.
  void requestVideoFastUpdate() override;
  // Blind transfer: REFER to the target.
  void transferTo(const ::Sip::Address& target, kivo::callback<void(bool)> done);
  // Attended transfer: the target is the other call's peer, who replaces
  // the other call's dialog. Reports false later when that call is not up.
  void transferTo(Call<Sip>& other, kivo::callback<void(bool)> done);
  // 180 while the INVITE is still pending.
  void ringing();
  void forceOurOffer();

  // ---- headers and identity
  kivo::string callId() const;
  // The current INVITE's headers: the dialog's, else the incoming INVITE's,
  // else those kept at the call's end.
  const kivo::xml::tree& sipHeaders();
  const kivo::xml::tree* findSipHeader(kivo::string_ref name);
  bool canUseEarlySession();
  const kivo::string& accountId() const noexcept;

  // ---- media of the SIP call
  void setIncomingAudioEnergyUpdatePeriod(double seconds);
  void setOutgoingAudioEnergyUpdatePeriod(double seconds);
  double incomingAudioEnergyUpdatePeriod() const noexcept { return incomingEnergyPeriod; }
  double outgoingAudioEnergyUpdatePeriod() const noexcept { return outgoingEnergyPeriod; }
  Rtp::Session::MediaStatus mediaStatus();
  Rtp::Session::NatTraversalStatus natTraversalStatus();

  // Ends the call with the engine's reason for its BYE or final response.
  static void destroyWithReason(kivo::auto_ptr<Call<Sip>>& call, const ::Sip::Warning& reason);

  // ---- what the engine and the user agent read
  Core& core() const noexcept { return *core_; }
  ::Sip::IncomingCall* incomingCall() const noexcept { return incoming.get(); }
  ::Sip::Call* sipCall() const noexcept { return sipCall_.get(); }
  const ::Sip::Address& remoteParty() const noexcept { return remoteParty_; }
  const Identities& callerIdentities() const noexcept { return identities; }
  const kivo::string& inviteResponseCode() const noexcept { return lastCode; }
  const kivo::string& inviteResponsePhrase() const noexcept { return lastPhrase; }
  const ::Sip::Reason& cancelReason() const noexcept { return cancelReason_; }
  const kivo::xml::tree& finalHeaders() const noexcept { return finalHeaders_; }
  void notifyRemotePartyChanged(kivo::auto_ptr<kivo::message> m) { remotePartyChanged.set(std::move(m)); }
  void notifyRemoteHoldRequest(kivo::auto_ptr<kivo::message> m) { remoteHoldRequest.set(std::move(m)); }
  void notifyRemoteUnholdRequest(kivo::auto_ptr<kivo::message> m) { remoteUnholdRequest.set(std::move(m)); }

  // The user agent's part of Replaces and of its own teardown.
  bool replacesMatch(kivo::string_ref key) const;
  kivo::auto_ptr<::Sip::IncomingCall> takeIncomingCall();
  void withdrawIncomingNotice();
  void incomingCallStateChanged();

 private:
  kivo::handle2 doSignallingChannelAddresses(ChannelCallback callback) override;
  kivo::string_ref signallingStateText() override;
  void signallingError(kivo::error_stack& out) override;
  bool makeOffer(const MediaSession::Sdp& ourOffer) override;
  void signalEarlyProgress(const MediaSession::Sdp* earlyAnswer) override;
  void answerTheirOffer(const MediaSession::Sdp* answer) override;
  void releaseSignalling(TerminateReason reason) override;

  void construct(const char* direction);
  void onInfo(kivo::auto_ptr<kivo::xml::tree> request);
  void onTransferOffered();
  void postTransferResult(kivo::callback<void(bool)> done, bool result);
  void startSession();
  void earlySessionContinuation();
  void subscribeSipCall();
  void callStateChanged();
  void callOurOfferAnswered();
  void theirOfferChanged();
  void remoteContactChanged();
  void remoteHoldRequested();
  void remoteUnholdRequested();
  void delayedReoffer();
  void applyHoldAndMedia(int32_t holdState, int32_t desiredMedia);
  void acceptWith(const MediaSession::Sdp& sdp);
  void armIncoming();
  void copyIdentities();
  static kivo::auto_ptr<MediaSession> newSession(Core& core, uint32_t number, bool offering, int32_t holdState,
                                                 int32_t desiredMedia, const void* self);

  Core* core_;
  Identities identities;
  ::Sip::Address remoteParty_;
  kivo::message::holder remotePartyChanged;
  kivo::message::holder remoteHoldRequest;
  kivo::message::holder remoteUnholdRequest;
  kivo::message::holder transferOffered;
  ::Sip::CallerVerification verification;
  Headers extraHeaders;
  kivo::xml::tree finalHeaders_{kivo::string_ref("Headers")};
  kivo::auto_ptr<::Sip::IncomingCall> incoming;
  kivo::auto_ptr<::Sip::Call> sipCall_;
  kivo::auto_ptr<::Sip::Call> replacedSipCall;
  kivo::string lastCode, lastPhrase;
  ::Sip::Call::TransferContext transfer;
  ::Sip::Reason cancelReason_;
  ::Sip::Warning terminationWarning;
  kivo::message::source reofferSource;
  kivo::handle2 registration;
  kivo::optional<Identities> identitiesToSend;
  bool theirOfferConsumed = false;
  bool weOwnTheDialog = false;
};

}  // namespace Siphone
