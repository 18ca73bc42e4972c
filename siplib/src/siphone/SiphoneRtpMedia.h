#pragma once
// The media session of a phone-engine call carried by a real RTP session,
// and the factory that makes one per call. The adapter only translates:
// the RTP session keeps the descriptions, the offer/answer states and the
// stream networks; the factory hands the engine's media context the media
// sockets and the communicator those networks are built on.
#include <cstdint>

#include "Rtp_Session.h"
#include "Rtp_UdpSocketBridge.h"
#include "SiphoneMedia.h"

namespace kivo::network {
class communicator2;
}
namespace Rtp {
class MediaContext;
}  // namespace Rtp

namespace Siphone {

class RtpMediaSession final : public MediaSession {
 public:
  // `msrp` is the MSRP core the session was made with, if any; it goes
  // after the session.
  RtpMediaSession(kivo::auto_ptr<Rtp::Session> session, uint32_t callNumber, bool offeringSide,
                  kivo::auto_ptr<Rtp::Private::IMsrpCore> msrp = nullptr);
  ~RtpMediaSession() override;

  int32_t state() const override;
  const kivo::error_stack& errors() const override;
  uint32_t callNumber() const override { return number_; }
  bool offeringSide() const override { return offering_; }
  // The values last asked for; the session applies them with its next
  // exchange.
  int32_t holdState() const override;
  int32_t desiredMedia() const override;

  void notifyStateChanged(kivo::auto_ptr<kivo::message> m) override;
  void withdrawStateNotification() override;

  void prepareOurOffer() override;
  void forceOurOffer() override;
  kivo::auto_ptr<Sdp> ourDescription() const override;
  void processTheirOffer(const Sdp& offer) override;
  kivo::auto_ptr<Sdp> takeOurAnswer() override;
  // Bit 0 of the flags ends the transaction, bit 8 concludes the early
  // session (257 for a final answer).
  void processTheirAnswer(const Sdp& ourOffer, const Sdp& theirAnswer, int32_t flags) override;
  void ourOfferFailed(const Sdp& ourOffer) override;
  void concludeEarlySession(bool final) override;

  void setHoldState(int32_t hold) override;
  void setDesiredMedia(int32_t media) override;
  // Reaches the audio I/O session the stream runs now, if any.
  void setIncomingAudioEnergyUpdatePeriod(double seconds) override;
  // Local address first, remote second.
  void setSignallingChannelAddresses(const SignallingChannel& channel) override;
  void networkParametersChanged() override;
  // Received packets, received bytes, sent packets and sent bytes of the
  // audio stream.
  Statistics updateStats() override;

  void joinGroup(MediaSession& other) override;
  void leaveGroup() override;
  void activateGroup(bool active) override;

  void notifySessionChanged(kivo::auto_ptr<kivo::message> m) override;
  void notifyStatusChanged(kivo::auto_ptr<kivo::message> m) override;
  // The registrations go to the RTP session's text-message transport.
  void notifyMessageReceived(kivo::auto_ptr<kivo::message> m) override;
  void notifyMessageReport(kivo::auto_ptr<kivo::message> m) override;
  void notifyVideoFastUpdateRequested(kivo::auto_ptr<kivo::message> m) override;
  // The oldest message the text stream received: its content type with
  // parameters and its data.
  kivo::auto_ptr<TextMessage> takeMessage() override;
  // The oldest report on a message of ours: its message id, 1 when
  // delivered else 0, and the RTP session's reason code.
  kivo::auto_ptr<Report> takeReport() override;

  // In-call requests and readings, under the names the engine's call
  // operations use.
  // Asks the video encoder for a key frame (taken by the video I/O).
  void requestVideoKeyFrame();
  // The negotiated telephone-event payload type; negative when none.
  int32_t telephoneEventPayloadType();
  int32_t theirHoldState() const;
  void setOutgoingAudioEnergyUpdatePeriod(double seconds);
  Rtp::Session::MediaStatus mediaStatus();
  Rtp::Session::NatTraversalStatus natTraversalStatus();
  void securityStatus(Rtp::Session::SecurityStatus& audio, Rtp::Session::SecurityStatus& video);
  // What the peer hears while we hold, and the ring-back played to us during
  // an early session; both are handed on to the session's audio stream.
  void setRbtSource(kivo::auto_ptr<ToneGenerator::IndependentAudioSourceAdapter> source) override;
  void setMohSource(kivo::auto_ptr<Rtp::Bridge::IAudioDataSource> source) override;

  Rtp::Session& rtp() const noexcept { return *session_; }

 private:
  kivo::auto_ptr<Rtp::Private::IMsrpCore> msrp_;
  kivo::auto_ptr<Rtp::Session> session_;
  uint32_t number_;
  bool offering_;
};

// Makes RTP media sessions in the engine's media context. The context gets
// the factory's media sockets and the communicator when the engine attaches
// it; sessions made before that have no networks.
class RtpMediaFactory final : public MediaFactory {
 public:
  explicit RtpMediaFactory(kivo::network::communicator2& network);
  ~RtpMediaFactory() override;

  void attach(Rtp::MediaContext& context) override;
  kivo::auto_ptr<MediaSession> create(uint32_t callNumber, const Rtp::Settings& settings, bool offeringSide,
                                      int32_t holdState, int32_t desiredMedia, Msrp::Core::UserAgent* msrp,
                                      kivo::string_ref logName) override;

 private:
  kivo::network::communicator2& network_;
  Rtp::MediaContext* context_ = nullptr;
  Rtp::Private::SharedContext sockets_;
};

}  // namespace Siphone
