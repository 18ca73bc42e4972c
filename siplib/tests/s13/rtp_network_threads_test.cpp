// The stream network's three kinds of thread at once over loopback: an
// encoder thread sends media, events and key-frame requests while the socket
// thread receives and the loop thread runs RTCP, updates and a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/message_window.h"
#include "rtp_network_support.h"
#include "srtp_support.h"

namespace {

using namespace s13;
using Rtp::Private::Network;
using Rtp::Private::NetworkSrtp;

TEST(RtpNetworkThreads, EncoderSocketAndLoopThreadsRunTogether) {
  LoopbackSockets sockets;
  LoopbackEndpoint a(sockets), b(sockets);
  ASSERT_TRUE(platform::pump_run_until(
      [&] { return a.network->state() == Network::Ready && b.network->state() == Network::Ready; }, 30000));
  const NetworkSrtp::Keys keys = SrtpTest::makeKeys(7, 6);
  a.startTowards(b, keys);
  b.startTowards(a, SrtpTest::mirrored(keys));
  {
    kivo::critical_section_lock m(a.sessions.session->audioRecord.lock);
    a.sessions.session->audioRecord.dtmfPayloadType = 101;
  }

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread encoder([&] {
    const std::vector<uint8_t> payload(160, 0x11);
    for (uint32_t i = 1; i <= 3000 && !stop; ++i) {
      a.network->sender().payloadSinkWrite(0, 160 * i, payload.data(), 160);
      if (i % 50 == 0) a.network->sender().payloadSinkWriteDTMF(160 * i, 4, i % 100 == 0);
      if (i % 200 == 0) {
        kivo::critical_section_lock m(a.sessions.session->audioRecord.lock);
        a.sessions.session->audioRecord.weWantKeyFrame = true;
      }
      a.network->writePayloadWithRequests(0, 160 * i + 1, payload.data(), 160, i % 7 == 0);
      a.network->sender().isPayloadSinkReady();
      ++written;
    }
  });
  // Meanwhile the loop thread sends reports and updates the peer's path.
  int updates = 0;
  const bool enough = platform::pump_run_until(
      [&] {
        a.network->sendRtcp(Network::Sr | Network::Sdes);
        b.network->sendRtcp(Network::Rr | Network::Sdes);
        if (written > 1000 * (updates + 1) && updates < 2) {
          b.startTowards(a, SrtpTest::mirrored(keys));
          ++updates;
        }
        return b.sink.count() >= 500 && written >= 3000;
      },
      60000);
  stop = true;
  encoder.join();
  EXPECT_TRUE(enough) << b.sink.count() << " " << written.load();
  a.network->stop();
  b.network->stop();
  EXPECT_EQ(a.network->state(), Network::Ready);
  address rtp, rtcp;
  b.network->copyObservedAddresses(rtp, rtcp);
  EXPECT_TRUE(rtp.is_unspecified());
}

}  // namespace
