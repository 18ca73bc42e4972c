#include "siphone_rtp_support.h"

#include "Rtp_Codec_Basic.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "platform/message_window.h"
#include "sip_context_support.h"
#include "test_peers.h"

namespace siphone_rtp_test {

LoopbackDetector::LoopbackDetector() {
  // Up but not flagged loopback, so that the media networks may use it.
  kivo::network::interface_description d;
  d.name = "lo";
  d.address.ipv4 = 0x7F000001;
  d.prefix_length = 8;
  d.flags = kivo::network::interface_flag_up;
  snapshot.push_back(d);
}

kivo::network::address LoopbackDetector::do_get_local_address(const kivo::network::address&) {
  kivo::network::address a;
  a.ipv4 = 0x7F000001;
  return a;
}

void CountingSink::packetSinkWrite(bool, int32_t payloadType, uint32_t, uint32_t, uint32_t, int32_t, const uint32_t*,
                                   int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t, kivo::time::ntp_timestamp) {
  std::lock_guard<std::mutex> g(mutex_);
  types_.push_back(payloadType);
}

size_t CountingSink::count() {
  std::lock_guard<std::mutex> g(mutex_);
  return types_.size();
}

std::vector<int32_t> CountingSink::payloadTypes() {
  std::lock_guard<std::mutex> g(mutex_);
  return types_;
}

namespace {
kivo::auto_ptr<Rtp::MediaContext::AudioCodecInfos> audioCodecs() {
  kivo::auto_ptr<Rtp::MediaContext::AudioCodecInfos> out(new Rtp::MediaContext::AudioCodecInfos);
  out->emplace_back(new Rtp::Codec::PCMU::Info());
  out->emplace_back(new Rtp::Codec::PCMA::Info());
  // Known to the engine; offered only by accounts that list it.
  out->emplace_back(new Rtp::Codec::Opus::Info());
  return out;
}
}  // namespace

Phones::Phones()
    : network(kivo::shared_ptr<kivo::network::low_latency::communicator>(
                  new kivo::network::low_latency::platform::communicator),
              kivo::maybe_owned_ptr<kivo::network::interface_detector_base>::make_borrowed(&detector)),
      io(network),
      engine(network, audioCodecs(), {}, kivo::auto_ptr<Siphone::MediaFactory>(new Siphone::RtpMediaFactory(network))) {}

Phones::~Phones() {
  accounts.clear();
  // What the socket threads posted meanwhile is delivered before the loop
  // goes.
  for (int i = 0; i < 100 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
}

Account& Phones::addAccount(const std::string& user, int routePort, const std::string& password,
                            const Msrp::Core::RelaySettings* relays, const Adjust& adjust) {
  auto account = std::make_unique<Account>();
  account->user = user;
  account->port = test_peers::free_loopback_port();
  kivo::auto_ptr<Siphone::UserAgent<Siphone::Sip>::Settings> s(new Siphone::UserAgent<Siphone::Sip>::Settings);
  s->sip.UserName = kivo::string_ref(user.c_str());
  s->sip.Domain = "example.com";
  if (!password.empty()) {
    s->sip.ProxyUserName = kivo::string_ref(user.c_str());
    s->sip.ProxyPassword = kivo::string_ref(password.c_str());
  }
  s->sip.Optional.EnableToHeaderMismatch = false;
  if (relays) s->msrp.reset(new Msrp::Core::RelaySettings(*relays));
  s->sip.RouteSet.push_back(sip_context_test::route("127.0.0.1", std::to_string(routePort).c_str(), "udp", true));
  for (auto& entry : s->rtp.PerNetworkType) {
    entry.Codecs.Audio.clear();
    entry.Codecs.Video.clear();
    for (const char* pn : {"0", "8"}) {
      Rtp::Settings::Codec c;
      c.Media = 1;
      c.PayloadNumber = pn;
      entry.Codecs.Audio.push_back(c);
    }
  }
  s->rtp.RtpPortRange.Start = 20000;
  s->rtp.RtpPortRange.End = 60000;
  if (adjust) adjust(*s);
  // A UDP route binds the account's own port; a route that DNS must first
  // resolve opens no channel before the first request.
  const kivo::string routeTransport =
      s->sip.RouteSet.empty() ? kivo::string() : ::Sip::Settings::routeTransport(s->sip.RouteSet, 0);
  layer::abstract_transport::settings ts;
  kivo::network::address local;
  local.ipv4 = 0x7F000001;
  local.port = uint16_t(account->port);
  ts.desired_local_address = local;
  ts.enable_udp_messages_from_unknown_addresses = 1;
  auto transport = kivo::make_shared<layer::transport2>(io, engine.shared().addressList(), ts, kivo::string_ref(user.c_str()));
  account->agent = Siphone::UserAgent<Siphone::Sip>::create(engine, kivo::shared_ptr<layer::abstract_transport>(transport),
                                                            std::move(s), kivo::string_ref(user.c_str()));
  // Asking for the channel's addresses opens the account's socket.
  bool open = false;
  account->query = account->agent->stack().shared().channelAddresses([&open](const ::Sip::Shared::ChannelAddresses&) {
    open = true;
  });
  if (!routeTransport.empty())
    pump([&] { return open && (routeTransport != kivo::string_ref("udp") || test_peers::wait_udp_bound(account->port, 1)); },
         5000);
  accounts.push_back(std::move(account));
  return *accounts.back();
}

Rtp::Session& Phones::rtp(const Basic& call) { return static_cast<Siphone::RtpMediaSession*>(call.session())->rtp(); }

void Phones::countAudio(const Basic& call, CountingSink& sink) {
  Rtp::Session& s = rtp(call);
  kivo::critical_section_lock lock(s.audio.ioLock);
  s.audio.ioSink = &sink;
}

bool Phones::flows(const Basic& from, CountingSink& to, size_t want) {
  const uint8_t payload[160] = {0x55};
  uint32_t timestamp = 1000;
  const size_t before = to.count();
  for (int i = 0; i < 400; ++i) {
    Rtp::Session::StreamNetwork* n = rtp(from).audio.streamNetwork();
    if (n && n->network) n->network->sender().payloadSinkWrite(0, timestamp, payload, 160);
    timestamp += 160;
    if (pump([&] { return to.count() >= before + want; }, i < 40 ? 5 : 50)) return true;
  }
  return false;
}

void Phones::send(const Basic& from, int packets) {
  const uint8_t payload[160] = {0x55};
  for (int i = 0; i < packets; ++i) {
    Rtp::Session::StreamNetwork* n = rtp(from).audio.streamNetwork();
    if (n && n->network) n->network->sender().payloadSinkWrite(0, 160u * uint32_t(i), payload, 160);
    pump([] { return false; }, 20);
  }
}

bool Phones::pump(const std::function<bool()>& done, int ms) { return platform::pump_run_until(done, ms); }

}  // namespace siphone_rtp_test
