#include "platform/socket_calls.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "socket_support.h"

namespace {

namespace sc = platform::socket_calls;
using namespace socket_test;

int64_t read_retrying(int s, void* buf, int32_t n, sockaddr_storage* from = nullptr) {
  for (int i = 0; i < 400; ++i) {
    int64_t r = sc::recv_from(s, buf, n, from);
    if (r >= 0 || sc::last_error() != sc::wsa::would_block) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

TEST(SocketCalls, OversizedDatagramIsMessageTooLongAndTheSocketStaysUsable) {
  closer rx{bound(SOCK_DGRAM)}, tx{bound(SOCK_DGRAM)};
  send_to(tx.s, port_of(rx.s), "0123456789", 10);
  send_to(tx.s, port_of(rx.s), "ok", 2);
  char buf[4];
  EXPECT_EQ(read_retrying(rx.s, buf, sizeof buf), -1);
  EXPECT_EQ(sc::last_error(), sc::wsa::message_size);
  sockaddr_storage from{};
  ASSERT_EQ(read_retrying(rx.s, buf, sizeof buf, &from), 2);
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port), port_of(tx.s));
}

TEST(SocketCalls, NonBlockingConnectWouldBlock) {
  closer l{bound(SOCK_STREAM)};
  sc::listen(l.s, 4);
  closer c{sc::create(AF_INET, SOCK_STREAM, 0)};
  sc::set_non_blocking(c.s);
  sockaddr_in a = loopback(port_of(l.s));
  int r = sc::connect(c.s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0) {
    EXPECT_EQ(sc::last_error(), sc::wsa::would_block) << "EINPROGRESS reads as 10035";
  }
}

TEST(SocketCalls, SendToAClosedPeerFailsWithoutSigpipe) {
  closer l{bound(SOCK_STREAM)};
  sc::listen(l.s, 4);
  closer c{sc::create(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in a = loopback(port_of(l.s));
  ASSERT_EQ(::connect(c.s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int srv = -1;
  for (int i = 0; i < 100 && srv < 0; ++i) srv = ::accept(l.s, nullptr, nullptr);
  ASSERT_GE(srv, 0);
  sc::set_linger(srv, true, 0);
  ::close(srv);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // With SIGPIPE at its default the process would die here.
  auto old = std::signal(SIGPIPE, SIG_DFL);
  int64_t r = 0;
  for (int i = 0; i < 5 && r >= 0; ++i) r = sc::send(c.s, "data", 4);
  std::signal(SIGPIPE, old);
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(sc::last_error() == sc::wsa::connection_reset || sc::last_error() == 10058 ||
              sc::last_error() == 10053 || sc::last_error() == (0x20000000u | EPIPE))
      << sc::last_error();
}

TEST(SocketCalls, UdpRefusalReadsAsWouldBlockWhenResetReportsAreOff) {
  for (bool reports : {false, true}) {
    closer s{bound(SOCK_DGRAM)};
    ASSERT_EQ(sc::set_udp_connection_reset(s.s, reports), 0);
    sockaddr_in a = loopback(closed_port(SOCK_DGRAM));
    ASSERT_EQ(sc::connect(s.s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(sc::send(s.s, "x", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the ICMP report arrives
    char buf[4];
    EXPECT_EQ(sc::recv_from(s.s, buf, sizeof buf, nullptr), -1);
    EXPECT_EQ(sc::last_error(), reports ? sc::wsa::connection_refused : sc::wsa::would_block) << reports;
  }
}

TEST(SocketCalls, AcceptFailuresOfGoneConnectionsWouldBlockAndShortagesAreReported) {
  struct row {
    int err;
    uint32_t code;
  };
  const row rows[] = {
      {ECONNABORTED, sc::wsa::would_block}, {EPROTO, sc::wsa::would_block},   {ENETDOWN, sc::wsa::would_block},
      {EHOSTUNREACH, sc::wsa::would_block}, {EMFILE, sc::wsa::too_many_open}, {ENOBUFS, sc::wsa::no_buffers},
      {EINVAL, 10022},
  };
  closer l{bound(SOCK_STREAM)};
  sc::listen(l.s, 4);
  for (const row& r : rows) {
    sc::fail_next_accepts(r.err, 1);
    EXPECT_EQ(sc::accept(l.s), -1);
    EXPECT_EQ(sc::last_error(), r.code) << r.err;
  }
  EXPECT_EQ(sc::accept(l.s), -1);
  EXPECT_EQ(sc::last_error(), sc::wsa::would_block) << "injection is used up; nothing pending";
}

TEST(SocketCalls, MaximumRetransmissionTimeMapsToUserTimeoutAndSynCount) {
  closer s{sc::create(AF_INET, SOCK_STREAM, 0)};
  ASSERT_EQ(sc::set_max_retransmission_time(s.s, 30), 0);
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(::getsockopt(s.s, IPPROTO_TCP, TCP_USER_TIMEOUT, &v, &len), 0);
  EXPECT_EQ(v, 30000);
  ASSERT_EQ(::getsockopt(s.s, IPPROTO_TCP, TCP_SYNCNT, &v, &len), 0);
  EXPECT_EQ(v, 4) << "SYN retries at 1, 3, 7, 15 and 31 s: given up after about 30 s";
  EXPECT_EQ(sc::set_exclusive_address_use(s.s), 0);
}

TEST(SocketCalls, IcmpSocketOpensRawOrAsAPingSocket) {
  int s = sc::create(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (s < 0) GTEST_SKIP() << "neither raw nor ping sockets are allowed here (net.ipv4.ping_group_range)";
  int type = 0;
  socklen_t len = sizeof type;
  ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len);
  EXPECT_TRUE(type == SOCK_RAW || type == SOCK_DGRAM);
  sc::close(s);
}

TEST(SocketCalls, FailuresCarryWinsockNumbers) {
  closer a{bound(SOCK_DGRAM)};
  closer b{sc::create(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_in same = loopback(port_of(a.s));
  EXPECT_EQ(sc::bind(b.s, reinterpret_cast<sockaddr*>(&same), sizeof same), -1);
  EXPECT_EQ(sc::last_error(), sc::wsa::address_in_use);
}

}  // namespace
