// What a capture of the media socket's traffic shows: audio RTP marked with
// DSCP 46 through the type-of-service table, and STUN and TURN requests that
// the capture's dissector finds nothing to warn about.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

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
namespace ll = kivo::network::low_latency;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

struct MediaSetup {
  MediaSetup() {
    sockets.set_type_of_service_table(kivo::array<ll::communicator::type_of_service_entry>{{8, 0xB8}});
    context.lowLatency = &sockets;
    context.random = &random;
    itf = loopbackInterface();
  }
  kivo::message_loop loop;
  ll::platform::communicator sockets;
  kivo::random::uniform::generator random;
  Rtp::Private::SharedContext context;
  kivo::array<kivo::network::interface_description> itf;
  RecordingSink sink;
};

TEST(RtpUdpSocketCapture, AudioRtpCarriesDscp46) {
  if (!test_peers::tool_on_path("tshark")) GTEST_SKIP() << "tshark is not installed";
  MediaSetup s;
  int result = -1;
  UdpSocket socket(s.context, 1, Rtp::HintAddresses(), s.itf, 0, &s.sink, &result, "T");
  ASSERT_EQ(result, 0);
  socket.resetAndGatherCandidates(Rtp::Settings::NatTraversalMode::Disabled, {}, {});
  const int peerPort = test_peers::free_loopback_port();
  socket.start(socket.entries()[0]->localAddress, v4("127.0.0.1", uint16_t(peerPort)));
  const std::string out =
      (std::filesystem::temp_directory_path() / ("s13_dscp_" + std::to_string(::getpid()) + ".txt")).string();
  test_peers::child_process capture({"sh", "-c",
                                     "exec tshark -i lo -l -c 1 -f 'udp dst port " + std::to_string(peerPort) +
                                         "' -T fields -e ip.dsfield.dscp > " + out + " 2>/dev/null"});
  std::string got;
  const uint8_t rtp[12] = {0x80, 0x00};
  for (int i = 0; i < 100 && got.empty(); ++i) {  // until the capture runs
    socket.sendData(rtp, sizeof rtp);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(out);
    std::getline(in, got);
  }
  std::remove(out.c_str());
  if (got.empty()) GTEST_SKIP() << "tshark could not capture on the loopback interface here";
  EXPECT_EQ(got, "46");
}

TEST(RtpUdpSocketCapture, StunAndTurnRequestsDrawNoExpertWarning) {
  if (!test_peers::tool_on_path("tshark")) GTEST_SKIP() << "tshark is not installed";
  if (!test_peers::tool_on_path("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  const std::string dir = (std::filesystem::temp_directory_path() / ("s13_cap_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  const int turnPort = test_peers::free_loopback_port();
  const int relayLow = 30000 + (turnPort % 20000);
  test_peers::child_process turn({"turnserver", "-n", "--lt-cred-mech", "--user", "u:p", "--realm", "r",
                                  "--allow-loopback-peers", "-L", "127.0.0.1", "-E", "127.0.0.1", "-p",
                                  std::to_string(turnPort), "--min-port", std::to_string(relayLow), "--max-port",
                                  std::to_string(relayLow + 20), "--no-tls", "--no-dtls", "--no-cli",
                                  "--no-stdout-log", "--log-file", dir + "/turn.log", "--pidfile", dir + "/turn.pid",
                                  "--userdb", dir + "/turn.db"});
  ASSERT_TRUE(test_peers::wait_udp_bound(turnPort, 20000));
  const std::string pcap = dir + "/stun.pcap";
  test_peers::child_process capture(
      {"sh", "-c", "exec tshark -i lo -q -w " + pcap + " -f 'udp port " + std::to_string(turnPort) + "' 2>/dev/null"});
  // Wait for the capture to start: its file appears.
  for (int i = 0; i < 200 && !std::filesystem::exists(pcap); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!std::filesystem::exists(pcap)) GTEST_SKIP() << "tshark could not capture on the loopback interface here";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  MediaSetup s;
  int result = -1;
  {
    UdpSocket socket(s.context, 1, Rtp::HintAddresses(), s.itf, 0, &s.sink, &result, "T");
    ASSERT_EQ(result, 0);
    kivo::auto_ptr<UdpSocket::Server> server(new UdpSocket::Server);
    server->address = v4("127.0.0.1", uint16_t(turnPort));
    server->userName = "u";
    server->password = "p";
    server->userAgent = "s13";
    bool gathered = false;
    socket.resetAndGatherCandidates(Rtp::Settings::NatTraversalMode::IceWithTurn, std::move(server),
                                    kivo::make_fun_message(KIVO_HERE, [&] { gathered = true; }));
    ASSERT_TRUE(platform::pump_run_until([&] { return gathered; }, 30000));
    ASSERT_FALSE(socket.entries()[0]->relayedAddress.is_unspecified());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  capture.stop();
  const std::string all = run("tshark -r " + pcap + " -d udp.port==" + std::to_string(turnPort) +
                              ",stun -Y stun -T fields -e stun.type 2>/dev/null");
  const std::string warned = run("tshark -r " + pcap + " -d udp.port==" + std::to_string(turnPort) +
                                 ",stun -Y '_ws.expert.severity >= 6291456' -T fields -e frame.number -e "
                                 "_ws.expert.message 2>/dev/null");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  EXPECT_NE(all.find("0x0003"), std::string::npos) << "an Allocate was captured:\n" << all;
  EXPECT_NE(all.find("0x0001"), std::string::npos) << "a Binding was captured:\n" << all;
  EXPECT_EQ(warned, "") << warned;
}

}  // namespace
