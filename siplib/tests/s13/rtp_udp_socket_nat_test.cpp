// The media socket behind a real NAT: the test's own network namespace is
// the inside host, a second namespace routes and masquerades, a third holds
// the classic STUN server with its two addresses. With a port-preserving
// masquerade the socket sees a NAT that is not symmetric; with random-fully
// every destination gets its own port, the socket says so and offers no
// server-reflexive candidate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "RtpSettings.h"
#include "Rtp_UdpSocket.h"
#include "kivo_msg_loop.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "net_namespace_support.h"
#include "platform/message_window.h"
#include "rtp_udp_socket_support.h"
#include "test_peers.h"

namespace {

using namespace s13;
using Rtp::Private::UdpSocket;
namespace ice = kivo::network::ice;

const char* const kInside = "10.91.0.2";
const char* const kRouterOutside = "198.51.100.1";
const char* const kStunPrimary = "198.51.100.2";
const char* const kStunChanged = "198.51.100.3";
constexpr int kStunPort = 3478;
constexpr int kStunChangedPort = 3479;

std::string netns_of(pid_t pid) {
  char link[256] = {};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, size_t(n)) : std::string();
}

// A process sitting in a network namespace of its own, for "nsenter".
class Namespace {
 public:
  Namespace() : holder_({"unshare", "-n", "sleep", "600"}) {}
  // The namespace exists once the holder has left ours.
  bool ready() {
    const std::string mine = netns_of(getpid());
    for (int i = 0; i < 2000; ++i) {
      const std::string theirs = netns_of(holder_.pid());
      if (!theirs.empty() && theirs != mine) return true;
      usleep(5000);
    }
    return false;
  }
  std::string pid() const { return std::to_string(holder_.pid()); }
  std::string enter() const { return "nsenter -t " + pid() + " -n "; }

 private:
  test_peers::child_process holder_;
};

int countCandidates(UdpSocket& s, ice::candidate_type type) {
  ice::candidate_list list;
  s.collectCandidates(list);
  int n = 0;
  for (const auto& c : list)
    if (c->type == type) ++n;
  return n;
}

struct Outcome {
  bool natDetected = false;
  bool symmetricNatDetected = false;
  int serverReflexive = 0;
  int symmetricYes = 0;
  int symmetricNo = 0;
};

// Brings up inside - router - outside, starts stund outside and gathers.
void gatherBehindNat(bool randomPorts, Outcome& out) {
  for (const char* tool : {"ip", "nft", "nsenter", "stund"})
    if (!net_namespace::have(tool)) GTEST_SKIP() << tool << " is not installed";
  Namespace router, outside;
  ASSERT_TRUE(router.ready() && outside.ready()) << "the namespaces did not come up";
  std::string log;
  const std::string r = router.enter(), o = outside.enter();
  const std::string nat = std::string("masquerade") + (randomPorts ? " fully-random" : "");
  const int setup = net_namespace::shell(
      "set -e; ip link set lo up; "
      "ip link add c0 type veth peer name c1; ip link set c1 netns " + router.pid() + "; "
      "ip addr add " + kInside + "/24 dev c0; ip link set c0 up; "
      + r + "ip link add r0 type veth peer name r1; " + r + "ip link set r1 netns " + outside.pid() + "; "
      + r + "ip addr add 10.91.0.1/24 dev c1; " + r + "ip addr add " + kRouterOutside + "/24 dev r0; "
      + r + "ip link set lo up; " + r + "ip link set c1 up; " + r + "ip link set r0 up; "
      + r + "sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'; "
      + r + "nft add table ip nat; "
      + r + "nft 'add chain ip nat post { type nat hook postrouting priority 100; }'; "
      + r + "nft add rule ip nat post oifname r0 " + nat + "; "
      + o + "ip addr add " + kStunPrimary + "/24 dev r1; " + o + "ip addr add " + kStunChanged + "/24 dev r1; "
      + o + "ip link set lo up; " + o + "ip link set r1 up; "
      "ip route add default via 10.91.0.1",
      &log);
  if (setup != 0 && (log.find("Operation not permitted") != std::string::npos ||
                     log.find("Permission denied") != std::string::npos))
    GTEST_SKIP() << "no CAP_NET_ADMIN for the namespaces: " << log;
  ASSERT_EQ(setup, 0) << log;

  test_peers::child_process stund({"nsenter", "-t", outside.pid(), "-n", "stund", "-h", kStunPrimary, "-a",
                                   kStunChanged, "-p", std::to_string(kStunPort), "-o",
                                   std::to_string(kStunChangedPort)});
  // stund listens on all four address and port pairs once it is up.
  bool listening = false;
  for (int i = 0; i < 4000 && !listening; ++i) {
    std::string ss;
    net_namespace::shell(o + "ss -Hlun", &ss);
    listening = ss.find(std::string(kStunChanged) + ":" + std::to_string(kStunChangedPort)) != std::string::npos;
    if (!listening) usleep(5000);
  }
  ASSERT_TRUE(listening) << "stund did not start";

  LogCapture capture;
  kivo::message_loop loop;
  kivo::network::low_latency::platform::communicator sockets;
  Rtp::Private::SharedContext context;
  context.lowLatency = &sockets;
  kivo::array<kivo::network::interface_description> itf;
  kivo::network::interface_description d;
  d.name = "c0";
  d.address = v4(kInside, 0);
  itf.push_back(d);
  RecordingSink sink;
  int result = -1;
  UdpSocket socket(context, 1, Rtp::HintAddresses(), itf, 0, &sink, &result, "T");
  ASSERT_EQ(result, 0);
  kivo::auto_ptr<UdpSocket::Server> server(new UdpSocket::Server);
  server->address = v4(kStunPrimary, kStunPort);
  bool gathered = false;
  socket.resetAndGatherCandidates(Rtp::Settings::NatTraversalMode::Stun, std::move(server),
                                  kivo::make_fun_message(KIVO_HERE, [&] { gathered = true; }));
  ASSERT_TRUE(platform::pump_run_until([&] { return gathered; }, 60000));
  const UdpSocket::Entry& e = *socket.entries()[0];
  EXPECT_EQ(e.mappedAddress[0].ipv4, v4(kRouterOutside, 0).ipv4) << "the router's outside address";
  EXPECT_EQ(e.changedServerAddress, v4(kStunChanged, kStunChangedPort));
  out.natDetected = e.natDetected();
  out.symmetricNatDetected = e.symmetricNatDetected();
  out.serverReflexive = countCandidates(socket, ice::candidate_type::server_reflexive);
  out.symmetricYes = capture.count({"Detected Symmetric NAT=Yes"});
  out.symmetricNo = capture.count({"Detected Symmetric NAT=No"});
  EXPECT_EQ(capture.count({"Got mapped address.", "Detected NAT=Yes"}), 1);
}

TEST(RtpUdpSocketNat, PortPreservingMasqueradeIsANatButNotSymmetric) {
  NET_NAMESPACE_TEST_PROLOGUE();
  Outcome o;
  gatherBehindNat(false, o);
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_TRUE(o.natDetected);
  EXPECT_FALSE(o.symmetricNatDetected);
  EXPECT_EQ(o.symmetricNo, 1);
  EXPECT_EQ(o.serverReflexive, 1);
}

TEST(RtpUdpSocketNat, RandomPortsPerDestinationAreASymmetricNat) {
  NET_NAMESPACE_TEST_PROLOGUE();
  Outcome o;
  gatherBehindNat(true, o);
  if (HasFatalFailure() || IsSkipped()) return;
  EXPECT_TRUE(o.natDetected);
  EXPECT_TRUE(o.symmetricNatDetected);
  EXPECT_EQ(o.symmetricYes, 1);
  EXPECT_EQ(o.serverReflexive, 0) << "a symmetric NAT's mapping is useless to the peer";
}

}  // namespace
