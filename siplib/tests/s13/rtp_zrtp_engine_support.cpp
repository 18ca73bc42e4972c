#include "rtp_zrtp_engine_support.h"

#include <cstring>

#include "platform/message_window.h"
#include "zrtp_support.h"

namespace ZrtpEngineTest {

Rtp::Settings::Srtp_::Zrtp_ settingsWith(const std::vector<std::string>& keyAgreements, bool preshared) {
  Rtp::Settings::Srtp_::Zrtp_ z = ZrtpTest::allEnabled();
  z.KeyAgreements.clear();
  for (const std::string& name : keyAgreements) {
    kivo::choice& c = z.KeyAgreements.emplace_back();
    c.name = kivo::string(name.c_str());
    c.enabled = true;
  }
  z.EnablePreShared = preshared;
  return z;
}

void RecordingStream::keyExchangeStarted(const uint8_t peerZid[12]) {
  status.reset();
  status.state = Rtp::Session::SecurityStatus::KeyExchange;
  status.keyExchange = Rtp::KeyExchange::Zrtp;
  std::memcpy(status.remoteZid, peerZid, 12);
}

void RecordingStream::keyExchangeFailed() {
  if (status.keyExchange == Rtp::KeyExchange::Zrtp) status.reset();
}

void RecordingStream::sasRelayed(uint32_t cacheFlags, const kivo::string& sas, bool verified, bool disclosed) {
  status.flags = cacheFlags;
  status.confirmInfo.text = sas;
  status.confirmInfo.verified = verified;
  status.confirmInfo.disclosed = disclosed;
  status.confirmInfo.valid = true;
}

void RecordingStream::installZrtpKeys(const Result& result, std::unique_ptr<Rtp::Private::NetworkSrtp::Keys> k) {
  Rtp::Private::writeZrtpSecurityStatus(status, result);
  keys = std::move(k);
  ++installs;
}

std::vector<Bytes> RecordingStream::take() {
  std::vector<Bytes> out;
  out.swap(sent);
  return out;
}

Type typeOf(const Bytes& packet) {
  Type t = Type::Ping;
  if (packet.size() >= 24) NetworkZrtp::parseMessageType(packet.data() + 16, t);
  return t;
}

Bytes messageOf(const Bytes& packet) {
  if (packet.size() < 16) return {};
  return Bytes(packet.begin() + 12, packet.end() - 4);
}

std::vector<Type> typesOf(const std::vector<Bytes>& packets) {
  std::vector<Type> out;
  for (const Bytes& p : packets) out.push_back(typeOf(p));
  return out;
}

Bytes frame(const Bytes& message, uint16_t sequence, uint32_t ssrc) {
  kivo::array<uint8_t> packet;
  NetworkZrtp::buildPacket(packet, sequence, ssrc, kivo::bytes_ref(message.data(), int32_t(message.size())));
  return Bytes(packet.begin(), packet.end());
}

Endpoint::Endpoint(Rtp::Bridge::Zrtp::ICache& cache, const Rtp::Settings::Srtp_::Zrtp_& settings, uint32_t seed,
                   bool audio, Rtp::ZrtpMultistream* shared) {
  NetworkZrtp::Dependencies d;
  d.cache = &cache;
  d.totalHashes = &totals;
  d.random = ZrtpTest::seededRandom(seed);
  d.unixTime = [] { return int64_t(1700000000); };
  stream.shared = shared;
  engine = std::make_unique<NetworkZrtp>(settings, audio, std::move(d));
  engine->attach(stream);
}

Clock::Clock() { platform::install_time_source(&time); }

Clock::~Clock() {
  drain();
  platform::install_time_source(nullptr);
}

void Clock::drain() {
  for (int i = 0; i < 100 && platform::pending_window_messages() > 0; ++i) platform::pump_pending();
}

void Clock::tick(int n) {
  for (int i = 0; i < n; ++i) {
    time.advance_ms(50);
    drain();
  }
}

void Pair::step() {
  for (int from = 0; from < 2; ++from) {
    for (Bytes& p : ends[from]->stream.take()) {
      if (filter && !filter(from, p)) continue;
      wire.emplace_back(from, p);
      ends[1 - from]->deliver(p);
    }
  }
}

bool confirmed(State s) { return s == State::Confirmed1 || s == State::Confirmed2; }

bool Pair::run(int limit, bool passiveB) {
  ends[0]->engine->reset().start(false);
  ends[1]->engine->reset().start(passiveB);
  for (int i = 0; i < limit; ++i) {
    clock.tick();
    step();
    const State a = ends[0]->state(), b = ends[1]->state();
    if (a == State::Error || b == State::Error) return false;
    if (confirmed(a) && confirmed(b)) {
      // Let the last acknowledgements cross.
      clock.tick();
      step();
      return true;
    }
  }
  return false;
}

}  // namespace ZrtpEngineTest
