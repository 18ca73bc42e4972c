// Two threads in the media socket: the socket group's worker delivers media
// and STUN while an encoding thread sends media and the loop thread ticks,
// over real loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "RtpSettings.h"
#include "Rtp_UdpSocket.h"
#include "kivo_msg_loop.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "platform/message_window.h"
#include "rtp_udp_socket_support.h"

namespace {

using namespace s13;
using Rtp::Private::UdpSocket;

struct CountingSink final : Rtp::Bridge::IIncomingUdpDataSink {
  void incomingUdpDataSinkWrite(const address&, const address&, const uint8_t*, uint32_t) override { ++count; }
  std::atomic<int> count{0};
};

TEST(RtpUdpSocketThreads, WorkerDeliveryAndSendingRunTogether) {
  kivo::message_loop loop;
  kivo::network::low_latency::platform::communicator sockets;
  Rtp::Private::SharedContext context;
  context.lowLatency = &sockets;
  const kivo::array<kivo::network::interface_description> itf = loopbackInterface();
  CountingSink sink;
  int result = -1;
  UdpSocket socket(context, 1, Rtp::HintAddresses(), itf, 0, &sink, &result, "T");
  ASSERT_EQ(result, 0);
  socket.resetAndGatherCandidates(Rtp::Settings::NatTraversalMode::Disabled, {}, {});
  ASSERT_EQ(socket.entries().size(), 1);
  const address local = socket.entries()[0]->localAddress;

  const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in pa{};
  pa.sin_family = AF_INET;
  pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&pa), sizeof pa), 0);
  socklen_t len = sizeof pa;
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&pa), &len);
  socket.start(local, v4("127.0.0.1", ntohs(pa.sin_port)));
  ASSERT_EQ(socket.state(), UdpSocket::State::Started);

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const uint8_t rtp[12] = {0x80, 0x00};
    for (int i = 0; i < 2000 && !stop; ++i) socket.sendData(rtp, sizeof rtp);
  });
  std::thread flood([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(local.port);
    stun::message m;
    m.message_class = stun::indication;
    m.method = stun::binding;
    for (int i = 0; i < 2000 && !stop; ++i) {
      const uint8_t media[12] = {0x80, 0x00, uint8_t(i >> 8), uint8_t(i)};
      ::sendto(peer, media, sizeof media, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      m.transaction_id.generate();
      std::vector<uint8_t> s = encodePlain(m);
      ::sendto(peer, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  });
  const bool got = platform::pump_run_until(
      [&] {
        socket.tick(1);
        return sink.count.load() >= 100;
      },
      30000);
  stop = true;
  sender.join();
  flood.join();
  EXPECT_TRUE(got);
  // What the socket sent reached the peer.
  uint8_t buffer[64];
  timeval tv{5, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(peer, buffer, sizeof buffer, 0), 12);
  ::close(peer);
}

}  // namespace
