// The media socket against a real TURN server on loopback: long-term
// authentication, Allocate, CreatePermission, ChannelBind, media through
// the channel to a UDP echo peer and back, and deallocation on teardown.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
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
using Mode = Rtp::Settings::NatTraversalMode;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Peers {
  Peers() {
    dir = std::filesystem::temp_directory_path() / ("s13-coturn-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    turnPort = test_peers::free_loopback_port();
    echoPort = test_peers::free_loopback_port();
    const int relayLow = 20000 + (turnPort % 20000);
    turn.reset(new test_peers::child_process(
        {"turnserver", "-n", "--lt-cred-mech", "--user", "u:p", "--realm", "r", "--allow-loopback-peers",
         "-L", "127.0.0.1", "-E", "127.0.0.1", "-p", std::to_string(turnPort), "--min-port", std::to_string(relayLow),
         "--max-port", std::to_string(relayLow + 50), "--no-tls", "--no-dtls", "--no-cli", "--no-stdout-log",
         "--simple-log", "-V", "--log-file", (dir / "turn.log").string(), "--pidfile", (dir / "turn.pid").string(),
         "--userdb", (dir / "turn.db").string()},
        (dir / "turn.out").string()));
    echo.reset(new test_peers::child_process(
        {SOFTPHONE_PYTHON3, "-c",
         "import socket,sys\n"
         "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
         "s.bind(('127.0.0.1'," + std::to_string(echoPort) + "))\n"
         "while True:\n"
         "  d,a=s.recvfrom(4096)\n"
         "  s.sendto(d,a)\n"}));
  }
  ~Peers() {
    turn.reset();
    echo.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // Every log file coturn wrote in the folder.
  std::string logText() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("turn", 0) == 0 && e.path().extension() == ".log") all += readFile(e.path());
    return all;
  }
  std::filesystem::path dir;
  int turnPort = 0, echoPort = 0;
  std::string log;
  std::unique_ptr<test_peers::child_process> turn, echo;
};

TEST(RtpUdpSocketCoturn, RelaysMediaThroughAChannelAndDeallocates) {
  if (!test_peers::tool_on_path("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  Peers peers;
  ASSERT_TRUE(test_peers::wait_udp_bound(peers.turnPort, 20000)) << "turnserver did not start";
  ASSERT_TRUE(test_peers::wait_udp_bound(peers.echoPort, 20000)) << "the echo peer did not start";

  kivo::message_loop loop;
  kivo::network::low_latency::platform::communicator sockets;
  kivo::random::uniform::generator random;
  Rtp::Private::SharedContext context;
  context.lowLatency = &sockets;
  context.random = &random;
  const kivo::array<kivo::network::interface_description> itf = loopbackInterface();
  RecordingSink sink;
  int result = -1;
  auto socket = std::make_unique<UdpSocket>(context, 1, Rtp::HintAddresses(), itf, 0, &sink, &result, "T");
  ASSERT_EQ(result, 0);
  kivo::auto_ptr<UdpSocket::Server> server(new UdpSocket::Server);
  server->address = v4("127.0.0.1", uint16_t(peers.turnPort));
  server->userName = "u";
  server->password = "p";
  server->userAgent = "s13";
  bool gathered = false;
  socket->resetAndGatherCandidates(Mode::TurnAlways, std::move(server),
                                   kivo::make_fun_message(KIVO_HERE, [&] { gathered = true; }));
  ASSERT_TRUE(platform::pump_run_until([&] { return gathered; }, 30000));
  const address relayed = socket->entries()[0]->relayedAddress;
  ASSERT_FALSE(relayed.is_unspecified()) << peers.logText();
  EXPECT_EQ(relayed.ipv4, v4("127.0.0.1", 0).ipv4);

  // An ICE check on the relayed path installs a permission first.
  kivo::auto_ptr<UdpSocket::IcePacket> check(new UdpSocket::IcePacket);
  check->localAddress = relayed;
  check->remoteAddress = v4("127.0.0.1", uint16_t(peers.echoPort));
  check->message.method = stun::binding;
  check->message.transaction_id.generate();
  kivo::array<uint8_t> out;
  stun::encode_plain(check->message, out, true);
  check->encoded = out;
  socket->iceWritePacket(std::move(check));

  // Media to the echo peer through a channel comes back unwrapped.
  const address echo = v4("127.0.0.1", uint16_t(peers.echoPort));
  socket->start(relayed, echo);
  ASSERT_EQ(socket->state(), UdpSocket::State::Started);
  const uint8_t media[] = {0x80, 0x00, 0x12, 0x34, 'e', 'c', 'h', 'o'};
  std::vector<RecordingSink::Datagram> got;
  const bool echoed = platform::pump_run_until(
      [&] {
        socket->sendData(media, sizeof media);
        for (auto& x : sink.take())
          if (x.data == std::vector<uint8_t>(media, media + sizeof media)) got.push_back(x);
        return !got.empty();
      },
      30000);
  ASSERT_TRUE(echoed) << peers.logText();
  EXPECT_EQ(got[0].remote, echo) << "the channel's peer is the sender";

  socket.reset();
  std::string log;
  const bool released = platform::pump_run_until(
      [&] {
        log = peers.logText();
        return occurrences(log, "refreshed, realm=<r>, username=<u>, lifetime=0") >= 2;
      },
      20000);
  EXPECT_TRUE(released) << log;
  EXPECT_EQ(occurrences(log, "refreshed, realm=<r>, username=<u>, lifetime=0"), 2) << "two deallocating Refreshes";
  EXPECT_GE(occurrences(log, "error 401: Unauthorized"), 1) << log;
  EXPECT_GE(occurrences(log, "ALLOCATE processed, success"), 1) << log;
  EXPECT_GE(occurrences(log, "CREATE_PERMISSION processed, success"), 1) << log;
  EXPECT_GE(occurrences(log, "CHANNEL_BIND processed, success"), 1) << log;
}

}  // namespace
