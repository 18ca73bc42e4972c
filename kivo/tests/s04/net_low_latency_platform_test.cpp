#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kivo_msg_loop.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_win_platform.h"
#include "net_ll_support.h"
#include "platform/clock.h"
#include "platform/message_window.h"
#include "platform/socket_calls.h"
#include "platform/thread.h"

namespace {

namespace ll = kivo::network::low_latency;
namespace llp = kivo::network::low_latency::platform;
using kivo::network::address;
using ll_test::loopback4;
using ll_test::pump_until;

kivo::array_const_ref<uint8_t> llp_bytes(const std::string& s) {
  return kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()));
}


// Waits until the thread has taken the socket in (an idle, writable socket
// changes no flag and is not reported).
bool registered(const ll::datagram_socket& s) {
  return pump_until([&] { return (s.flags() & llp::state_flags::registered) != 0; }, 5000);
}

// A datagram socket is closed when its port can be bound again (asking the
// descriptor itself would race with threads that reuse its number).
struct fd_id {
  uint16_t port;
};
fd_id id_of(const ll::datagram_socket& s) { return {s.endpoints().local->port}; }
bool fd_closed(fd_id id) {
  int t = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(id.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(t);
  return free;
}

uint16_t port_of(const ll::datagram_socket& s) { return s.endpoints().local->port; }

class LowLatencyPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    while (platform::pending_window_messages() > 0) platform::pump_pending();
  }
  kivo::message_loop loop_;
  llp::communicator comm_;
  kivo::network::datagram_socket_options udp_;
  kivo::network::stream_socket_options tcp_;
};

TEST_F(LowLatencyPlatform, UdpPingPongBetweenTwoGroupsNotifiesOnTheOwnersLoop) {
  ll::datagram_socket a = comm_.listen_datagram(loopback4(0), udp_, kivo::string("a"));
  ASSERT_FALSE(a.is_null());
  ll::datagram_socket b =
      comm_.connect_datagram(kivo::optional<address>(loopback4(0)), kivo::optional<address>(loopback4(port_of(a))), udp_,
                             kivo::string("b"));
  ASSERT_FALSE(b.is_null());
  const uint32_t me = platform::thread_id();
  int rounds = 0;
  bool wrong_thread = false;
  uint8_t buf[64];
  auto on_a = ll::simple_flags_changed::notify_flags_changed(a, nullptr, kivo::callback<void()>([&] {
    wrong_thread |= platform::thread_id() != me;
    address from;
    for (;;) {
      ll::transfer_result r = a.read(kivo::array_ref<uint8_t>(buf, 64), &from);
      if (r.status != ll::receive_error::no_error) break;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.count), "ping");
      EXPECT_EQ(from.port, b.endpoints().local->port);
      EXPECT_EQ(a.write(llp_bytes("pong"), &from).status, ll::send_error::no_error);
    }
  }));
  auto on_b = ll::simple_flags_changed::notify_flags_changed(b, nullptr, kivo::callback<void()>([&] {
    wrong_thread |= platform::thread_id() != me;
    for (;;) {
      ll::transfer_result r = b.read(kivo::array_ref<uint8_t>(buf, 64));
      if (r.status != ll::receive_error::no_error) break;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.count), "pong");
      if (++rounds < 100) {
        EXPECT_EQ(b.write(llp_bytes("ping")).status, ll::send_error::no_error);
      }
    }
  }));
  ASSERT_EQ(b.write(llp_bytes("ping")).status, ll::send_error::no_error);
  EXPECT_TRUE(pump_until([&] { return rounds == 100; }));
  EXPECT_FALSE(wrong_thread);
  // The worker settles a's flags on its own thread after the last read.
  EXPECT_TRUE(pump_until([&] { return (a.flags() & 0x7F) == ll::datagram_socket_flags::read_would_block; }))
      << "flags " << (a.flags() & 0x7F);
  uint32_t worker_a = comm_.group(kivo::string("a")).get()->worker_thread_id();
  uint32_t worker_b = comm_.group(kivo::string("b")).get()->worker_thread_id();
  EXPECT_NE(worker_a, 0u);
  EXPECT_NE(worker_a, worker_b) << "two groups, two threads";
}

TEST_F(LowLatencyPlatform, OversizedDatagramIsMessageTooLongAndTheSocketStaysUsable) {
  ll::datagram_socket a = comm_.listen_datagram(loopback4(0), udp_, kivo::string("a"));
  ll::datagram_socket b = comm_.connect_datagram(kivo::optional<address>(),
                                                 kivo::optional<address>(loopback4(port_of(a))), udp_, kivo::string("a"));
  std::vector<int32_t> statuses;
  std::vector<uint32_t> counts;
  uint8_t buf[8];
  auto sub = ll::simple_flags_changed::notify_flags_changed(a, nullptr, kivo::callback<void()>([&] {
    for (;;) {
      ll::transfer_result r = a.read(kivo::array_ref<uint8_t>(buf, 8));
      if (r.status == ll::receive_error::would_block) break;
      statuses.push_back(r.status);
      counts.push_back(r.count);
    }
  }));
  b.write(llp_bytes(std::string(100, 'x')));
  b.write(llp_bytes("small"));
  EXPECT_TRUE(pump_until([&] { return statuses.size() == 2; }));
  EXPECT_EQ(statuses, (std::vector<int32_t>{ll::receive_error::message_too_long, ll::receive_error::no_error}));
  EXPECT_EQ(counts, (std::vector<uint32_t>{0, 5}));
  EXPECT_FALSE(a.flags() & ll::datagram_socket_flags::error);
}

TEST_F(LowLatencyPlatform, ClosedPortGivesCannotConnectThenTheWinsockEntry) {
  uint16_t port = ll_test::free_port(true);
  ll::stream_socket s = comm_.connect_stream(kivo::optional<address>(), loopback4(port), tcp_, kivo::string("c"));
  ASSERT_FALSE(s.is_null());
  bool failed = false;
  auto sub = ll::simple_flags_changed::notify_flags_changed(
      s, nullptr, kivo::callback<void()>([&] { failed = (s.flags() & ll::stream_socket_flags::error) != 0; }));
  ASSERT_TRUE(pump_until([&] { return failed; }));
  kivo::error_stack e;
  s.errors(e);
  ASSERT_EQ(e.size(), 2);
  EXPECT_EQ(e[0].code, kivo::network::socket_error::cannot_connect);
  EXPECT_EQ(e[0].domain, &kivo::network::socket_error::domain());
  EXPECT_EQ(e[1].code, 10061);
  EXPECT_EQ(e[1].domain, &kivo::win::network::winsock_error::domain());
  EXPECT_EQ(std::string(e[1].note.data(), size_t(e[1].note.size())), "events.iErrorCode[FD_CONNECT_BIT]");
}

TEST_F(LowLatencyPlatform, BindingAPortHeldBySocatIsAddressInUse) {
  if (!ll_test::have_tool("socat")) GTEST_SKIP() << "socat is not installed";
  uint16_t port = ll_test::free_port(false);
  ll_test::child_process peer("exec socat -u UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1 /dev/null");
  ll_test::log_recorder rec;
  ll::datagram_socket s;
  for (int i = 0; i < 200; ++i) {  // until socat has bound the port
    s = comm_.listen_datagram(loopback4(port), udp_, kivo::string("a"));
    if (s.flags() & ll::datagram_socket_flags::error) break;
    s.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(s.flags() & ll::datagram_socket_flags::error);
  kivo::error_stack e;
  s.errors(e);
  ASSERT_GE(e.size(), 2);
  EXPECT_EQ(e[0].code, kivo::network::socket_error::address_in_use);
  EXPECT_EQ(e[0].domain, &kivo::network::socket_error::domain());
  EXPECT_EQ(e[1].code, 10048);
  EXPECT_GE(rec.count({"\nCannot create datagram socket.", "Local Address=127.0.0.1:", "Reason=bind() failed",
                       "Error Code=WINSOCK(10048)"}),
            1);
}

// A connected pair through our own listener.
struct tcp_pair {
  ll::stream_socket::listener listener;
  ll::stream_socket client;
  ll::stream_socket server;
};

void make_pair(llp::communicator& comm, tcp_pair& p) {
  kivo::network::stream_socket_options o;
  p.listener = comm.listen_stream(loopback4(0), o, kivo::string("srv"));
  ASSERT_FALSE(p.listener.is_null());
  uint16_t port = p.listener.endpoint().local->port;
  auto sub = ll::simple_flags_changed::notify_flags_changed(p.listener, nullptr, kivo::callback<void()>([&] {
    ll::accept_result r = p.listener.accept();
    if (r.status == ll::stream_error::no_error) p.server = std::move(r.socket);
  }));
  p.client = comm.connect_stream(kivo::optional<address>(), loopback4(port), o, kivo::string("cli"));
  ASSERT_TRUE(pump_until([&] { return !p.server.is_null(); }));
}

TEST_F(LowLatencyPlatform, PeerFinishGivesStatus3AndReadFinished) {
  tcp_pair p;
  make_pair(comm_, p);
  std::string got;
  int32_t last = -1;
  uint32_t flags_at_end = 0;
  auto sub = ll::simple_flags_changed::notify_flags_changed(p.client, nullptr, kivo::callback<void()>([&] {
    uint8_t buf[16];
    for (;;) {
      ll::transfer_result r = p.client.read(kivo::array_ref<uint8_t>(buf, 16));
      last = r.status;
      if (r.status != ll::stream_error::no_error) break;
      got.append(reinterpret_cast<char*>(buf), r.count);
    }
    if (last == ll::stream_error::finished) flags_at_end = p.client.flags();
  }));
  auto server_sub = ll::simple_flags_changed::notify_flags_changed(p.server, nullptr, kivo::callback<void()>([] {}));
  ASSERT_EQ(p.server.write(llp_bytes("hello")).status, ll::stream_error::no_error);
  uint32_t f = p.server.finish_write();
  EXPECT_TRUE(f & ll::stream_socket_flags::write_finished);
  ASSERT_TRUE(pump_until([&] { return last == ll::stream_error::finished; }));
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(flags_at_end & ll::stream_socket_flags::read_finished);
  EXPECT_FALSE(flags_at_end & ll::stream_socket_flags::error);
}

TEST_F(LowLatencyPlatform, TcpEchoThroughASocatPeer) {
  if (!ll_test::have_tool("socat")) GTEST_SKIP() << "socat is not installed";
  uint16_t port = ll_test::free_port(true);
  ll_test::child_process peer("exec socat TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork EXEC:cat");
  ll::stream_socket s;
  bool connected = false;
  for (int i = 0; i < 100 && !connected; ++i) {
    s = comm_.connect_stream(kivo::optional<address>(), loopback4(port), tcp_, kivo::string("c"));
    bool done = false;
    auto sub = ll::simple_flags_changed::notify_flags_changed(s, nullptr, kivo::callback<void()>([&] { done = true; }));
    pump_until([&] { return done && !(s.flags() & ll::stream_socket_flags::write_would_block); }, 2000);
    connected = !(s.flags() & ll::stream_socket_flags::error);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(connected);
  std::string got;
  bool finished = false;
  auto sub = ll::simple_flags_changed::notify_flags_changed(s, nullptr, kivo::callback<void()>([&] {
    uint8_t buf[64];
    for (;;) {
      ll::transfer_result r = s.read(kivo::array_ref<uint8_t>(buf, 64));
      if (r.status == ll::stream_error::finished) finished = true;
      if (r.status != ll::stream_error::no_error) break;
      got.append(reinterpret_cast<char*>(buf), r.count);
    }
  }));
  ASSERT_EQ(s.write(llp_bytes("echo me")).status, ll::stream_error::no_error);
  ASSERT_TRUE(pump_until([&] { return got == "echo me"; }));
  s.finish_write();  // cat sees the end and exits; so does the connection
  EXPECT_TRUE(pump_until([&] { return finished; }));
  auto e = s.endpoints();
  EXPECT_EQ(e.status, ll::endpoints_error::no_error);
  EXPECT_EQ(e.remote->port, port);
}

TEST_F(LowLatencyPlatform, SetWouldBlockWithoutAWaitIsClearedWithOneCallback) {
  ll::datagram_socket s = comm_.listen_datagram(loopback4(0), udp_, kivo::string("a"));
  std::atomic<int> calls{0};
  s.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) { ++calls; }));
  ASSERT_TRUE(registered(s));
  platform::pump_run_for(30);
  EXPECT_EQ(calls.load(), 0) << "an idle socket is not reported";
  EXPECT_EQ(s.flags() & 3, 1u);
  s.set_would_block(2);  // nobody waits for writability now
  ASSERT_TRUE(pump_until([&] { return calls.load() == 1; }));
  EXPECT_EQ(s.flags() & 3, 1u) << "the thread cleared the bit";
  platform::pump_run_for(50);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(LowLatencyPlatform, ReleasingSockets) {
  // Never started: destroyed by the releasing thread at once.
  ll::datagram_socket idle = comm_.listen_datagram(loopback4(0), udp_, kivo::string("a"));
  fd_id fd = id_of(idle);
  idle.reset();
  EXPECT_TRUE(fd_closed(fd));
  // Registered: closed by the thread within two passes.
  ll::datagram_socket live = comm_.listen_datagram(loopback4(0), udp_, kivo::string("a"));
  fd = id_of(live);
  std::atomic<int> calls{0};
  live.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) { ++calls; }));
  ASSERT_TRUE(registered(live));
  EXPECT_FALSE(fd_closed(fd));
  live.reset();
  EXPECT_TRUE(pump_until([&] { return fd_closed(fd); }, 2000));
}

TEST_F(LowLatencyPlatform, SocketReleasedInsideItsOwnCallbackOnItsGroupsLastReference) {
  auto* g = new llp::socket_group_manager;
  auto* holder = new ll::datagram_socket(g->listen_datagram(loopback4(0), udp_, nullptr));
  fd_id fd = id_of(*holder);
  std::atomic<bool> released{false};
  std::atomic<uint32_t> released_on{0};
  holder->set_flags_changed_callback(ll::flags_changed_callback([&, holder](const ll::flags_changed_parameters&) {
    if (released.exchange(true)) return;
    released_on = platform::thread_id();
    delete holder;  // the socket holds the group's last reference
  }));
  ASSERT_TRUE(registered(*holder));
  uint32_t worker = g->get()->worker_thread_id();
  delete g;  // now only the socket keeps the group
  holder->post_flags_changed();
  holder = nullptr;
  ASSERT_TRUE(pump_until([&] { return released.load(); }, 5000));
  EXPECT_TRUE(pump_until([&] { return fd_closed(fd); }, 5000)) << "the thread wound down and closed the socket";
  if (worker != 0) {
    EXPECT_EQ(released_on.load(), worker);
  }
}

TEST_F(LowLatencyPlatform, FlagsChangedCallbackExceptionsAreLoggedAndSwallowed) {
  ll_test::log_recorder rec;
  ll::datagram_socket s = comm_.listen_datagram(loopback4(0), udp_, kivo::string("a"));
  std::atomic<int> calls{0};
  s.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
    ++calls;
    kivo::raise_general("callback trouble", KIVO_HERE);
  }));
  s.post_flags_changed();
  ASSERT_TRUE(pump_until([&] { return calls.load() == 1; }));
  s.post_flags_changed();
  ASSERT_TRUE(pump_until([&] { return calls.load() == 2; })) << "the thread lives on";
  EXPECT_TRUE(pump_until([&] { return rec.count({"Ignoring exception thrown by flags changed callback.", "callback trouble"}) >= 2; }));
}

TEST_F(LowLatencyPlatform, PostedFlagsChangedTwiceNotifiesOnce) {
  ll::datagram_socket s = comm_.listen_datagram(loopback4(0), udp_, kivo::string("a"));
  std::atomic<int> calls{0};
  s.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) { ++calls; }));
  ASSERT_TRUE(registered(s));
  // Queued as dirty twice before the thread looks (it is held in a
  // procedure meanwhile): one notification.
  std::atomic<bool> held{false}, go{false};
  comm_.group(kivo::string("a")).get()->post_procedure(kivo::callback<void()>([&] {
    held = true;
    while (!go.load()) std::this_thread::yield();
  }));
  ASSERT_TRUE(pump_until([&] { return held.load(); }));
  s.post_flags_changed();
  s.set_would_block(1);
  s.post_flags_changed();
  go = true;
  ASSERT_TRUE(pump_until([&] { return calls.load() >= 1; }));
  platform::pump_run_for(50);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(s.flags() & ll::datagram_socket_flags::posted_flags_changed);
}

TEST_F(LowLatencyPlatform, SetErrorsNotifiesOnceAndKeepsTheFirstError) {
  ll::datagram_socket s = comm_.listen_datagram(loopback4(0), udp_, kivo::string("a"));
  std::atomic<int> calls{0};
  s.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) { ++calls; }));
  ASSERT_TRUE(registered(s));
  kivo::error_stack first, second;
  first.push(3, kivo::generic_error::domain(), KIVO_HERE, kivo::string("first"));
  second.push(4, kivo::generic_error::domain(), KIVO_HERE, kivo::string("second"));
  s.set_errors(first);
  s.set_errors(second);
  ASSERT_TRUE(pump_until([&] { return calls.load() == 1; }));
  platform::pump_run_for(50);
  EXPECT_EQ(calls.load(), 1);
  kivo::error_stack got;
  s.errors(got);
  ASSERT_EQ(got.size(), 1);
  EXPECT_EQ(got[0].code, 3);
}

TEST_F(LowLatencyPlatform, TrafficCountersCountPacketsAndBytes) {
  ll::datagram_socket a = comm_.listen_datagram(loopback4(0), udp_, kivo::string("a"));
  ll::datagram_socket b = comm_.connect_datagram(kivo::optional<address>(),
                                                 kivo::optional<address>(loopback4(port_of(a))), udp_, kivo::string("a"));
  auto counter = kivo::make_shared<ll::traffic_counter>();
  b.add_traffic_counter(counter);
  b.write(llp_bytes("12345"));
  b.write(llp_bytes("123"));
  EXPECT_EQ(counter->packets(), 2u);
  EXPECT_EQ(counter->bytes(), 8u);
  b.remove_traffic_counter(counter);
  b.write(llp_bytes("1"));
  EXPECT_EQ(counter->packets(), 2u);
}

}  // namespace

namespace {

int llp_int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

llp::socket_state* state_of_datagram(const ll::datagram_socket& s) {
  auto* m = dynamic_cast<ll::datagram_socket::model<llp::datagram_socket>*>(s.get());
  return m ? m->object.state() : nullptr;
}

TEST_F(LowLatencyPlatform, AddressFamilyFollowsTheLocalThenTheRemoteAddress) {
  struct row {
    const char* what;
    kivo::optional<address> local, remote;
    int family;
    int v6only;  // -1: not an IPv6 socket
  };
  const row rows[] = {
      {"neither", {}, {}, AF_INET6, 0},
      {"local IPv4", loopback4(0), {}, AF_INET, -1},
      {"local IPv6", ll_test::loopback6(0), {}, AF_INET6, 1},
      {"remote IPv4 only", {}, loopback4(9), AF_INET, -1},
      {"remote IPv6 only", {}, ll_test::loopback6(9), AF_INET6, 1},
  };
  for (const row& r : rows) {
    ll::datagram_socket s = comm_.connect_datagram(r.local, r.remote, udp_, kivo::string("f"));
    llp::socket_state* st = state_of_datagram(s);
    ASSERT_NE(st, nullptr) << r.what;
    EXPECT_EQ(llp_int_option(st->socket, SOL_SOCKET, SO_DOMAIN), r.family) << r.what;
    if (r.v6only >= 0) {
      EXPECT_EQ(llp_int_option(st->socket, IPPROTO_IPV6, IPV6_V6ONLY), r.v6only) << r.what << ": only the last case is dual stack";
    }
  }
}

TEST_F(LowLatencyPlatform, CreationRefusesWhatItCannotBuild) {
  ll_test::log_recorder rec;
  kivo::network::datagram_socket_options bad_udp;
  bad_udp.protocol = 0;
  EXPECT_TRUE(comm_.listen_datagram(loopback4(0), bad_udp, kivo::string("f")).is_null());
  kivo::network::stream_socket_options tls;
  tls.protocol = kivo::network::stream_protocol::tls;
  EXPECT_TRUE(comm_.connect_stream(kivo::optional<address>(), loopback4(9), tls, kivo::string("f")).is_null());
  kivo::network::stream_socket_options buffered;
  buffered.buffered = true;
  EXPECT_TRUE(comm_.connect_stream(kivo::optional<address>(), loopback4(9), buffered, kivo::string("f")).is_null());
  EXPECT_TRUE(comm_.listen_stream(loopback4(0), buffered, kivo::string("f")).is_null());
  EXPECT_EQ(rec.count({"\nCannot create datagram socket.", "Reason=The desired socket protocol is not supported.",
                       "Desired Socket Protocol=Unspecified"}),
            1);
  EXPECT_EQ(rec.count({"\nCannot create stream socket.", "Desired Socket Protocol=TLS"}), 1);
  EXPECT_EQ(rec.count({"Reason=Buffered mode of operation is not supported."}), 2);
  EXPECT_EQ(rec.count({"\nCannot create listening stream socket."}), 1);
}

TEST_F(LowLatencyPlatform, DatagramWithoutRemoteOrDestinationFailsWithAddressFamilyNotSupported) {
  ll::datagram_socket s = comm_.connect_datagram(kivo::optional<address>(loopback4(0)), kivo::optional<address>(), udp_,
                                                 kivo::string("f"));
  ASSERT_FALSE(s.is_null());
  kivo::error_stack e;
  s.errors(e);
  ASSERT_EQ(e.size(), 1);
  EXPECT_EQ(e[0].code, 10047);
  EXPECT_EQ(std::string(e[0].note.data(), size_t(e[0].note.size())), "connect()");
  ll::datagram_socket t = comm_.listen_datagram(loopback4(0), udp_, kivo::string("f"));
  address nowhere;
  nowhere.host = kivo::string("name-only");
  EXPECT_EQ(t.write(llp_bytes("x"), &nowhere).status, ll::send_error::general);
  EXPECT_FALSE(t.flags() & ll::datagram_socket_flags::error) << "errors do not finish this socket";
  auto ep = t.endpoints();
  EXPECT_EQ(ep.status, ll::endpoints_error::no_error);
  EXPECT_FALSE(ep.remote.has_value()) << "an unconnected datagram socket has no remote";
}

TEST_F(LowLatencyPlatform, ErrorsFinishDecidesWhetherAFailedSendFailsTheSocket) {
  for (bool finish : {false, true}) {
    kivo::network::datagram_socket_options o;
    o.errors_finish = finish;
    ll::datagram_socket s = comm_.listen_datagram(loopback4(0), o, kivo::string("f"));
    address nowhere;
    EXPECT_EQ(s.write(llp_bytes("x"), &nowhere).status, ll::send_error::general);
    EXPECT_EQ(bool(s.flags() & ll::datagram_socket_flags::error), finish);
    if (finish) {
      kivo::error_stack e;
      s.errors(e);
      ASSERT_EQ(e.size(), 1);
      EXPECT_EQ(e[0].code, 10047);
      EXPECT_EQ(std::string(e[0].note.data(), size_t(e[0].note.size())), "sendto()");
    }
  }
}

TEST_F(LowLatencyPlatform, IcmpSocketsAreMadeWhenTheSystemAllowsThem) {
  kivo::network::datagram_socket_options icmp;
  icmp.protocol = kivo::network::datagram_protocol::icmp;
  ll::datagram_socket s = comm_.connect_datagram(kivo::optional<address>(), kivo::optional<address>(loopback4(0)), icmp,
                                                 kivo::string("f"));
  if (s.is_null()) GTEST_SKIP() << "neither raw nor ping sockets are allowed here";
  EXPECT_FALSE(s.flags() & ll::datagram_socket_flags::error);
}

TEST_F(LowLatencyPlatform, AcceptedSocketsBelongToTheNamedGroup) {
  kivo::network::stream_socket_options o;
  ll::stream_socket::listener l = comm_.listen_stream(loopback4(0), o, kivo::string("accepted"));
  ll::stream_socket server;
  auto sub = ll::simple_flags_changed::notify_flags_changed(l, nullptr, kivo::callback<void()>([&] {
    ll::accept_result r = l.accept();
    if (r.status == ll::stream_error::no_error) server = std::move(r.socket);
  }));
  ll::stream_socket client =
      comm_.connect_stream(kivo::optional<address>(), loopback4(l.endpoint().local->port), o, kivo::string("c"));
  ASSERT_TRUE(pump_until([&] { return !server.is_null(); }));
  uint8_t id[16];
  std::memcpy(id, llp::stream_socket::interface_id, 16);
  EXPECT_NE(server.query_interface(id), nullptr);
  id[0] ^= 1;
  EXPECT_EQ(server.query_interface(id), nullptr);
  std::atomic<uint32_t> callback_thread{0};
  server.set_flags_changed_callback(
      ll::flags_changed_callback([&](const ll::flags_changed_parameters&) { callback_thread = platform::thread_id(); }));
  client.write(llp_bytes("x"));
  ASSERT_TRUE(pump_until([&] { return callback_thread.load() != 0; }));
  EXPECT_EQ(callback_thread.load(), comm_.group(kivo::string("accepted")).get()->worker_thread_id());
}

TEST_F(LowLatencyPlatform, SocketsSharingASlotAreBothServed) {
  std::vector<ll::datagram_socket> made;
  int first = -1, second = -1;
  for (int i = 0; i < 70 && second < 0; ++i) {
    made.push_back(comm_.listen_datagram(loopback4(0), udp_, kivo::string("slots")));
    int fd = state_of_datagram(made.back())->socket;
    for (int j = 0; j + 1 < int(made.size()); ++j)
      if (state_of_datagram(made[j])->socket % 63 == fd % 63) {
        first = j;
        second = int(made.size()) - 1;
      }
  }
  ASSERT_GE(second, 0);
  ll::datagram_socket sender = comm_.listen_datagram(loopback4(0), udp_, kivo::string("other"));
  std::atomic<int> got[2] = {{0}, {0}};
  int which[2] = {first, second};
  for (int k = 0; k < 2; ++k) {
    ll::datagram_socket* s = &made[which[k]];
    std::atomic<int>* counter = &got[k];
    s->set_flags_changed_callback(ll::flags_changed_callback([s, counter](const ll::flags_changed_parameters&) {
      uint8_t buf[8];
      while (s->read(kivo::array_ref<uint8_t>(buf, 8)).status == ll::receive_error::no_error) ++*counter;
    }));
  }
  // Each gets its own datagrams, also when only the other one's arrive.
  for (int round = 0; round < 3; ++round)
    for (int k = 0; k < 2; ++k) {
      address to = loopback4(port_of(made[which[k]]));
      sender.write(llp_bytes("s"), &to);
      ASSERT_TRUE(pump_until([&] { return got[k].load() == round + 1; })) << "socket " << k << " round " << round;
    }
}

}  // namespace
