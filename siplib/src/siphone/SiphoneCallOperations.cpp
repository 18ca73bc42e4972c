// The small operations the engine's call objects drive a phone-engine call
// with: media readings and settings, in-call INFO (DTMF out, video key-frame
// requests both ways), transfer in both directions, header access and the
// engine's transfer-offer notification.
#include <string>

#include "SipText.h"
#include "SiphoneCall.h"
#include "SiphoneUserAgent.h"
#include "Rtp_Audio.h"
#include "kivo_xml_parser.h"

namespace Siphone {

// ------------------------------------------------------ media of any call

namespace Private {

void BasicCall::hold() {
  if (session_) session_->setHoldState(1);
}

void BasicCall::unhold() {
  if (session_) session_->setHoldState(0);
}

uint64_t BasicCall::holdState() const {
  if (!session_) return 1;
  return uint64_t(uint32_t(session_->theirHoldState())) << 32 | uint64_t(uint32_t(session_->holdState()));
}

void BasicCall::setDesiredMedia(int32_t media) {
  if (!session_) {
    desiredMedia_ = media;
    return;
  }
  session_->setDesiredMedia(media);
  desiredMedia_ = session_->desiredMedia();
}

void BasicCall::setMohSource(kivo::auto_ptr<Rtp::Bridge::IAudioDataSource> source) {
  if (session_) session_->setMohSource(std::move(source));
}

int32_t BasicCall::quantizeEnergyUpdatePeriod(double seconds) {
  return Rtp::Private::AudioIo::AudioIo::quantizeToAllBandwidths(seconds);
}

int32_t BasicCall::incomingAudioEnergy() const { return session_ ? session_->incomingAudioEnergy() : 0; }
int32_t BasicCall::outgoingAudioEnergy() const { return session_ ? session_->outgoingAudioEnergy() : 0; }

MediaSession::Statistics BasicCall::statistics() {
  MediaSession::Statistics s;
  if (!session_) return s;
  s = session_->updateStats();
  for (int i = 0; i < 4; ++i) s.totals[i] += totals[i];
  return s;
}

std::pair<Rtp::Session::SecurityStatus, Rtp::Session::SecurityStatus> BasicCall::securityStatus() {
  std::pair<Rtp::Session::SecurityStatus, Rtp::Session::SecurityStatus> out;
  if (session_) session_->securityStatus(out.first, out.second);
  return out;
}

}  // namespace Private

void CallGroup::activate(bool on) {
  activation = on ? 1 : 0;
  for (int32_t i = members.size() - 1; i >= 0; --i) {
    if (MediaSession* s = members[i]->session()) {
      s->activateGroup(on);
      return;
    }
  }
}

// ------------------------------------------------------ transfer offers

void Call<Sip>::notifyTransferOffered(kivo::auto_ptr<kivo::message> m) {
  const bool had = transferOffered.has_message();
  transferOffered.reset();
  transferOffered.set(std::move(m));
  // While the holder held a message the relay is still registered.
  if (!had && transferOffered.has_message() && sipCall_)
    sipCall_->notifyTransferOffered(kivo::make_fun_message(KIVO_HERE, &Call::onTransferOffered, this));
}

void Call<Sip>::onTransferOffered() {
  log("Siphone::Call<Sip>::onTransferOffered", {{"Engine Notified", transferOffered.has_message() ? "Yes" : "No"}});
  if (transferOffered.has_message()) transferOffered.post();
  else if (sipCall_) sipCall_->rejectTransferOffer();
}

kivo::auto_ptr<::Sip::Address> Call<Sip>::transferOffer() const {
  if (!sipCall_) return {};
  return kivo::auto_ptr<::Sip::Address>(new ::Sip::Address(sipCall_->transferOffer()));
}

kivo::auto_ptr<Call<Sip>> Call<Sip>::acceptTransferOffer(int32_t holdState, int32_t desiredMedia) {
  if (!sipCall_) return {};
  kivo::auto_ptr<::Sip::Address> target(new ::Sip::Address(sipCall_->transferOffer()));
  ::Sip::Call::TransferContext record;
  sipCall_->acceptTransferOffer(record);
  return kivo::auto_ptr<Call<Sip>>(
      new Call<Sip>(*core_, std::move(target), holdState, desiredMedia, extraHeaders, {}, std::move(record)));
}

void Call<Sip>::rejectTransferOffer() {
  if (sipCall_) sipCall_->rejectTransferOffer();
}

bool Call<Sip>::theirOfferHasMedia(int32_t kind) {
  const MediaSession::Sdp* offer = incoming ? incoming->theirOffer() : sipCall_ ? sipCall_->theirOffer() : nullptr;
  return offer && Rtp::Session::descriptionHasMedia(core_->shared().mediaContext(), core_->settings().rtp, kind, *offer);
}

// ------------------------------------------------------- in-call requests

namespace {
constexpr const char kMediaControlType[] = "application/media_control+xml";
constexpr const char kFastUpdateBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?><media_control><vc_primitive><to_encoder><picture_fast_update/>"
    "</to_encoder></vc_primitive></media_control>";
static_assert(sizeof(kFastUpdateBody) - 1 == 146);
}  // namespace

bool Call<Sip>::canSendInfo() {
  if (!sipCall_ || !sipCall_->canWriteINFO()) return false;
  // DTMF digits in clear signalling would give away what protected media
  // keeps secret (PINs typed during a call).
  bool secured = !session_;
  if (!secured) {
    // The session was made with the account's settings of its direction.
    const Rtp::Settings& rtp = core_->settings().rtp;
    const Rtp::Settings::Srtp_& srtp = session_->offeringSide() ? rtp.Srtp.Outgoing : rtp.Srtp.Incoming;
    const int32_t modes[3] = {srtp.Sdes.Mode, srtp.Zrtp.Mode, srtp.Dtls.Mode};
    bool anyEnabled = false;
    for (const int32_t mode : modes) {
      if (mode == Rtp::Settings::SecurityMode::Required) secured = true;
      if (mode != Rtp::Settings::SecurityMode::Disabled) anyEnabled = true;
    }
    if (!secured && anyEnabled) {
      Rtp::Session::SecurityStatus audio, video;
      session_->securityStatus(audio, video);
      secured = audio.state == Rtp::Session::SecurityStatus::Encrypted;
    }
  }
  return !secured || sipCall_->usesEncryptedChannel();
}

void Call<Sip>::sendDtmf(char digit, int32_t durationMs) {
  if (!sipCall_) return;
  const std::string body = "Signal=" + std::string(1, digit) + "\r\nDuration=" + std::to_string(durationMs) + "\r\n";
  sipCall_->writeINFO("application/dtmf-relay", kivo::string_ref(body.data(), int32_t(body.size())));
}

bool Call<Sip>::hasTelephoneEvent() { return session_ && session_->telephoneEventPayloadType() >= 0; }

void Call<Sip>::requestVideoFastUpdate() {
  if (sipCall_ && sipCall_->canWriteINFO()) sipCall_->writeINFO(kMediaControlType, kFastUpdateBody);
}

void Call<Sip>::onInfo(kivo::auto_ptr<kivo::xml::tree> request) {
  if (!request) return;
  // The type is compared exactly: the peer's body is read only for the one
  // request this call understands.
  const kivo::xml::tree* type = request->find("Headers", "Content-Type");
  if (!type || !(::Sip::text::attr(*type, "type") == kivo::string_ref(kMediaControlType))) return;
  const kivo::xml::tree* body = request->find("Body");
  if (!body) return;
  kivo::xml::tree document;
  if (!kivo::xml::parse(document, body->data)) return;
  if (!(document.name == kivo::string_ref("media_control")) ||
      !document.find("vc_primitive", "to_encoder", "picture_fast_update"))
    return;
  log("Siphone::Call<Sip>::onInfo", {{"Request", "picture_fast_update"}});
  if (session_) session_->requestVideoKeyFrame();
}

void Call<Sip>::postTransferResult(kivo::callback<void(bool)> done, bool result) {
  source.post(kivo::make_fun_message(KIVO_HERE, [done, result] {
    if (done) done(result);
  }));
}

void Call<Sip>::transferTo(const ::Sip::Address& target, kivo::callback<void(bool)> done) {
  if (!sipCall_) return postTransferResult(std::move(done), false);
  sipCall_->transferTo(target, kivo::string_ref(), std::move(done));
}

void Call<Sip>::transferTo(Call<Sip>& other, kivo::callback<void(bool)> done) {
  if (!sipCall_ || !other.sipCall_ || other.sipCall_->state() != ::Sip::Call::Established)
    return postTransferResult(std::move(done), false);
  sipCall_->transferTo(other.remoteParty_, *other.sipCall_, std::move(done));
}

void Call<Sip>::ringing() {
  if (incoming && incoming->state() == ::Sip::IncomingCall::Incoming) incoming->ringing();
}

void Call<Sip>::forceOurOffer() {
  if (session_) session_->forceOurOffer();
}

// ---------------------------------------------------- headers and identity

kivo::string Call<Sip>::callId() const {
  if (sipCall_) return sipCall_->callId();
  if (incoming) return incoming->callId();
  return kivo::string();
}

const kivo::xml::tree& Call<Sip>::sipHeaders() {
  if (sipCall_) return sipCall_->sipHeaders();
  if (incoming) return incoming->headers();
  return finalHeaders_;
}

const kivo::xml::tree* Call<Sip>::findSipHeader(kivo::string_ref name) {
  if (sipCall_) return sipCall_->findSipHeader(name);
  if (incoming) return incoming->findSipHeader(name);
  return finalHeaders_.find(name);
}

bool Call<Sip>::canUseEarlySession() {
  return incoming && state_ == IncomingActive && incoming->theirOffer() && incoming->replaces().empty() &&
         core_->settings().sip.Optional.EnableEarlySessionForIncomingCalls;
}

const kivo::string& Call<Sip>::accountId() const noexcept { return core_->settings().sip.AccountId; }

// ----------------------------------------------------- media of the call

void Call<Sip>::setIncomingAudioEnergyUpdatePeriod(double seconds) {
  incomingEnergyPeriod = seconds;
  if (session_) session_->setIncomingAudioEnergyUpdatePeriod(seconds);
}

void Call<Sip>::setOutgoingAudioEnergyUpdatePeriod(double seconds) {
  outgoingEnergyPeriod = seconds;
  if (session_) session_->setOutgoingAudioEnergyUpdatePeriod(seconds);
}

Rtp::Session::MediaStatus Call<Sip>::mediaStatus() { return session_ ? session_->mediaStatus() : Rtp::Session::MediaStatus(); }

Rtp::Session::NatTraversalStatus Call<Sip>::natTraversalStatus() {
  return session_ ? session_->natTraversalStatus() : Rtp::Session::NatTraversalStatus();
}

void Call<Sip>::destroyWithReason(kivo::auto_ptr<Call<Sip>>& call, const ::Sip::Warning& reason) {
  if (!call) return;
  call->setTerminationWarning(reason);
  call.reset();
}

}  // namespace Siphone
