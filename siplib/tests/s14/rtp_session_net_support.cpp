#include "rtp_session_net_support.h"

#include "kivo_net_low_latency_socket_platform.h"
#include "platform/message_window.h"
#include "rtp_session_support.h"

namespace rtp_session_test {

kivo::network::interface_description upInterface(const char* name, const char* ipv4, int32_t kind) {
  kivo::network::interface_description d;
  d.name = name;
  kivo::network::address::parse_ipv4(kivo::string_ref(ipv4), d.address.ipv4);
  d.prefix_length = 8;
  d.kind = kind;
  d.flags = kivo::network::interface_flag_up;
  return d;
}

NetEnvironment::NetEnvironment()
    : lowLatency(new kivo::network::low_latency::platform::communicator),
      communicator(new kivo::network::communicator2(
          lowLatency, kivo::maybe_owned_ptr<kivo::network::interface_detector_base>::make_borrowed(&detector))) {
  detector.snapshot.push_back(upInterface("lo", "127.0.0.1"));
  sockets.lowLatency = lowLatency.get();
}

NetEnvironment::~NetEnvironment() {
  // The socket threads stop first; what they posted meanwhile is delivered
  // before the loop goes (a message left in the loop's queue would keep the
  // loop's cross-thread context alive).
  communicator.reset();
  lowLatency = kivo::shared_ptr<kivo::network::low_latency::communicator>();
  for (int i = 0; i < 100 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
}

void CountingSink::packetSinkWrite(bool, int32_t payloadType, uint32_t, uint32_t, uint32_t ssrc, int32_t,
                                   const uint32_t*, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t,
                                   kivo::time::ntp_timestamp) {
  std::lock_guard<std::mutex> g(mutex_);
  types_.push_back(payloadType);
  ssrcs_.push_back(ssrc);
}

size_t CountingSink::count() {
  std::lock_guard<std::mutex> g(mutex_);
  return types_.size();
}

std::vector<int32_t> CountingSink::payloadTypes() {
  std::lock_guard<std::mutex> g(mutex_);
  return types_;
}

std::vector<uint32_t> CountingSink::ssrcs() {
  std::lock_guard<std::mutex> g(mutex_);
  return ssrcs_;
}

Party::Party(NetEnvironment& env, int32_t direction, const Configure& configure, int32_t desired,
             bool awaitCertificate) {
  context = Rtp::MediaContext::create(kivo::shared_ptr<kivo::message::dispatcher>(), standardAudioCodecs(),
                                      standardVideoCodecs());
  context->sockets = &env.sockets;
  context->communicator = env.communicator.get();
  kivo::auto_ptr<Rtp::Settings> settings(new Rtp::Settings);
  standardCodecLists(*settings);
  settings->RtpPortRange.Start = 20000;
  settings->RtpPortRange.End = 60000;
  if (configure) configure(*settings);
  if (awaitCertificate) awaitMediaCertificate(*settings);
  session = Rtp::Session::create(*context, 1, settings, direction, 0, 0, desired, nullptr, "Party");
  kivo::critical_section_lock lock(session->audio.ioLock);
  session->audio.ioSink = &sink;
}

Party::~Party() {
  session.reset();
  context->releaseUse();
}

Rtp::Private::Network* Party::audioNetwork() {
  Rtp::Session::StreamNetwork* n = session->audio.streamNetwork();
  return n ? n->network.get() : nullptr;
}

int32_t Party::audioNetworkState() {
  Rtp::Private::Network* n = audioNetwork();
  return n ? n->state() : -1;
}

bool pumpUntil(const std::function<bool()>& condition, int32_t ms) {
  return platform::pump_run_until(condition, ms);
}

kivo::auto_ptr<kivo::sdp::session_description> offerUntilAnswerReady(Party& offerer, Party& answerer, bool conclude) {
  using S = Rtp::Session;
  offerer.s().prepareOurOffer();
  if (!pumpUntil([&] { return offerer.s().state() == S::OurOfferChanged; })) return nullptr;
  kivo::auto_ptr<kivo::sdp::session_description> offer = offerer.s().ourDescription();
  answerer.s().processTheirOfferAndConclude(*offer, conclude);
  if (!pumpUntil([&] { return answerer.s().state() == S::OurAnswerReady; })) return nullptr;
  return offer;
}

bool exchange(Party& offerer, Party& answerer) {
  using S = Rtp::Session;
  const kivo::auto_ptr<kivo::sdp::session_description> offer = offerUntilAnswerReady(offerer, answerer, true);
  if (!offer) return false;
  const kivo::auto_ptr<kivo::sdp::session_description> answer = answerer.s().takeOurAnswer();
  if (!answer) return false;
  offerer.s().processTheirAnswer(*offer, *answer, true, true);
  return offerer.s().state() == S::NotInTransaction && answerer.s().state() == S::NotInTransaction;
}

}  // namespace rtp_session_test
