// The ZRTP engine inside two stream networks: over scripted sockets in
// virtual time and over real loopback sockets, the networks agree on keys,
// show the same SAS, and each one's SRTP media reaches the other.
#include <gtest/gtest.h>

#include <cstring>

#include "Rtp_NetworkZrtpCache.h"
#include "Rtp_NetworkZrtpLayer.h"
#include "platform/message_window.h"
#include "rtp_network_support.h"

namespace rtp_zrtp_network_test {

using namespace s13;
using Rtp::Private::Network;
using Rtp::Private::NetworkZrtp;
using Rtp::Private::NetworkZrtpLayer;
using State = NetworkZrtp::State;

void zrtpBestEffort(Rtp::Settings& s) { s.Srtp.Outgoing.Zrtp.Mode = Rtp::Settings::SecurityMode::BestEffort; }

bool done(int32_t s) { return s == int32_t(State::Confirmed1) || s == int32_t(State::Confirmed2); }

Rtp::Session::SecurityStatus securityOf(Rtp::Session::MediaRecord& m) {
  kivo::critical_section_lock lock(m.lock);
  return m.security;
}

TEST(RtpZrtpNetwork, TwoNetworksOverScriptedSocketsAgreeAndCarryMedia) {
  Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
  NetworkHarness a(zrtpBestEffort), b(zrtpBestEffort);
  a.layers.zrtp = NetworkZrtpLayer::factory(&cacheA);
  b.layers.zrtp = NetworkZrtpLayer::factory(&cacheB);
  a.createAndStart();
  b.createAndStart();
  // The clock installed last (b's) drives both.
  auto zrtpState = [](NetworkHarness& h) { return h.network->shared().zrtp->state(); };
  std::vector<std::vector<uint8_t>> carried;
  auto cross = [&] {
    for (auto& w : a.sent(1)) {
      carried.push_back(w.data);
      b.receive(1, w.data, b.peer(1));
    }
    for (auto& w : b.sent(1)) {
      carried.push_back(w.data);
      a.receive(1, w.data, a.peer(1));
    }
  };
  for (int i = 0; i < 400 && !(done(zrtpState(a)) && done(zrtpState(b))); ++i) {
    b.clock.advance_ms(50);
    b.drain();
    cross();
  }
  ASSERT_TRUE(done(zrtpState(a)) && done(zrtpState(b))) << zrtpState(a) << " " << zrtpState(b);
  b.clock.advance_ms(50);
  b.drain();
  cross();
  const auto sa = securityOf(a.media()), sb = securityOf(b.media());
  EXPECT_EQ(sa.keyExchange, Rtp::KeyExchange::Zrtp);
  EXPECT_EQ(sa.state, Rtp::Session::SecurityStatus::Encrypted);
  EXPECT_TRUE(sa.confirmInfo.valid);
  EXPECT_FALSE(sa.confirmInfo.text.empty());
  EXPECT_TRUE(sa.confirmInfo.text == sb.confirmInfo.text);
  EXPECT_EQ(a.network->state(), Network::Started);
  EXPECT_GT(carried.size(), 6u);
  // The SDP's hash is the one of the Hello the peer received.
  for (const auto& p : carried) {
    if (p.size() < 24 || std::memcmp(p.data() + 16, "Hello   ", 8) != 0) continue;
    const kivo::string expected =
        NetworkZrtp::helloHashText(kivo::bytes_ref(p.data() + 12, int32_t(p.size() - 16)));
    EXPECT_TRUE(a.network->zrtpHashAttribute() == expected || b.network->zrtpHashAttribute() == expected);
  }
  EXPECT_TRUE(a.network->zrtpHashAttribute().starts_with("zrtp-hash:1.10 "));

  // Media both ways under the agreed keys.
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> payload(160, uint8_t(0x40 + i));
    a.network->sender().payloadSinkWrite(0, uint32_t(160 * i), payload.data(), 160);
    b.network->sender().payloadSinkWrite(0, uint32_t(160 * i), payload.data(), 160);
  }
  const auto toB = a.sent(1), toA = b.sent(1);
  ASSERT_EQ(toB.size(), 3u);
  ASSERT_EQ(toA.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Protected: the payload is not on the wire in the clear.
    EXPECT_NE(std::vector<uint8_t>(toB[i].data.begin() + 12, toB[i].data.begin() + 172),
              std::vector<uint8_t>(160, uint8_t(0x40 + i)));
    b.receive(1, toB[i].data, b.peer(1));
    a.receive(1, toA[i].data, a.peer(1));
  }
  b.drain();
  const auto atB = b.sink.take(), atA = a.sink.take();
  ASSERT_EQ(atB.size(), 3u);
  ASSERT_EQ(atA.size(), 3u);
  EXPECT_EQ(atB[2].payload, std::vector<uint8_t>(160, uint8_t(0x42)));
  EXPECT_EQ(atA[0].payload, std::vector<uint8_t>(160, uint8_t(0x40)));

  // A forged Error (valid CRC) after the exchange leaves the call keyed.
  const std::vector<uint8_t> forged = [] {
    kivo::array<uint8_t> m, p;
    NetworkZrtp::writeError(m, 0x61);
    NetworkZrtp::buildPacket(p, 7, 0x1234, m.ref());
    return std::vector<uint8_t>(p.begin(), p.end());
  }();
  a.receive(1, forged, a.peer(1));
  b.clock.advance_ms(50);
  b.drain();
  EXPECT_TRUE(done(zrtpState(a)));
  EXPECT_EQ(securityOf(a.media()).state, Rtp::Session::SecurityStatus::Encrypted);
  EXPECT_EQ(a.network->state(), Network::Started);
}

// The networks of real loopback sockets, with the ZRTP layer.
struct ZrtpLoopbackEndpoint {
  ZrtpLoopbackEndpoint(LoopbackSockets& sockets, Rtp::Bridge::Zrtp::ICache& cache)
      : sessions([](Rtp::Settings& s) {
          s.RtpPortRange.Start = 20000;
          s.RtpPortRange.End = 60000;
          zrtpBestEffort(s);
        }) {
    Rtp::Private::NetworkSocketFactory f;
    f.context = &sockets.context;
    f.interfaces = loopbackInterface();
    Rtp::Private::NetworkSecurityLayers layers;
    layers.zrtp = NetworkZrtpLayer::factory(&cache);
    network.reset(new Network(*sessions.session, media(), &sink, f, layers));
  }
  void startTowards(ZrtpLoopbackEndpoint& peer) {
    const address local[2] = {network->defaultLocalRtpAddress(), network->defaultLocalRtcpAddress()};
    const address remote[2] = {peer.network->defaultLocalRtpAddress(), peer.network->defaultLocalRtcpAddress()};
    network->start(local, remote, false, 0, kivo::sdp::fingerprint(), {});
  }
  int32_t zrtpState() { return network->shared().zrtp->state(); }
  Rtp::Session::MediaRecord& media() { return sessions.session->audioRecord; }
  SessionHolder sessions;
  RecordingPacketSink sink;
  std::unique_ptr<Network> network;
};

TEST(RtpZrtpNetwork, TwoNetworksOnLoopbackSocketsAgreeAndCarryMedia) {
  Rtp::Bridge::Zrtp::MemoryCache cacheA, cacheB;
  LoopbackSockets sockets;
  ZrtpLoopbackEndpoint a(sockets, cacheA), b(sockets, cacheB);
  ASSERT_TRUE(platform::pump_run_until(
      [&] { return a.network->state() == Network::Ready && b.network->state() == Network::Ready; }, 30000));
  a.startTowards(b);
  b.startTowards(a);
  ASSERT_TRUE(platform::pump_run_until([&] { return done(a.zrtpState()) && done(b.zrtpState()); }, 60000))
      << a.zrtpState() << " " << b.zrtpState();
  const auto sa = securityOf(a.media()), sb = securityOf(b.media());
  EXPECT_EQ(sa.keyExchange, Rtp::KeyExchange::Zrtp);
  EXPECT_TRUE(sa.confirmInfo.text == sb.confirmInfo.text);
  EXPECT_FALSE(sa.confirmInfo.text.empty());
  const int count = 10;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> payload(160, uint8_t(i));
    a.network->sender().payloadSinkWrite(0, uint32_t(160 * i), payload.data(), 160);
    b.network->sender().payloadSinkWrite(0, uint32_t(160 * i), payload.data(), 160);
  }
  ASSERT_TRUE(platform::pump_run_until([&] { return a.sink.count() >= count && b.sink.count() >= count; }, 30000))
      << a.sink.count() << " " << b.sink.count();
  const auto atB = b.sink.take();
  EXPECT_EQ(atB[3].payload, std::vector<uint8_t>(160, uint8_t(3)));
}

}  // namespace rtp_zrtp_network_test
