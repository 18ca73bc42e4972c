// Gathering against a classic STUN server with two addresses on loopback:
// the mapped address, CHANGED-ADDRESS and the second query to it. The local
// address carries a host name, so that the mapped address differs from it
// and the socket takes the path of a host behind a NAT.
#include <gtest/gtest.h>

#include "RtpSettings.h"
#include "Rtp_UdpSocket.h"
#include "kivo_msg_loop.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "platform/message_window.h"
#include "rtp_udp_socket_support.h"
#include "test_peers.h"

namespace {

using namespace s13;
using Rtp::Private::UdpSocket;

TEST(RtpUdpSocketStund, LearnsTheChangedAddressAndQueriesIt) {
  if (!test_peers::tool_on_path("stund")) GTEST_SKIP() << "stund is not installed";
  const int primary = test_peers::free_loopback_port();
  int secondary = test_peers::free_loopback_port();
  if (secondary == primary) secondary = primary + 1;
  test_peers::child_process server({"stund", "-h", "127.0.0.1", "-a", "127.0.0.2", "-p", std::to_string(primary), "-o",
                                    std::to_string(secondary)});
  ASSERT_TRUE(test_peers::wait_udp_bound(primary, 20000)) << "stund did not start";

  LogCapture log;
  kivo::message_loop loop;
  kivo::network::low_latency::platform::communicator sockets;
  Rtp::Private::SharedContext context;
  context.lowLatency = &sockets;
  const kivo::array<kivo::network::interface_description> itf = loopbackInterface("localhost");
  RecordingSink sink;
  int result = -1;
  UdpSocket socket(context, 1, Rtp::HintAddresses(), itf, 0, &sink, &result, "T");
  ASSERT_EQ(result, 0);
  kivo::auto_ptr<UdpSocket::Server> s(new UdpSocket::Server);
  s->address = v4("127.0.0.1", uint16_t(primary));
  bool gathered = false;
  socket.resetAndGatherCandidates(Rtp::Settings::NatTraversalMode::Stun, std::move(s),
                                  kivo::make_fun_message(KIVO_HERE, [&] { gathered = true; }));
  ASSERT_TRUE(platform::pump_run_until([&] { return gathered; }, 30000));
  const UdpSocket::Entry& e = *socket.entries()[0];
  EXPECT_EQ(e.mappedAddress[0].ipv4, v4("127.0.0.1", 0).ipv4);
  EXPECT_EQ(e.mappedAddress[0].port, e.localAddress.port);
  EXPECT_EQ(e.changedServerAddress, v4("127.0.0.2", uint16_t(secondary)));
  EXPECT_EQ(e.mappedAddress[1], e.mappedAddress[0]);
  EXPECT_EQ(log.count({"Got mapped address.", "Detected NAT=Yes"}), 1);
  EXPECT_EQ(log.count({"Got mapped address using the changed STUN/TURN server address.", "Detected Symmetric NAT=No"}), 1);
}

}  // namespace
