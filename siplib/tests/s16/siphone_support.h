#pragma once
// The phone engine over a media session that walks the media states by
// itself (or one step at a time when held), and over the SIP context's
// recording transport in virtual time.
#include <string>
#include <vector>

#include "SiphoneUserAgent.h"
#include "kivo_net_communicator2.h"
#include "kivo_sdp.h"
#include "s10/sip_call_support.h"

namespace siphone_test {

using namespace sip_call_test;

class FakeMediaFactory;

// Prepares offers and answers on the loop: each preparing state is left
// by a posted step, unless `hold` keeps it there until advance().
class FakeMediaSession final : public Siphone::MediaSession {
 public:
  FakeMediaSession(FakeMediaFactory& factory, uint32_t number, bool offering, int32_t hold, int32_t media,
                   const kivo::shared_ptr<kivo::message::dispatcher>& route);
  ~FakeMediaSession() override;

  int32_t state() const override { return state_; }
  const kivo::error_stack& errors() const override { return errors_; }
  uint32_t callNumber() const override { return number; }
  bool offeringSide() const override { return offering; }
  int32_t holdState() const override { return hold; }
  int32_t desiredMedia() const override { return media; }
  void notifyStateChanged(kivo::auto_ptr<kivo::message> m) override { stateNotice.set(std::move(m)); }
  void withdrawStateNotification() override { stateNotice.reset(); }
  void prepareOurOffer() override;
  void forceOurOffer() override;
  kivo::auto_ptr<Sdp> ourDescription() const override;
  void processTheirOffer(const Sdp& offer) override;
  kivo::auto_ptr<Sdp> takeOurAnswer() override;
  void processTheirAnswer(const Sdp& ourOffer, const Sdp& theirAnswer, int32_t flags) override;
  void ourOfferFailed(const Sdp& ourOffer) override;
  void concludeEarlySession(bool final) override { concluded.push_back(final); }
  void setHoldState(int32_t h) override { hold = h; }
  void setDesiredMedia(int32_t m) override { media = m; }
  void setIncomingAudioEnergyUpdatePeriod(double s) override { energyPeriod = s; }
  void setSignallingChannelAddresses(const Siphone::SignallingChannel& c) override {
    hints = c;
    ++hintCount;
  }
  void networkParametersChanged() override { ++networkChanges; }
  Statistics updateStats() override;
  void joinGroup(MediaSession& other) override;
  void leaveGroup() override { group = nullptr; }
  void activateGroup(bool a) override { groupActive = a; }
  void notifySessionChanged(kivo::auto_ptr<kivo::message> m) override { sessionNotice.set(std::move(m)); }
  void notifyStatusChanged(kivo::auto_ptr<kivo::message> m) override { statusNotice.set(std::move(m)); }
  void notifyMessageReceived(kivo::auto_ptr<kivo::message> m) override { messageNotice.set(std::move(m)); }
  void notifyMessageReport(kivo::auto_ptr<kivo::message> m) override { reportNotice.set(std::move(m)); }
  void notifyVideoFastUpdateRequested(kivo::auto_ptr<kivo::message> m) override { fastUpdateNotice.set(std::move(m)); }
  kivo::auto_ptr<TextMessage> takeMessage() override;
  kivo::auto_ptr<Report> takeReport() override;
  void requestVideoKeyFrame() override { ++keyFrameRequests; }
  int32_t telephoneEventPayloadType() override { return telephoneEvent; }
  int32_t theirHoldState() const override { return theirHold; }
  void setOutgoingAudioEnergyUpdatePeriod(double s) override { outgoingEnergyPeriod = s; }
  int32_t incomingAudioEnergy() override { return incomingEnergy; }
  int32_t outgoingAudioEnergy() override { return outgoingEnergy; }
  void setRbtSource(kivo::auto_ptr<ToneGenerator::IndependentAudioSourceAdapter> s) override { rbt = std::move(s); }
  void setMohSource(kivo::auto_ptr<Rtp::Bridge::IAudioDataSource> s) override { moh = std::move(s); }
  Rtp::Session::MediaStatus mediaStatus() override { return media_status; }
  void securityStatus(Rtp::Session::SecurityStatus& audio, Rtp::Session::SecurityStatus& video) override {
    audio = audioSecurity;
    video = videoSecurity;
  }

  // Moves a held preparing state on.
  void advance();
  void enter(State s);
  // Makes the session fail: Error with one RTP-domain entry.
  void fail(const char* text);

  FakeMediaFactory& factory;
  uint32_t number;
  bool offering;
  int32_t hold;
  int32_t media;
  bool heldSteps = false;
  State state_ = NotInitialized;
  kivo::error_stack errors_;
  kivo::message::holder stateNotice, sessionNotice, statusNotice, messageNotice, reportNotice, fastUpdateNotice;
  kivo::message::source steps;
  int32_t port;
  int32_t version = 1;
  bool answering = false;
  std::vector<bool> concluded;
  std::vector<std::string> answersTaken;
  int32_t failedOffers = 0;
  int32_t offersStarted = 0;
  double energyPeriod = 0;
  Siphone::SignallingChannel hints;
  int32_t hintCount = 0;
  int32_t networkChanges = 0;
  MediaSession* group = nullptr;
  bool groupActive = false;
  std::vector<kivo::auto_ptr<TextMessage>> inbox;
  std::vector<kivo::auto_ptr<Report>> reportbox;
  int32_t keyFrameRequests = 0;
  int32_t telephoneEvent = -1;
  int32_t theirHold = 0;
  double outgoingEnergyPeriod = 0;
  int32_t incomingEnergy = 0, outgoingEnergy = 0;
  kivo::auto_ptr<ToneGenerator::IndependentAudioSourceAdapter> rbt;
  kivo::auto_ptr<Rtp::Bridge::IAudioDataSource> moh;
  Rtp::Session::MediaStatus media_status;
  Rtp::Session::SecurityStatus audioSecurity, videoSecurity;
};

class FakeMediaFactory final : public Siphone::MediaFactory {
 public:
  explicit FakeMediaFactory(kivo::shared_ptr<kivo::message::dispatcher> route) : route(std::move(route)) {}
  kivo::auto_ptr<Siphone::MediaSession> create(uint32_t callNumber, const Rtp::Settings&, bool offeringSide,
                                               int32_t holdState, int32_t desiredMedia, Msrp::Core::UserAgent*,
                                               kivo::string_ref) override;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  std::vector<FakeMediaSession*> live;
  int32_t created = 0;
  bool holdNew = false;  // new sessions keep their preparing states
  // Offers that contain this text in their body are not usable.
  std::string poison = "m=audio 0 ";
};

// A media-context video table with one VP8 entry (payload 107) that
// makes no media; with it the engine can tell whether an offer has video.
kivo::auto_ptr<Rtp::MediaContext::VideoCodecInfos> vp8VideoCodecs();
// The settings entry that asks for that VP8 entry.
Rtp::Settings::Codec vp8Setting();

// A detector whose route choice the test sets.
class FakeDetector final : public kivo::network::interface_detector_base {
 public:
  kivo::network::interface_snapshot do_get_all_interfaces() override { return {}; }
  kivo::network::address do_get_local_address(const kivo::network::address&) override { return local; }
  bool do_is_notify_network_parameters_changed_enabled() override { return false; }
  void do_enable_notify_network_parameters_changed(bool) override {}
  void do_set_network_parameters_changed_message(kivo::auto_ptr<kivo::message>) override {}
  void do_clear_network_parameters_changed_message() override {}
  kivo::network::address local;
};

kivo::network::address ip(const char* text, uint16_t port = 0);
// The SDP text of a description.
std::string text_of(const kivo::sdp::session_description& d);

class SiphoneFixture : public SipCallFixture {
 protected:
  SiphoneFixture();
  ~SiphoneFixture() override;
  // The user agent over the recording transport with the settings as
  // they stand.
  void make_agent();
  // The newest live media session (of the newest call).
  FakeMediaSession& media(int back = 0);
  // An outgoing call to bob that has sent its INVITE.
  kivo::auto_ptr<Siphone::Call<Siphone::Sip>> dial();
  // An established outgoing call: 200 with an answer.
  kivo::auto_ptr<Siphone::Call<Siphone::Sip>> connected();
  // Receives an INVITE and takes the queued call.
  kivo::auto_ptr<Siphone::Call<Siphone::Sip>> ring(const std::string& body, const std::string& extra = "");
  // The transport reports the addresses of the account's channel.
  void report_channel(const char* local, const char* remote);
  // The caller gives up the last INVITE.
  void cancel();
  // The last response of ours with that code to any request.
  const tree* response(const std::string& code) const;

  FakeDetector detector;
  kivo::network::communicator2 network;
  FakeMediaFactory* factory;
  kivo::auto_ptr<Siphone::Engine> engine;
  kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>> agent;
  notice_counter call_notices;
};

}  // namespace siphone_test
