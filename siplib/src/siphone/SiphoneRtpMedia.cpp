#include "SiphoneRtpMedia.h"

#include "Rtp_Audio.h"
#include "Rtp_MediaContext.h"
#include "Rtp_MsrpTransport.h"
#include "Rtp_Session.h"
#include "Rtp_SessionGroup.h"
#include "MsrpBinaryMessage.h"
#include "kivo_net_communicator2.h"
#include "kivo_random_uniform.h"

namespace Siphone {

namespace {
// Bits of the flags of processTheirAnswer.
constexpr int32_t endsTransaction = 0x001;
constexpr int32_t concludesEarlySession = 0x100;
}  // namespace

RtpMediaSession::RtpMediaSession(kivo::auto_ptr<Rtp::Session> session, uint32_t callNumber, bool offeringSide,
                                 kivo::auto_ptr<Rtp::Private::IMsrpCore> msrp)
    : msrp_(std::move(msrp)), session_(std::move(session)), number_(callNumber), offering_(offeringSide) {}

RtpMediaSession::~RtpMediaSession() = default;

int32_t RtpMediaSession::state() const { return session_->state(); }
const kivo::error_stack& RtpMediaSession::errors() const { return session_->errors(); }
int32_t RtpMediaSession::holdState() const { return session_->pendingHoldState(); }
int32_t RtpMediaSession::desiredMedia() const { return session_->pendingDesiredMedia(); }

void RtpMediaSession::notifyStateChanged(kivo::auto_ptr<kivo::message> m) { session_->notifyStateChanged(std::move(m)); }
void RtpMediaSession::withdrawStateNotification() { session_->withdrawStateNotification(); }

void RtpMediaSession::prepareOurOffer() { session_->prepareOurOffer(); }
void RtpMediaSession::forceOurOffer() { session_->forceOurOffer(); }
kivo::auto_ptr<MediaSession::Sdp> RtpMediaSession::ourDescription() const { return session_->ourDescription(); }
void RtpMediaSession::processTheirOffer(const Sdp& offer) { session_->processTheirOffer(offer); }
kivo::auto_ptr<MediaSession::Sdp> RtpMediaSession::takeOurAnswer() { return session_->takeOurAnswer(); }

void RtpMediaSession::processTheirAnswer(const Sdp& ourOffer, const Sdp& theirAnswer, int32_t flags) {
  session_->processTheirAnswer(ourOffer, theirAnswer, (flags & endsTransaction) != 0,
                               (flags & concludesEarlySession) != 0);
}

void RtpMediaSession::ourOfferFailed(const Sdp& ourOffer) { session_->ourOfferFailed(ourOffer); }
void RtpMediaSession::concludeEarlySession(bool final) { session_->concludeEarlySession(final); }

void RtpMediaSession::setHoldState(int32_t hold) { session_->setHoldState(hold); }
void RtpMediaSession::setDesiredMedia(int32_t media) { session_->setDesiredMedia(media); }

void RtpMediaSession::setIncomingAudioEnergyUpdatePeriod(double seconds) {
  if (session_->audio.ioSession) session_->audio.ioSession->setIncomingAudioEnergyUpdatePeriod(seconds);
}

void RtpMediaSession::setSignallingChannelAddresses(const SignallingChannel& channel) {
  kivo::array<kivo::network::address> hints;
  hints.push_back(channel.local);
  hints.push_back(channel.remote);
  session_->setSignallingHintAddresses(hints);
}

void RtpMediaSession::networkParametersChanged() { session_->networkParametersChanged(); }

MediaSession::Statistics RtpMediaSession::updateStats() {
  Rtp::Session::Statistics audio;
  session_->updateStats(audio);
  Statistics out;
  out.totals[0] = int32_t(audio.receivedPackets);
  out.totals[1] = int32_t(audio.receivedBytes);
  out.totals[2] = int32_t(audio.sentPackets);
  out.totals[3] = int32_t(audio.sentBytes);
  return out;
}

void RtpMediaSession::joinGroup(MediaSession& other) {
  // Every session of one engine is made by the same factory.
  session_->joinConferenceOf(static_cast<RtpMediaSession&>(other).rtp());
}

void RtpMediaSession::leaveGroup() { session_->leaveConference(); }

void RtpMediaSession::activateGroup(bool active) {
  if (session_->group()) session_->group()->setActive(active);
}

void RtpMediaSession::notifySessionChanged(kivo::auto_ptr<kivo::message> m) {
  session_->notifySessionChanged(std::move(m));
}
void RtpMediaSession::notifyStatusChanged(kivo::auto_ptr<kivo::message> m) { session_->notifyStatusChanged(std::move(m)); }
void RtpMediaSession::notifyMessageReceived(kivo::auto_ptr<kivo::message> m) {
  session_->notifyIncomingTextMessage(std::move(m));
}
void RtpMediaSession::notifyMessageReport(kivo::auto_ptr<kivo::message> m) {
  session_->notifyTextMessageStatus(std::move(m));
}
void RtpMediaSession::notifyVideoFastUpdateRequested(kivo::auto_ptr<kivo::message> m) {
  session_->notifyVideoFastUpdateRequested(std::move(m));
}
kivo::auto_ptr<MediaSession::TextMessage> RtpMediaSession::takeMessage() {
  kivo::auto_ptr<Msrp::BinaryMessage::ReceivedMessage> in = session_->takeIncomingTextMessage();
  if (!in) return {};
  kivo::auto_ptr<TextMessage> out(new TextMessage);
  in->contentType.format(out->contentType);
  out->body = std::move(in->data);
  return out;
}

kivo::auto_ptr<MediaSession::Report> RtpMediaSession::takeReport() {
  kivo::auto_ptr<Rtp::Session::TextMessageStatus> in = session_->takeTextMessageStatus();
  if (!in) return {};
  kivo::auto_ptr<Report> out(new Report);
  out->text = std::move(in->text);
  out->code = in->value;
  out->detail = in->code;
  return out;
}

void RtpMediaSession::setRbtSource(kivo::auto_ptr<ToneGenerator::IndependentAudioSourceAdapter> source) {
  session_->setRbtSource(kivo::auto_ptr<Rtp::Bridge::IAudioDataSource>(source.release()));
}

void RtpMediaSession::setMohSource(kivo::auto_ptr<Rtp::Bridge::IAudioDataSource> source) {
  session_->setMohSource(std::move(source));
}

void RtpMediaSession::requestVideoKeyFrame() {
  kivo::critical_section_lock lock(session_->videoRecord.lock);
  session_->videoRecord.keyFrameRequested = true;
}

int32_t RtpMediaSession::telephoneEventPayloadType() {
  kivo::critical_section_lock lock(session_->audioRecord.lock);
  return session_->audioRecord.dtmfPayloadType;
}

int32_t RtpMediaSession::theirHoldState() const { return session_->theirHoldState(); }

void RtpMediaSession::setOutgoingAudioEnergyUpdatePeriod(double seconds) {
  if (session_->audio.ioSession) session_->audio.ioSession->setOutgoingAudioEnergyUpdatePeriod(seconds);
}

Rtp::Session::MediaStatus RtpMediaSession::mediaStatus() { return session_->mediaStatus(); }
Rtp::Session::NatTraversalStatus RtpMediaSession::natTraversalStatus() { return session_->natTraversalStatus(); }
void RtpMediaSession::securityStatus(Rtp::Session::SecurityStatus& audio, Rtp::Session::SecurityStatus& video) {
  session_->securityStatus(audio, video);
}

// ------------------------------------------------------------------ factory

RtpMediaFactory::RtpMediaFactory(kivo::network::communicator2& network) : network_(network) {
  sockets_.lowLatency = network.low_latency_communicator().get();
  sockets_.nat64 = &network.nat64();
}

// The engine releases its media context before its factory; no session
// is left by then.
RtpMediaFactory::~RtpMediaFactory() = default;

void RtpMediaFactory::attach(Rtp::MediaContext& context) {
  context_ = &context;
  context.sockets = &sockets_;
  context.communicator = &network_;
}

kivo::auto_ptr<MediaSession> RtpMediaFactory::create(uint32_t callNumber, const Rtp::Settings& settings,
                                                     bool offeringSide, int32_t holdState, int32_t desiredMedia,
                                                     Msrp::Core::UserAgent* msrp, kivo::string_ref logName) {
  kivo::auto_ptr<Rtp::Settings> copy(new Rtp::Settings(settings));
  const int32_t direction =
      offeringSide ? Rtp::Session::CallDirection::Outgoing : Rtp::Session::CallDirection::Incoming;
  // The account's MSRP user agent carries the text-message stream; without
  // one the session offers no text messages. Incoming files in a call have
  // no storage here and are refused.
  kivo::auto_ptr<Rtp::Private::IMsrpCore> core;
  if (msrp) core.reset(new Rtp::Private::MsrpTransportCore(*msrp));
  kivo::auto_ptr<Rtp::Session> session = Rtp::Session::create(*context_, int32_t(callNumber), copy, direction, holdState,
                                                              Rtp::HoldState::Active, desiredMedia, core.get(), logName);
  return kivo::auto_ptr<MediaSession>(new RtpMediaSession(std::move(session), callNumber, offeringSide, std::move(core)));
}

}  // namespace Siphone
