// Multicast in a private network namespace: the test runs itself again
// under `unshare -n`, where it may route a group over the loopback device.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kivo_msg_loop.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "net_ll_support.h"
#include "platform/message_window.h"

namespace {

namespace ll = kivo::network::low_latency;
namespace llp = kivo::network::low_latency::platform;
using kivo::network::address;

constexpr const char* k_child = "KIVO_LL_MULTICAST_CHILD";

address group_address(uint16_t port) {
  address a;
  a.ipv4 = (239u << 24) | (1u << 16) | (2u << 8) | 3u;
  a.port = port;
  return a;
}

// A plain receiver joined to the group that reports the TTL of what it gets.
int ttl_receiver(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(s, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ip_mreqn m{};
  m.imr_multiaddr.s_addr = htonl(group_address(0).ipv4);
  ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

int receive_ttl(int s) {
  char data[64];
  char control[128];
  iovec io{data, sizeof data};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  if (::recvmsg(s, &m, 0) < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) return *reinterpret_cast<int*>(CMSG_DATA(c));
  return -2;
}

void run_in_namespace() {
  ASSERT_EQ(std::system("ip link set lo up && ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo"), 0);
  kivo::message_loop loop;
  llp::communicator comm;
  uint16_t port = ll_test::free_port(false);
  kivo::network::datagram_socket_options o;
  address any;
  any.port = port;
  ll::datagram_socket s =
      comm.connect_datagram(kivo::optional<address>(any), kivo::optional<address>(group_address(port)), o, kivo::string("m"));
  ASSERT_FALSE(s.is_null());
  ASSERT_FALSE(s.flags() & ll::datagram_socket_flags::error);
  std::string got;
  auto sub = ll::simple_flags_changed::notify_flags_changed(s, nullptr, kivo::callback<void()>([&] {
    uint8_t buf[64];
    for (;;) {
      ll::transfer_result r = s.read(kivo::array_ref<uint8_t>(buf, 64));
      if (r.status != ll::receive_error::no_error) break;
      got.assign(reinterpret_cast<char*>(buf), r.count);
    }
  }));
  std::string cmd = "echo group-hello | socat -u - UDP4-DATAGRAM:239.1.2.3:" + std::to_string(port);
  for (int i = 0; i < 50 && got.empty(); ++i) {
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ll_test::pump_until([&] { return !got.empty(); }, 100);
  }
  EXPECT_EQ(got, "group-hello\n") << "the joined socket receives what is sent to the group";
  // What the socket sends to the group leaves with TTL 3.
  uint16_t port2 = ll_test::free_port(false);
  int r = ttl_receiver(port2);
  address dest = group_address(port2);
  ASSERT_EQ(s.write(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1), &dest).status,
            ll::send_error::no_error);
  EXPECT_EQ(receive_ttl(r), 3);
  ::close(r);
}

TEST(LowLatencyMulticast, GroupSocketJoinsReceivesAndSendsWithTtl3) {
  if (std::getenv(k_child)) {
    run_in_namespace();
    return;
  }
  if (!ll_test::have_tool("socat")) GTEST_SKIP() << "socat is not installed";
  if (!ll_test::have_tool("unshare") || !ll_test::have_tool("ip")) GTEST_SKIP() << "unshare or ip is not installed";
  if (std::system("unshare -n true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "network namespaces cannot be made here (unshare -n refused)";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string cmd = std::string("unshare -n env ") + k_child + "=1 '" + self +
                    "' --gtest_filter=LowLatencyMulticast.GroupSocketJoinsReceivesAndSendsWithTtl3";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run in the namespace failed (its output is above)";
}

}  // namespace
