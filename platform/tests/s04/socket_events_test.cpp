#include "platform/socket_events.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

// Events waited on together share one wait set. What a wait sees for a
// socket belongs to the event the socket is selected on, and a select made
// after the readiness arrived (the socket group re-selects dirty sockets
// after every wake) re-evaluates it instead of dropping it: a reset's
// FD_CLOSE, recorded once, is not lost.
TEST(SocketEvents, SocketsOfOneWaitSetReportOnTheirOwnEventsAndSurviveAReselect) {
  platform::wait_set_handle set = platform::create_wait_set();
  ASSERT_NE(set, nullptr);
  platform::event_handle h[3] = {platform::create_auto_event(set), platform::create_auto_event(set),
                                 platform::create_auto_event(set)};
  platform::close_wait_set(set);  // the events keep it
  tcp_pair p;
  ASSERT_GE(p.server, 0);
  closer rx{bound(SOCK_DGRAM)}, tx{bound(SOCK_DGRAM)};
  ASSERT_EQ(se::event_select(rx.s, h[2], se::fd_read), 0);
  ASSERT_EQ(se::event_select(p.server, h[1], se::fd_read | se::fd_close), 0);
  EXPECT_EQ(platform::wait_for_any(h, 3, 0), platform::wait_timeout);

  send_to(tx.s, port_of(rx.s), "a", 1);
  EXPECT_EQ(platform::wait_for_any(h, 3, 2000), 2u) << "the datagram's socket is selected on the third event";
  se::network_events ne;
  ASSERT_EQ(se::enum_network_events(rx.s, nullptr, ne), 0);
  EXPECT_EQ(ne.events, se::fd_read);

  sc::set_linger(p.client, true, 0);
  sc::close(p.client);
  p.client = -1;
  platform::set_event(h[0]);
  pollfd pf{p.server, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 5000), 1);
  ASSERT_TRUE(pf.revents & (POLLHUP | POLLERR)) << "the reset has arrived";
  // A wait that cannot take the reset (the datagram socket's event) sees it
  // in the set; both are then due, the lowest index first.
  EXPECT_EQ(platform::wait_for_any(&h[2], 1, 0), platform::wait_timeout);
  EXPECT_EQ(platform::wait_for_any(h, 3, 2000), 0u);
  ASSERT_EQ(se::event_select(p.server, h[1], se::fd_read | se::fd_close), 0);
  EXPECT_EQ(platform::wait_for_any(h, 3, 2000), 1u);
  ASSERT_EQ(se::enum_network_events(p.server, nullptr, ne), 0);
  EXPECT_TRUE(ne.events & se::fd_close);
  EXPECT_EQ(ne.error_code[se::fd_close_bit], int32_t(sc::wsa::connection_reset));
  EXPECT_EQ(platform::wait_for_any(h, 3, 0), platform::wait_timeout);
  for (auto e : h) platform::close_event(e);
}

// Socket items of the event's wait set that the set's epoll reports ready.
int ready_sockets_in_set(platform::event_handle e) {
  epoll_event ready[8];
  int n = ::epoll_wait(platform::hidden::event_epoll_fd(e), ready, 8, 0);
  int sockets = 0;
  for (int k = 0; k < n; ++k)
    if (ready[k].data.u64 & platform::hidden::socket_tag_bit) ++sockets;
  return sockets;
}

struct input_case {
  const char* name;
  int32_t recorded;  // what the input records
  // Makes the socket under test with input waiting; the other sockets it
  // needs go to keep.
  int (*make)(std::vector<int>& keep);
  // The owner takes the input (re-enabling its event) and more arrives.
  void (*take_and_refill)(int s, std::vector<int>& keep);
};

void connect_to(int listener, std::vector<int>& keep) {
  int c = sc::create(AF_INET, SOCK_STREAM, 0);
  keep.push_back(c);
  sockaddr_in a = loopback(port_of(listener));
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

const input_case k_inputs[] = {
    {"a listener with a connection to accept", se::fd_accept,
     [](std::vector<int>& keep) {
       int l = bound(SOCK_STREAM);
       sc::listen(l, 16);
       connect_to(l, keep);
       return l;
     },
     [](int l, std::vector<int>& keep) {
       keep.push_back(sc::accept(l));
       connect_to(l, keep);
     }},
    {"a datagram socket with a datagram to receive", se::fd_read,
     [](std::vector<int>& keep) {
       int rx = bound(SOCK_DGRAM);
       keep.push_back(bound(SOCK_DGRAM));
       send_to(keep.back(), port_of(rx), "a", 1);
       return rx;
     },
     [](int rx, std::vector<int>& keep) {
       char buf[4];
       sc::recv_from(rx, buf, sizeof buf, nullptr);
       send_to(keep.front(), port_of(rx), "b", 1);
     }},
    {"a stream with bytes to receive", se::fd_read,
     [](std::vector<int>& keep) {
       tcp_pair p;
       keep.push_back(p.client);
       int s = p.server;
       p.client = p.server = -1;  // kept open
       sc::send(keep.front(), "x", 1);
       return s;
     },
     [](int s, std::vector<int>& keep) {
       char buf[4];
       sc::recv(s, buf, sizeof buf);
       sc::send(keep.front(), "y", 1);
     }},
};

// The socket groups select every waiting socket for read, accept and close
// at once. Once the socket's own input event is recorded and until its owner
// takes the input, the socket must drop out of the readiness the waits see:
// else every wait finds it ready, records nothing and looks again, and a
// timed wait never ends (a listener paused on a descriptor shortage held its
// group's worker so, and the timer that resumes it never ran).
TEST(SocketEvents, RecordedInputThatIsNotTakenYetLeavesTheWaitsAlone) {
  for (const input_case& c : k_inputs) {
    SCOPED_TRACE(c.name);
    std::vector<int> keep;
    closer s{c.make(keep)};
    event_holder ev, other;
    ASSERT_EQ(se::event_select(s.s, ev.e, se::fd_read | se::fd_accept | se::fd_close), 0);
    EXPECT_EQ(ev.next(s.s, 5000), c.recorded);
    EXPECT_EQ(ready_sockets_in_set(ev.e), 0) << "nothing more to record: nothing to report";

    // A wait with no time left ends; were the socket still reported, it
    // would never end and only the other event could free it.
    platform::event_handle both[2] = {ev.e, other.e};
    std::atomic<uint32_t> result{0xFFFFFFF0u};
    std::thread waiting([&] { result = platform::wait_for_any(both, 2, 0); });
    for (int i = 0; i < 1000 && result.load() == 0xFFFFFFF0u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (result.load() == 0xFFFFFFF0u) platform::set_event(other.e);
    waiting.join();
    EXPECT_EQ(result.load(), platform::wait_timeout);

    c.take_and_refill(s.s, keep);
    EXPECT_EQ(ev.next(s.s, 5000), c.recorded) << "taking the input re-enables it";
    for (int k : keep)
      if (k >= 0) sc::close(k);
  }
}

}  // namespace
