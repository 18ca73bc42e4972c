// fuzz-label: s13
// link: siplib
// The ZRTP engine on arbitrary packets. Two engines with fixed random
// sources run the first steps of an exchange (the first input byte says
// how many), which leaves the first engine in one of its states; then the
// rest of the input, cut into length-prefixed packets whose CRC is fixed
// up here, reaches that engine, whose answers go to a capture stream and
// whose timer ticks in between.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Rtp_NetworkZrtp.h"
#include "Rtp_NetworkZrtpCache.h"
#include "zrtp_packet_fixup.h"

namespace {

using Rtp::Private::NetworkZrtp;

struct CaptureStream final : NetworkZrtp::IStream {
  std::vector<std::vector<uint8_t>> sent;
  uint32_t ssrc() override { return 0x01020304; }
  void sendPacket(kivo::bytes_ref p) override { sent.emplace_back(p.begin(), p.end()); }
  void keyExchangeStarted(const uint8_t[12]) override {}
  void keyExchangeFailed() override {}
  void sasRelayed(uint32_t, const kivo::string&, bool, bool) override {}
  Rtp::ZrtpMultistream* multistream() override { return nullptr; }
  void installZrtpKeys(const Result&, std::unique_ptr<Rtp::Private::NetworkSrtp::Keys>) override {}
};

NetworkZrtp::RandomSource counterRandom(uint8_t seed) {
  auto counter = std::make_shared<uint32_t>(seed * 7919u);
  return [counter](kivo::array_ref<uint8_t> out) {
    for (int32_t i = 0; i < out.size(); ++i) {
      *counter = *counter * 1103515245u + 12345u;
      out[i] = uint8_t(*counter >> 16);
    }
  };
}

struct Side {
  Side(Rtp::Bridge::Zrtp::ICache& cache, uint8_t seed) {
    Rtp::Settings::Srtp_::Zrtp_ settings;
    settings.KeyAgreements.clear();
    kivo::choice& c = settings.KeyAgreements.emplace_back();
    c.name = "ECDH_P256";  // the fastest mode keeps each input cheap
    c.enabled = true;
    settings.EnablePreShared = true;
    NetworkZrtp::Dependencies d;
    d.cache = &cache;
    d.totalHashes = &totals;
    d.random = counterRandom(seed);
    d.unixTime = [] { return int64_t(1700000000); };
    engine = std::make_unique<NetworkZrtp>(settings, true, std::move(d));
    engine->attach(stream);
  }
  Rtp::ZrtpTotalHashes totals;
  CaptureStream stream;
  std::unique_ptr<NetworkZrtp> engine;
};

void deliver(Side& to, std::vector<std::vector<uint8_t>>& packets) {
  std::vector<std::vector<uint8_t>> taken;
  taken.swap(packets);
  for (const auto& p : taken) to.engine->processIncomingPacket(p.data(), uint32_t(p.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
  Side a(cacheA, 1), b(cacheB, 2);
  a.engine->reset().start(false);
  b.engine->reset().start(data[0] & 0x80);
  const int steps = data[0] & 0x0F;
  for (int i = 0; i < steps; ++i) {
    a.engine->retransmissionTick();
    b.engine->retransmissionTick();
    deliver(b, a.stream.sent);
    deliver(a, b.stream.sent);
  }
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t length = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    const size_t n = length < size - at ? length : size - at;
    // An exact-size copy, so that a read past the end is caught.
    std::vector<uint8_t> packet(data + at, data + at + n);
    at += n;
    fix_up_zrtp_packet(packet);
    a.engine->processIncomingPacket(packet.data(), uint32_t(packet.size()));
    a.engine->mediaPacketDecrypted();
    a.engine->retransmissionTick();
    a.stream.sent.clear();
  }
  a.engine->reset();
  return 0;
}
