#pragma once
// The phone-engine fuzz targets' world: a media session whose preparing
// states move on only when the input says (or at once when told to), the
// factory that makes it, and one account of an engine over the recording
// transport in virtual time.
#include <cstdint>
#include <string>
#include <vector>

#include "SiphoneMedia.h"
#include "SiphoneUserAgent.h"
#include "kivo/tests/s07/sip_channel_support.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_sdp.h"
#include "sip_ua_support.h"

namespace siphone_fuzz {

using Sdp = kivo::sdp::session_description;

const char* const kSdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.30\r\ns=-\r\nc=IN IP4 192.0.2.30\r\nt=0 0\r\nm=audio 6000 RTP/AVP 0\r\n";

// A media session whose preparing states move on only when the input says.
class Media final : public Siphone::MediaSession {
 public:
  Media(std::vector<Media*>& all, uint32_t n, bool o, const kivo::shared_ptr<kivo::message::dispatcher>& route)
      : all(all), number(n), offering(o), notice(route), others(route) {
    all.push_back(this);
  }
  ~Media() override {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i] == this) all.erase(all.begin() + long(i));
  }
  void enter(State s) {
    state_ = s;
    notice.post();
  }
  void step(uint8_t how) {
    if (how % 5 == 0) {
      errors_.push(3, kivo::generic_error::domain(), KIVO_HERE, kivo::string("failed"));
      enter(Error);
    } else if (state_ == PreparingOurOffer) {
      enter(OurOfferChanged);
    } else if (state_ == PreparingOurAnswer) {
      enter(OurAnswerReady);
    } else if (how % 5 == 1) {
      enter(State(how % 7));
    }
  }
  int32_t state() const override { return state_; }
  const kivo::error_stack& errors() const override { return errors_; }
  uint32_t callNumber() const override { return number; }
  bool offeringSide() const override { return offering; }
  int32_t holdState() const override { return hold; }
  int32_t desiredMedia() const override { return media; }
  void notifyStateChanged(kivo::auto_ptr<kivo::message> m) override { notice.set(std::move(m)); }
  void withdrawStateNotification() override { notice.reset(); }
  void prepareOurOffer() override { enter(autoSteps ? OurOfferChanged : PreparingOurOffer); }
  void forceOurOffer() override { enter(PreparingOurOffer); }
  kivo::auto_ptr<Sdp> ourDescription() const override {
    kivo::auto_ptr<Sdp> d(new Sdp);
    kivo::sdp::parse(*d, kivo::string_ref(kSdp));
    return d;
  }
  void processTheirOffer(const Sdp&) override { enter(autoSteps ? OurAnswerReady : PreparingOurAnswer); }
  kivo::auto_ptr<Sdp> takeOurAnswer() override {
    if (state_ != OurAnswerReady) return {};
    kivo::auto_ptr<Sdp> d = ourDescription();
    enter(NotInTransaction);
    return d;
  }
  void processTheirAnswer(const Sdp&, const Sdp&, int32_t) override { enter(NotInTransaction); }
  void ourOfferFailed(const Sdp&) override { enter(NotInTransaction); }
  void concludeEarlySession(bool) override {}
  void setHoldState(int32_t h) override { hold = h; }
  void setDesiredMedia(int32_t m) override { media = m; }
  void setIncomingAudioEnergyUpdatePeriod(double) override {}
  void setSignallingChannelAddresses(const Siphone::SignallingChannel&) override {}
  void networkParametersChanged() override {}
  Statistics updateStats() override { return Statistics(); }
  void joinGroup(MediaSession&) override {}
  void leaveGroup() override {}
  void activateGroup(bool) override {}
  void notifySessionChanged(kivo::auto_ptr<kivo::message> m) override { others.set(std::move(m)); }
  void notifyStatusChanged(kivo::auto_ptr<kivo::message>) override {}
  void notifyMessageReceived(kivo::auto_ptr<kivo::message>) override {}
  void notifyMessageReport(kivo::auto_ptr<kivo::message>) override {}
  void notifyVideoFastUpdateRequested(kivo::auto_ptr<kivo::message>) override {}
  kivo::auto_ptr<TextMessage> takeMessage() override { return {}; }
  kivo::auto_ptr<Report> takeReport() override { return {}; }
  void requestVideoKeyFrame() override { ++keyFrames; }

  std::vector<Media*>& all;
  uint32_t number;
  bool offering;
  int32_t hold = 0, media = 1;
  bool autoSteps = false;  // preparing states move on at once
  int32_t keyFrames = 0;
  State state_ = NotInitialized;
  kivo::error_stack errors_;
  kivo::message::holder notice, others;
};

class Factory final : public Siphone::MediaFactory {
 public:
  explicit Factory(kivo::shared_ptr<kivo::message::dispatcher> r) : route(std::move(r)) {}
  kivo::auto_ptr<Siphone::MediaSession> create(uint32_t n, const Rtp::Settings&, bool offering, int32_t, int32_t,
                                               Msrp::Core::UserAgent*, kivo::string_ref) override {
    Media* m = new Media(all, n, offering, route);
    m->autoSteps = autoSteps;
    return kivo::auto_ptr<Siphone::MediaSession>(m);
  }
  kivo::shared_ptr<kivo::message::dispatcher> route;
  std::vector<Media*> all;
  bool autoSteps = false;
};

// The account "alice@example.com" whose channel runs from 192.0.2.1 to
// 192.0.2.10; `configure` may change its settings first.
struct Account {
  explicit Account(bool autoSteps, void (*configure)(::Sip::Settings&) = nullptr)
      : loop(new sip_channel_test::fake_dispatcher),
        route(loop),
        transport(kivo::make_shared<sip_ua_fuzz::recording_transport>(route, true)),
        network(kivo::shared_ptr<kivo::network::low_latency::communicator>(
                    new kivo::network::low_latency::platform::communicator),
                kivo::maybe_owned_ptr<kivo::network::interface_detector_base>(), route),
        factory(new Factory(route)) {
    loop->clock = &vt.time();
    factory->autoSteps = autoSteps;
    engine.reset(new Siphone::Engine(network, {}, {}, kivo::auto_ptr<Siphone::MediaFactory>(factory)));
    kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>::Settings> s(new Siphone::UserAgent<Siphone::Sip>::Settings);
    s->sip.UserName = "alice";
    s->sip.Domain = "example.com";
    if (configure) configure(s->sip);
    agent = Siphone::UserAgent<Siphone::Sip>::create(
        *engine, kivo::shared_ptr<kivo::network::sip::layer::abstract_transport>(transport), std::move(s), "");
    kivo::network::sip::layer::abstract_transport::error_info info;
    kivo::network::address local = kivo::network::address::from_string(kivo::string_ref("192.0.2.1"), 5060);
    kivo::network::address remote = kivo::network::address::from_string(kivo::string_ref("192.0.2.10"), 5060);
    transport->channel_addresses_callback(
        kivo::auto_ptr<kivo::network::sip::layer::abstract_transport::channel_addresses_info>(
            new kivo::network::sip::layer::abstract_transport::channel_addresses_info(info, local, local, remote)));
  }
  ~Account() {
    agent.reset();
    loop->run();
  }
  // The messages of a datagram from `host`, handed to the account.
  void deliver(const std::string& text, kivo::string_ref root, const char* host) {
    sip_ua_fuzz::deliver_messages(text, root, host, [&](kivo::auto_ptr<kivo::xml::tree> t) {
      if (root == kivo::string_ref("Response")) transport->response_callback(std::move(t));
      else transport->request_callback(std::move(t));
    });
  }

  platform::scoped_virtual_time vt;
  sip_channel_test::fake_dispatcher* loop;
  kivo::shared_ptr<kivo::message::dispatcher> route;
  kivo::shared_ptr<sip_ua_fuzz::recording_transport> transport;
  kivo::network::communicator2 network;
  Factory* factory;
  kivo::auto_ptr<Siphone::Engine> engine;
  kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>> agent;
};

}  // namespace siphone_fuzz
