// Two stream networks on real loopback sockets: they reach Started and carry
// SDES-keyed audio both ways, and libsrtp2 protecting for one of them is
// understood by its receiver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/message_window.h"
#include "test_peers.h"
#include "rtp_network_support.h"
#include "srtp_support.h"

namespace {

using namespace s13;
using Rtp::Private::Network;
using Rtp::Private::NetworkSrtp;

class NetworkLoopback : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NetworkLoopback, TwoNetworksCarrySdesKeyedAudioBothWays) {
  const uint32_t suite = GetParam();
  LoopbackSockets sockets;
  LoopbackEndpoint a(sockets), b(sockets);
  ASSERT_TRUE(platform::pump_run_until(
      [&] { return a.network->state() == Network::Ready && b.network->state() == Network::Ready; }, 30000));
  const NetworkSrtp::Keys keys = SrtpTest::makeKeys(suite, 3);
  a.startTowards(b, keys);
  b.startTowards(a, SrtpTest::mirrored(keys));
  ASSERT_EQ(a.network->state(), Network::Started);
  ASSERT_EQ(b.network->state(), Network::Started);
  {
    kivo::critical_section_lock m(a.sessions.session->audioRecord.lock);
    EXPECT_EQ(a.sessions.session->audioRecord.security.keyExchange, Rtp::KeyExchange::Sdes);
    EXPECT_TRUE(a.sessions.session->audioRecord.security.cipherSuite.name.ends_with(", SDES"));
  }

  const int count = 20;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> payload(160, uint8_t(i));
    a.network->sender().payloadSinkWrite(0, uint32_t(160 * i), payload.data(), 160);
    payload.assign(160, uint8_t(0x80 + i));
    b.network->sender().payloadSinkWrite(0, uint32_t(160 * i), payload.data(), 160);
  }
  ASSERT_TRUE(platform::pump_run_until([&] { return a.sink.count() >= count && b.sink.count() >= count; }, 30000))
      << a.sink.count() << " " << b.sink.count();
  const auto atB = b.sink.take();
  const auto atA = a.sink.take();
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(atB[size_t(i)].payload, std::vector<uint8_t>(160, uint8_t(i))) << i;
    EXPECT_EQ(atA[size_t(i)].payload, std::vector<uint8_t>(160, uint8_t(0x80 + i))) << i;
    EXPECT_EQ(atB[size_t(i)].timestamp, uint32_t(160 * i));
  }
  EXPECT_EQ(atB[0].ssrc, a.sessions.session->audioRecord.ssrc);

  // The first reports crossed too: each side saw the other's RTCP.
  ASSERT_TRUE(platform::pump_run_until(
      [&] {
        address rtp, rtcp;
        b.network->copyObservedAddresses(rtp, rtcp);
        return !rtcp.is_unspecified();
      },
      30000));
}

TEST_P(NetworkLoopback, LibsrtpProtectedPacketsReachTheReceiver) {
  const uint32_t suite = GetParam();
  LoopbackSockets sockets;
  LoopbackEndpoint b(sockets);
  ASSERT_TRUE(platform::pump_run_until([&] { return b.network->state() == Network::Ready; }, 30000));

  const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in pa{};
  pa.sin_family = AF_INET;
  pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
  socklen_t len = sizeof pa;
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&pa), &len);
  const address peerAddress = v4("127.0.0.1", ntohs(pa.sin_port));

  const NetworkSrtp::Keys keys = SrtpTest::makeKeys(suite, 5);
  const address local[2] = {b.network->defaultLocalRtpAddress(), b.network->defaultLocalRtcpAddress()};
  const address remote[2] = {peerAddress, peerAddress};
  b.network->start(local, remote, false, 0, kivo::sdp::fingerprint(),
                   kivo::auto_ptr<NetworkSrtp::Keys>(new NetworkSrtp::Keys(keys)));
  ASSERT_EQ(b.network->state(), Network::Started);

  SrtpTest::Reference reference(suite, keys.remoteKey, keys.remoteSalt, SrtpTest::Reference::Sending);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(local[0].port);
  // Across the sequence wrap.
  const int count = 10;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> packet = rtp(uint16_t(65530 + i), uint32_t(1000 + 160 * i), 0x5151, std::vector<uint8_t>(172, uint8_t(i)));
    ASSERT_TRUE(reference.protect(packet));
    ::sendto(peer, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // A forged packet of the same source is refused, not delivered.
  std::vector<uint8_t> forged = rtp(5, 0, 0x5151, std::vector<uint8_t>(40, 1));
  ::sendto(peer, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(platform::pump_run_until([&] { return b.sink.count() >= size_t(count); }, 30000)) << b.sink.count();
  platform::pump_run_for(50);
  const auto got = b.sink.take();
  ASSERT_EQ(got.size(), size_t(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(got[size_t(i)].extendedSequence, uint32_t(65530 + i)) << i;
    EXPECT_EQ(got[size_t(i)].payload, std::vector<uint8_t>(172, uint8_t(i))) << i;
  }
  ::close(peer);
}

TEST_P(NetworkLoopback, PylibsrtpPacketsReachTheReceiver) {
  const uint32_t suite = GetParam();
  const char* python = "/usr/bin/python3";
  if (std::system((std::string(python) + " -c 'import pylibsrtp' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "python3-pylibsrtp is not installed";
  const char* profile = suite == 1   ? "SRTP_PROFILE_AES128_CM_SHA1_80"
                        : suite == 2 ? "SRTP_PROFILE_AES128_CM_SHA1_32"
                        : suite == 7 ? "SRTP_PROFILE_AEAD_AES_128_GCM"
                                     : "SRTP_PROFILE_AEAD_AES_256_GCM";
  LoopbackSockets sockets;
  LoopbackEndpoint b(sockets);
  ASSERT_TRUE(platform::pump_run_until([&] { return b.network->state() == Network::Ready; }, 30000));
  const NetworkSrtp::Keys keys = SrtpTest::makeKeys(suite, 8);
  const address peer = v4("127.0.0.1", uint16_t(test_peers::free_loopback_port()));
  const address local[2] = {b.network->defaultLocalRtpAddress(), b.network->defaultLocalRtcpAddress()};
  const address remote[2] = {peer, peer};
  b.network->start(local, remote, false, 0, kivo::sdp::fingerprint(),
                   kivo::auto_ptr<NetworkSrtp::Keys>(new NetworkSrtp::Keys(keys)));
  std::string material;
  char digits[3];
  for (const kivo::array<uint8_t>* part : {&keys.remoteKey, &keys.remoteSalt})
    for (uint8_t x : *part) {
      std::snprintf(digits, sizeof digits, "%02X", x);
      material += digits;
    }
  // Ten packets of SSRC 0x2222 from the peer's port, sequence 1 to 10.
  const std::string script =
      "import socket, struct, pylibsrtp\n"
      "p = pylibsrtp.Policy(key=bytes.fromhex('" + material + "'), ssrc_type=pylibsrtp.Policy.SSRC_ANY_OUTBOUND, "
      "srtp_profile=pylibsrtp.Policy." + profile + ")\n"
      "s = pylibsrtp.Session(policy=p)\n"
      "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "u.bind(('127.0.0.1', " + std::to_string(peer.port) + "))\n"
      "for i in range(1, 11):\n"
      "    rtp = struct.pack('>BBHII', 0x80, 0, i, 160 * i, 0x2222) + bytes([i]) * 160\n"
      "    u.sendto(s.protect(rtp), ('127.0.0.1', " + std::to_string(local[0].port) + "))\n";
  test_peers::child_process sender({python, "-c", script});
  ASSERT_TRUE(sender.started());
  ASSERT_TRUE(platform::pump_run_until([&] { return b.sink.count() >= 10u; }, 30000)) << b.sink.count();
  const auto got = b.sink.take();
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].extendedSequence, i + 1);
    EXPECT_EQ(got[i].payload, std::vector<uint8_t>(160, uint8_t(i + 1)));
  }
}

INSTANTIATE_TEST_SUITE_P(Suites, NetworkLoopback, ::testing::Values(1u, 2u, 7u, 8u));

}  // namespace
