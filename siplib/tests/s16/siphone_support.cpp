#include "siphone_support.h"

#include <algorithm>

#include "Rtp_Video.h"
#include "kivo_net_low_latency_socket_platform.h"

namespace siphone_test {

namespace {
struct Vp8 final : Rtp::Bridge::IVideoCodecInfo {
  Vp8() {
    encodingName = "VP8/90000";
    payloadNumber = "107";
    clockRate = 90000;
  }
  kivo::auto_ptr<Rtp::Bridge::IVideoEncoder> createEncoder(const Rtp::CodecOptions&) const override { return {}; }
  kivo::auto_ptr<Rtp::Bridge::IVideoDecoder> createDecoder(const Rtp::CodecOptions&) const override { return {}; }
};
}  // namespace

kivo::auto_ptr<Rtp::MediaContext::VideoCodecInfos> vp8VideoCodecs() {
  kivo::auto_ptr<Rtp::MediaContext::VideoCodecInfos> video(new Rtp::MediaContext::VideoCodecInfos);
  video->emplace_back(new Vp8);
  return video;
}

Rtp::Settings::Codec vp8Setting() {
  Rtp::Settings::Codec vp8;
  vp8.Media = 2;
  vp8.PayloadNumber = "107";
  return vp8;
}

kivo::network::address ip(const char* text, uint16_t port) {
  return kivo::network::address::from_string(kivo::string_ref(text), port);
}

std::string text_of(const kivo::sdp::session_description& d) {
  const kivo::string out = kivo::sdp::to_text(d);
  return std::string(out.ref().data(), size_t(out.length()));
}

// ------------------------------------------------------------ media session

FakeMediaSession::FakeMediaSession(FakeMediaFactory& f, uint32_t n, bool o, int32_t h, int32_t m,
                                   const kivo::shared_ptr<kivo::message::dispatcher>& route)
    : factory(f),
      number(n),
      offering(o),
      hold(h),
      media(m),
      heldSteps(f.holdNew),
      stateNotice(route),
      sessionNotice(route),
      statusNotice(route),
      messageNotice(route),
      reportNotice(route),
      fastUpdateNotice(route),
      steps(route),
      port(int32_t(7000 + 2 * n)) {
  f.live.push_back(this);
  ++f.created;
}

FakeMediaSession::~FakeMediaSession() {
  factory.live.erase(std::remove(factory.live.begin(), factory.live.end(), this), factory.live.end());
}

void FakeMediaSession::enter(State s) {
  state_ = s;
  stateNotice.post();
}

void FakeMediaSession::fail(const char* text) {
  errors_.push(kivo::generic_error::protocol_error, kivo::generic_error::domain(), KIVO_HERE, kivo::string(text));
  enter(Error);
}

void FakeMediaSession::advance() {
  if (state_ == PreparingOurOffer) {
    ++version;
    enter(OurOfferChanged);
  } else if (state_ == PreparingOurAnswer) {
    if (answering) enter(OurAnswerReady);
    else fail("No acceptable media stream.");
  }
}

void FakeMediaSession::prepareOurOffer() {
  ++offersStarted;
  enter(PreparingOurOffer);
  if (!heldSteps) steps.post(kivo::make_fun_message(KIVO_HERE, &FakeMediaSession::advance, this));
}

void FakeMediaSession::forceOurOffer() { prepareOurOffer(); }

kivo::auto_ptr<FakeMediaSession::Sdp> FakeMediaSession::ourDescription() const {
  const std::string text = "v=0\r\no=- 1 " + std::to_string(version) +
                           " IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio " +
                           std::to_string(port) + " RTP/AVP 0\r\n";
  kivo::auto_ptr<Sdp> d(new Sdp);
  EXPECT_TRUE(kivo::sdp::parse(*d, kivo::string_ref(text.c_str())));
  return d;
}

void FakeMediaSession::processTheirOffer(const Sdp& offer) {
  answering = text_of(offer).find(factory.poison) == std::string::npos;
  enter(PreparingOurAnswer);
  if (!heldSteps) steps.post(kivo::make_fun_message(KIVO_HERE, &FakeMediaSession::advance, this));
}

kivo::auto_ptr<FakeMediaSession::Sdp> FakeMediaSession::takeOurAnswer() {
  if (state_ != OurAnswerReady) return {};
  kivo::auto_ptr<Sdp> answer = ourDescription();
  answersTaken.push_back(text_of(*answer));
  // An early session kept open copies its answer; a final one moves it.
  if (concluded.empty() || concluded.back()) enter(NotInTransaction);
  return answer;
}

void FakeMediaSession::processTheirAnswer(const Sdp&, const Sdp& theirAnswer, int32_t) {
  if (text_of(theirAnswer).find(factory.poison) != std::string::npos) fail("Their answer is not usable.");
  else enter(NotInTransaction);
}

void FakeMediaSession::ourOfferFailed(const Sdp&) {
  ++failedOffers;
  enter(NotInTransaction);
}

FakeMediaSession::Statistics FakeMediaSession::updateStats() {
  Statistics s;
  for (int i = 0; i < 4; ++i) s.totals[i] = int32_t(i + 1);
  return s;
}

void FakeMediaSession::joinGroup(MediaSession& other) { group = &other; }

kivo::auto_ptr<FakeMediaSession::TextMessage> FakeMediaSession::takeMessage() {
  if (inbox.empty()) return {};
  kivo::auto_ptr<TextMessage> m = std::move(inbox.front());
  inbox.erase(inbox.begin());
  return m;
}

kivo::auto_ptr<FakeMediaSession::Report> FakeMediaSession::takeReport() {
  if (reportbox.empty()) return {};
  kivo::auto_ptr<Report> r = std::move(reportbox.front());
  reportbox.erase(reportbox.begin());
  return r;
}

kivo::auto_ptr<Siphone::MediaSession> FakeMediaFactory::create(uint32_t callNumber, const Rtp::Settings&,
                                                               bool offeringSide, int32_t holdState, int32_t desiredMedia,
                                                               Msrp::Core::UserAgent*, kivo::string_ref) {
  return kivo::auto_ptr<Siphone::MediaSession>(
      new FakeMediaSession(*this, callNumber, offeringSide, holdState, desiredMedia, route));
}

// ----------------------------------------------------------------- fixture

SiphoneFixture::SiphoneFixture()
    : network(kivo::shared_ptr<kivo::network::low_latency::communicator>(
                  new kivo::network::low_latency::platform::communicator),
              kivo::maybe_owned_ptr<kivo::network::interface_detector_base>::make_borrowed(&detector), route_),
      factory(new FakeMediaFactory(route_)) {
  engine.reset(new Siphone::Engine(network, {}, {}, kivo::auto_ptr<Siphone::MediaFactory>(factory)));
}

SiphoneFixture::~SiphoneFixture() {
  incoming.clear();
  invite_handler.reset();
  if (shared) shared->releaseReference();
  shared = nullptr;
  agent.reset();
  engine.reset();
}

void SiphoneFixture::make_agent() {
  kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>::Settings> s(new Siphone::UserAgent<Siphone::Sip>::Settings);
  s->sip = *settings;
  agent = Siphone::UserAgent<Siphone::Sip>::create(
      *engine, kivo::shared_ptr<kivo::network::sip::layer::abstract_transport>(transport), std::move(s), "");
  shared = &agent->stack().shared();
  shared->addReference();
  Siphone::UserAgent<Siphone::Sip>* a = agent.get();
  call_notices.arm = [a](kivo::auto_ptr<kivo::message> m) { a->notifyIncomingCall(std::move(m)); };
  agent->notifyIncomingCall(call_notices.make());
  report_channel("192.0.2.1", "192.0.2.10");
}

FakeMediaSession& SiphoneFixture::media(int back) {
  EXPECT_GT(int(factory->live.size()), back);
  return *factory->live[factory->live.size() - 1 - size_t(back)];
}

kivo::auto_ptr<Siphone::Call<Siphone::Sip>> SiphoneFixture::dial() {
  start = now();
  auto call = agent->newCall(agent->parseAddress("sip:bob@example.com"), 0, 1, kivo::array<kivo::xml::tree>());
  run();
  if (const tree* invite = last("INVITE"))
    our_tag = std::string(kivo::network::sip::layer::message::parameter_value((*invite)["Headers"]["From"], "tag").view());
  return call;
}

kivo::auto_ptr<Siphone::Call<Siphone::Sip>> SiphoneFixture::connected() {
  auto call = dial();
  respond("INVITE", "200", "OK", "Contact: <sip:bob@192.0.2.30:5070>\r\nContent-Type: application/sdp\r\n", "peer-tag",
          true, sdp_text(6000));
  run();
  return call;
}

kivo::auto_ptr<Siphone::Call<Siphone::Sip>> SiphoneFixture::ring(const std::string& body, const std::string& extra) {
  receive_invite(body, extra);
  run();
  return agent->nextIncomingCall();
}

void SiphoneFixture::report_channel(const char* local, const char* remote) {
  kivo::network::sip::layer::abstract_transport::error_info info;
  info.transport = kivo::string("udp");
  transport->channel_addresses_callback(kivo::auto_ptr<kivo::network::sip::layer::abstract_transport::channel_addresses_info>(
      new kivo::network::sip::layer::abstract_transport::channel_addresses_info(info, ip(local, 5060), ip(local, 5060),
                                                                                 ip(remote, 5060))));
  run();
}

void SiphoneFixture::cancel() {
  receive("CANCEL sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.20:5060;branch=" + peer_branch_prefix +
          std::to_string(peer_branches) + "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.org>;tag=" + peer_tag +
          "\r\nTo: <sip:alice@example.com>\r\nCall-ID: " + peer_call_id + "\r\nCSeq: 1 CANCEL\r\n");
}

const tree* SiphoneFixture::response(const std::string& code) const {
  for (auto it = transport->sent.rbegin(); it != transport->sent.rend(); ++it)
    if ((*it).message->name == kivo::string_ref("Response") && attr(*(*it).message, "code") == code)
      return (*it).message.get();
  return nullptr;
}

}  // namespace siphone_test
