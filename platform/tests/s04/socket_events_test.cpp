#include "platform/socket_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/event_wait.h"
#include "socket_support.h"

namespace {

namespace se = platform::socket_events;
namespace sc = platform::socket_calls;
using namespace socket_test;

struct event_holder {
  platform::event_handle e = platform::create_auto_event();
  ~event_holder() { platform::close_event(e); }
  // Waits up to ms (real time) and returns the recorded events (0 on timeout).
  int32_t next(int s, int64_t ms, int32_t* code = nullptr, int bit = 0) {
    if (platform::wait_for_any(&e, 1, ms) != 0) return 0;
    se::network_events ne;
    EXPECT_EQ(se::enum_network_events(s, nullptr, ne), 0);
    if (code) *code = ne.error_code[bit];
    return ne.events;
  }
};

TEST(SocketEvents, ReadIsRecordedOnceUntilAReceiveReenablesIt) {
  closer rx{bound(SOCK_DGRAM)}, tx{bound(SOCK_DGRAM)};
  event_holder ev;
  ASSERT_EQ(se::event_select(rx.s, ev.e, se::fd_read | se::fd_close), 0);
  EXPECT_EQ(ev.next(rx.s, 0), 0) << "nothing to read yet";
  send_to(tx.s, port_of(rx.s), "a", 1);
  send_to(tx.s, port_of(rx.s), "b", 1);
  EXPECT_EQ(ev.next(rx.s, 2000), se::fd_read);
  EXPECT_EQ(ev.next(rx.s, 0), 0) << "recorded once: no receive has re-enabled it";
  char buf[8];
  ASSERT_EQ(sc::recv_from(rx.s, buf, sizeof buf, nullptr), 1);
  EXPECT_EQ(ev.next(rx.s, 2000), se::fd_read) << "the receive re-enabled it and data remains";
  ASSERT_EQ(sc::recv_from(rx.s, buf, sizeof buf, nullptr), 1);
  EXPECT_EQ(ev.next(rx.s, 0), 0) << "nothing left";
  EXPECT_EQ(sc::recv_from(rx.s, buf, sizeof buf, nullptr), -1);
  EXPECT_EQ(sc::last_error(), sc::wsa::would_block);
  send_to(tx.s, port_of(rx.s), "c", 1);
  EXPECT_EQ(ev.next(rx.s, 2000), se::fd_read) << "the failed receive re-enabled it too";
}

TEST(SocketEvents, WriteIsRecordedOnceAndAgainOnARepeatedSelect) {
  closer s{bound(SOCK_DGRAM)};
  event_holder ev;
  ASSERT_EQ(se::event_select(s.s, ev.e, se::fd_write), 0);
  EXPECT_EQ(ev.next(s.s, 2000), se::fd_write);
  EXPECT_EQ(ev.next(s.s, 0), 0) << "a writable socket does not keep the wait busy";
  ASSERT_EQ(se::event_select(s.s, ev.e, se::fd_write | se::fd_read), 0);
  EXPECT_EQ(ev.next(s.s, 2000), se::fd_write) << "selecting again re-evaluates readiness";
}

TEST(SocketEvents, RefusedConnectReportsConnectWithTheWinsockCode) {
  uint16_t port = closed_port(SOCK_STREAM);
  closer c{sc::create(AF_INET, SOCK_STREAM, 0)};
  sc::set_non_blocking(c.s);
  event_holder ev;
  ASSERT_EQ(se::event_select(c.s, ev.e, se::fd_read | se::fd_write | se::fd_connect | se::fd_close), 0);
  sockaddr_in a = loopback(port);
  int r = sc::connect(c.s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0) {
    EXPECT_EQ(sc::last_error(), sc::wsa::would_block);
  }
  int32_t code = 0;
  EXPECT_EQ(ev.next(c.s, 2000, &code, se::fd_connect_bit), se::fd_connect);
  EXPECT_EQ(code, int32_t(sc::wsa::connection_refused));
  EXPECT_EQ(ev.next(c.s, 0), 0) << "a failed connection does not keep the wait busy";
}

struct tcp_pair {
  int listener = bound(SOCK_STREAM);
  int client = -1;
  int server = -1;
  tcp_pair() {
    sc::listen(listener, 16);
    client = sc::create(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port_of(listener));
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sc::set_non_blocking(client);
    for (int i = 0; i < 200 && server < 0; ++i) {
      server = sc::accept(listener);
      if (server < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sc::set_non_blocking(server);
  }
  ~tcp_pair() {
    for (int s : {listener, client, server})
      if (s >= 0) sc::close(s);
  }
};

TEST(SocketEvents, PeerFinishRecordsCloseOnceWithoutBusyWaits) {
  tcp_pair p;
  ASSERT_GE(p.server, 0);
  event_holder ev;
  ASSERT_EQ(se::event_select(p.server, ev.e, se::fd_read | se::fd_close), 0);
  EXPECT_EQ(ev.next(p.server, 0), 0);
  ASSERT_EQ(sc::send(p.client, "xy", 2), 2);
  sc::shutdown_send(p.client);
  int32_t events = 0, code = -1;
  for (int i = 0; i < 2 && events != (se::fd_read | se::fd_close); ++i) events |= ev.next(p.server, 2000, &code, se::fd_close_bit);
  EXPECT_EQ(events, se::fd_read | se::fd_close);
  EXPECT_EQ(code, 0) << "a graceful close";
  EXPECT_EQ(ev.next(p.server, 0), 0);
  char buf[8];
  EXPECT_EQ(sc::recv(p.server, buf, sizeof buf), 2);
  EXPECT_EQ(ev.next(p.server, 2000), se::fd_read) << "the end of the stream is still readable";
  EXPECT_EQ(sc::recv(p.server, buf, sizeof buf), 0);
  EXPECT_EQ(ev.next(p.server, 0), 0) << "close is recorded once; reading the end re-enables nothing";
}

TEST(SocketEvents, ResetRecordsCloseWithConnectionReset) {
  tcp_pair p;
  ASSERT_GE(p.server, 0);
  event_holder ev;
  ASSERT_EQ(se::event_select(p.server, ev.e, se::fd_close), 0);
  sc::set_linger(p.client, true, 0);
  sc::close(p.client);
  p.client = -1;
  int32_t code = 0;
  EXPECT_EQ(ev.next(p.server, 2000, &code, se::fd_close_bit), se::fd_close);
  EXPECT_EQ(code, int32_t(sc::wsa::connection_reset));
  EXPECT_EQ(ev.next(p.server, 0), 0);
}

TEST(SocketEvents, AcceptIsRecordedOnceUntilAnAcceptReenablesIt) {
  closer l{bound(SOCK_STREAM)};
  sc::listen(l.s, 16);
  event_holder ev;
  ASSERT_EQ(se::event_select(l.s, ev.e, se::fd_accept | se::fd_close), 0);
  closer c1{sc::create(AF_INET, SOCK_STREAM, 0)}, c2{sc::create(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in a = loopback(port_of(l.s));
  ASSERT_EQ(::connect(c1.s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::connect(c2.s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(ev.next(l.s, 2000), se::fd_accept);
  EXPECT_EQ(ev.next(l.s, 0), 0);
  closer s1{sc::accept(l.s)};
  ASSERT_GE(s1.s, 0);
  EXPECT_EQ(ev.next(l.s, 2000), se::fd_accept) << "one connection still waits";
}

TEST(SocketEvents, EventsFromAnotherThreadWakeTheWait) {
  closer rx{bound(SOCK_DGRAM)}, tx{bound(SOCK_DGRAM)};
  event_holder ev;
  ASSERT_EQ(se::event_select(rx.s, ev.e, se::fd_read), 0);
  uint16_t port = port_of(rx.s);
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) {
      send_to(tx.s, port, "z", 1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int got = 0;
  char buf[4];
  while (got < 200 && ev.next(rx.s, 2000) == se::fd_read)
    while (sc::recv_from(rx.s, buf, sizeof buf, nullptr) == 1) ++got;
  t.join();
  EXPECT_EQ(got, 200) << "no lost wake-up";
}

}  // namespace
