#pragma once
// The media half of a phone-engine call as the call drives it: one media
// session per call that owns the SDP, walks its offer/answer states and
// reports through one-shot notifications. Sessions are made by the media
// factory the engine is given, so the call does not depend on how the
// media is carried.
#include <cstdint>

#include "Rtp_Session.h"
#include "SiphoneToneSource.h"
#include "kivo_array.h"
#include "kivo_auto_ptr.h"
#include "kivo_error.h"
#include "kivo_message.h"
#include "kivo_net_address.h"
#include "kivo_string.h"

namespace kivo::sdp {
struct session_description;
}
namespace Rtp {
struct Settings;
class MediaContext;
}
namespace Msrp::Core {
class UserAgent;
}

namespace Siphone {

// The addresses the signalling of a call runs over, handed to its media so
// that the media can use the same network interface.
struct SignallingChannel {
  kivo::network::address local;
  kivo::string localText;
  kivo::network::address remote;
  kivo::string remoteText;
};

class MediaSession {
 public:
  using Sdp = kivo::sdp::session_description;
  enum State : int32_t {
    NotInitialized = 0,
    PreparingOurOffer = 1,
    PreparingOurAnswer = 2,
    OurOfferChanged = 3,
    OurAnswerReady = 4,
    NotInTransaction = 5,
    Error = 6,
  };
  // "NotInitialized" ... "Error"; "!!!" for any other value.
  static kivo::string_ref stateText(int32_t state) noexcept;
  // Flags of processTheirAnswer: an answer of a final response.
  static constexpr int32_t finalAnswer = 257;

  struct Statistics {
    int32_t totals[4] = {};
  };
  // A message of the text-message stream, and a report on one we sent.
  struct TextMessage {
    kivo::string contentType;
    kivo::string body;
  };
  struct Report {
    kivo::string text;
    int32_t code = 0;
    int32_t detail = 0;
  };

  virtual ~MediaSession() = default;

  virtual int32_t state() const = 0;
  virtual const kivo::error_stack& errors() const = 0;
  virtual uint32_t callNumber() const = 0;
  virtual bool offeringSide() const = 0;
  virtual int32_t holdState() const = 0;
  virtual int32_t desiredMedia() const = 0;

  virtual void notifyStateChanged(kivo::auto_ptr<kivo::message> m) = 0;
  // Removes the registration and a message of it still pending.
  virtual void withdrawStateNotification() = 0;

  virtual void prepareOurOffer() = 0;
  virtual void forceOurOffer() = 0;
  virtual kivo::auto_ptr<Sdp> ourDescription() const = 0;
  virtual void processTheirOffer(const Sdp& offer) = 0;
  // A final answer is moved out (NotInTransaction follows), an early one
  // copied; null when there is none.
  virtual kivo::auto_ptr<Sdp> takeOurAnswer() = 0;
  virtual void processTheirAnswer(const Sdp& ourOffer, const Sdp& theirAnswer, int32_t flags) = 0;
  virtual void ourOfferFailed(const Sdp& ourOffer) = 0;
  virtual void concludeEarlySession(bool final) = 0;

  virtual void setHoldState(int32_t hold) = 0;
  virtual void setDesiredMedia(int32_t media) = 0;
  virtual void setIncomingAudioEnergyUpdatePeriod(double seconds) = 0;
  virtual void setSignallingChannelAddresses(const SignallingChannel& channel) = 0;
  // Gathers again and renegotiates after a change of the host's network.
  virtual void networkParametersChanged() = 0;
  virtual Statistics updateStats() = 0;

  // Media-session groups of joined calls.
  virtual void joinGroup(MediaSession& other) = 0;
  virtual void leaveGroup() = 0;
  virtual void activateGroup(bool active) = 0;

  virtual void notifySessionChanged(kivo::auto_ptr<kivo::message> m) = 0;
  virtual void notifyStatusChanged(kivo::auto_ptr<kivo::message> m) = 0;
  virtual void notifyMessageReceived(kivo::auto_ptr<kivo::message> m) = 0;
  virtual void notifyMessageReport(kivo::auto_ptr<kivo::message> m) = 0;
  virtual void notifyVideoFastUpdateRequested(kivo::auto_ptr<kivo::message> m) = 0;
  // The arrived records one by one; null when none is left.
  virtual kivo::auto_ptr<TextMessage> takeMessage() = 0;
  virtual kivo::auto_ptr<Report> takeReport() = 0;

  // ---- in-call media requests and readings. The defaults are those of a
  // session without the facility (no video, no audio I/O, no security).
  virtual void requestVideoKeyFrame() {}
  // The negotiated telephone-event payload type; negative when none.
  virtual int32_t telephoneEventPayloadType() { return -1; }
  // The peer's hold state (ours is holdState()).
  virtual int32_t theirHoldState() const { return 0; }
  virtual void setOutgoingAudioEnergyUpdatePeriod(double) {}
  // The audio I/O's last energy values; 0 without audio I/O.
  virtual int32_t incomingAudioEnergy() { return 0; }
  virtual int32_t outgoingAudioEnergy() { return 0; }
  // The ring-back tone of an early session and the music on hold.
  virtual void setRbtSource(kivo::auto_ptr<ToneGenerator::IndependentAudioSourceAdapter>) {}
  virtual void setMohSource(kivo::auto_ptr<Rtp::Bridge::IAudioDataSource>) {}
  virtual Rtp::Session::MediaStatus mediaStatus() { return {}; }
  virtual Rtp::Session::NatTraversalStatus natTraversalStatus() { return {}; }
  // Collects the current security status of both streams.
  virtual void securityStatus(Rtp::Session::SecurityStatus&, Rtp::Session::SecurityStatus&) {}
};

// Makes the media session of a call.
class MediaFactory {
 public:
  virtual ~MediaFactory() = default;
  // The engine's media context, once it exists; the factory may give it
  // what the media networks need.
  virtual void attach(Rtp::MediaContext&) {}
  virtual kivo::auto_ptr<MediaSession> create(uint32_t callNumber, const Rtp::Settings& settings, bool offeringSide,
                                              int32_t holdState, int32_t desiredMedia, Msrp::Core::UserAgent* msrp,
                                              kivo::string_ref logName) = 0;
};

}  // namespace Siphone
