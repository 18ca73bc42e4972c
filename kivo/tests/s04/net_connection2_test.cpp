// connection2 over a communicator with scripted sockets beneath, and over
// loopback TCP.
#include "kivo_net_connection2.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kivo_msg_loop.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "net_c2_support.h"
#include "net_ll_support.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace {

namespace net = kivo::network;
using cstate = net::connection2::state;
using creason = net::connection2::reason;

void conn_settle() {
  for (int i = 0; i < 5; ++i) platform::pump_run_for(2);
}

// The owner's view: every state notification with the state it then reads.
struct watcher {
  net::connection2* c = nullptr;
  std::vector<int32_t> seen;
  bool rearm = true;
  void arm() {
    c->set_state_callback(kivo::callback<void(int)>([this](int id) {
      EXPECT_EQ(id, 11);
      seen.push_back(c->current_state());
      if (rearm) arm();
    }));
  }
};

struct conn_fixture {
  platform::scoped_virtual_time clock;
  kivo::message_loop loop;
  c2_test::fake_comm* fake = new c2_test::fake_comm;
  net::communicator2 comm{kivo::shared_ptr<net::low_latency::communicator>(fake),
                          kivo::maybe_owned_ptr<net::interface_detector_base>()};
  net::connection2 c{comm, 11};
  watcher w;
  conn_fixture() {
    w.c = &c;
    w.arm();
  }
  void connect() { c.connect(net::address(), net::address::from_string("192.0.2.7:5061"), net::stream_socket_options{}); }
  c2_test::fake_state& connected() {
    connect();
    conn_settle();
    c2_test::fake_state& f = *fake->opened.back();
    f.set(0x00);
    conn_settle();
    EXPECT_EQ(c.current_state(), cstate::connected);
    w.seen.clear();
    return f;
  }
};

TEST(Connection2, NamesOfStatesAndReasons) {
  struct row {
    kivo::string_ref (*name)(int32_t) noexcept;
    int32_t v;
    const char* text;
  };
  const row rows[] = {
      {&cstate::name, 0, "Not Connected"},        {&cstate::name, 3, "Disconnecting"}, {&cstate::name, 4, "!!!"},
      {&creason::name, 1, "Disconnected by Peer"}, {&creason::name, 2, "Error"},         {&creason::name, 3, "!!!"},
  };
  for (const row& r : rows) EXPECT_EQ(std::string(r.name(r.v).data(), size_t(r.name(r.v).size())), r.text) << r.v;
}

TEST(Connection2, NoSocketFromTheCommunicator) {
  kivo::message_loop loop;
  net::communicator2 comm{kivo::shared_ptr<net::low_latency::communicator>(), kivo::maybe_owned_ptr<net::interface_detector_base>()};
  net::connection2 c(comm, 11);
  watcher w;
  w.c = &c;
  w.rearm = false;
  w.arm();
  c.connect(net::address(), net::address::from_string("192.0.2.7:5061"), net::stream_socket_options{});
  conn_settle();
  EXPECT_EQ(c.current_state(), cstate::not_connected);
  EXPECT_EQ(c.current_reason(), creason::error);
  kivo::error_stack e;
  c.errors(e);
  ASSERT_EQ(e.size(), 1);
  EXPECT_EQ(e[0].code, kivo::generic_error::subcomponent_failure);
  EXPECT_EQ(e[0].note, kivo::string("_comm.create_socket()"));
  // One notification (for Connecting); it reads the final state.
  EXPECT_EQ(w.seen, std::vector<int32_t>{cstate::not_connected});
}

TEST(Connection2, ConnectTimesOutWithTheSocketsEntriesAfterItsOwn) {
  conn_fixture t;
  t.connect();
  conn_settle();
  EXPECT_EQ(t.c.current_state(), cstate::connecting);
  t.clock.time().advance_ms(15000);
  conn_settle();
  EXPECT_EQ(t.c.current_state(), cstate::not_connected);
  EXPECT_EQ(t.c.current_reason(), creason::error);
  kivo::error_stack e;
  t.c.errors(e);
  ASSERT_GE(e.size(), 2);
  EXPECT_EQ(e[0].code, kivo::generic_error::subcomponent_failure);
  EXPECT_TRUE(e[0].note.empty());
  EXPECT_EQ(e[1].code, net::socket_error::cannot_connect);
  EXPECT_EQ(e[1].note, kivo::string("Timed out."));
  EXPECT_EQ(t.w.seen, (std::vector<int32_t>{cstate::connecting, cstate::not_connected}));
  // close leaves reason Disconnected and posts nothing.
  t.c.close();
  conn_settle();
  EXPECT_EQ(t.c.current_reason(), creason::disconnected);
  EXPECT_EQ(t.w.seen.size(), 2u);
  kivo::error_stack after;
  t.c.errors(after);
  EXPECT_TRUE(after.empty());
}

TEST(Connection2, ReadinessWaitsForConnectedAndReadSeesThePeerClose) {
  conn_fixture t;
  t.connect();
  int reads = 0;
  t.c.notify_can_read(kivo::callback<void(int)>([&](int id) {
    EXPECT_EQ(id, 11);
    ++reads;
  }));
  conn_settle();
  kivo::error_stack none;
  t.c.errors(none);
  EXPECT_TRUE(none.empty());  // asking early is no failure
  c2_test::fake_state& f = *t.fake->opened.back();
  f.set(0x01);  // connected, nothing to read yet
  conn_settle();
  EXPECT_EQ(t.c.current_state(), cstate::connected);
  EXPECT_EQ(reads, 0);
  f.incoming = {'x', 'y', 'z'};
  f.finish_after_data = true;
  f.set(0x00);
  conn_settle();
  EXPECT_EQ(reads, 1);
  uint8_t buf[8];
  EXPECT_EQ(t.c.read(kivo::array_ref<uint8_t>(buf, 8)), 3);
  EXPECT_EQ(t.c.current_state(), cstate::not_connected);
  EXPECT_EQ(t.c.current_reason(), creason::disconnected_by_peer);
  EXPECT_EQ(t.c.read(kivo::array_ref<uint8_t>(buf, 8)), 0);
}

TEST(Connection2, DisconnectKeepsReasonAndSocketUntilTheNextConnect) {
  conn_fixture t;
  c2_test::fake_state& f = t.connected();
  int reads = 0;
  f.flags = 0x01;  // nothing to read: the request stays outstanding
  t.c.notify_can_read(kivo::callback<void(int)>([&](int) { ++reads; }));
  const int socket = t.c.socket_id();
  t.c.disconnect();
  conn_settle();
  EXPECT_EQ(t.c.current_state(), cstate::not_connected);
  EXPECT_EQ(t.c.current_reason(), creason::disconnected);
  EXPECT_EQ(t.c.socket_id(), socket);
  EXPECT_EQ(t.w.seen, std::vector<int32_t>{cstate::not_connected});
  // The socket then ends: the late readiness answer records and posts nothing.
  f.set(0x40);
  conn_settle();
  kivo::error_stack e;
  t.c.errors(e);
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(t.w.seen.size(), 1u);
  // The next connect closes the old socket first.
  t.connect();
  conn_settle();
  EXPECT_NE(t.c.socket_id(), socket);
  EXPECT_EQ(t.comm.socket_state(socket), net::socket_state::invalid);
}

using c2_test::listener;

TEST(Connection2, LoopbackConversationUntilThePeerCloses) {
  kivo::message_loop loop;
  net::communicator2 comm(kivo::shared_ptr<net::low_latency::communicator>(new net::low_latency::platform::communicator),
                          kivo::maybe_owned_ptr<net::interface_detector_base>());
  net::connection2 c(comm, 11);
  listener l;
  int written = 0, read_bytes = 0;
  c.set_callback(kivo::callback<void(int, int)>([&](int w, int r) {
    written += w;
    read_bytes += r;
  }));
  c.connect(net::address(), ll_test::loopback4(l.port), net::stream_socket_options{});
  ASSERT_TRUE(ll_test::pump_until([&] { return c.current_state() == cstate::connected; }));
  const int peer = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const char msg[] = "OPTIONS sip:x SIP/2.0\r\n\r\n";
  EXPECT_EQ(c.write(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(msg), int32_t(sizeof msg - 1))),
            int(sizeof msg - 1));
  char got[64] = {};
  ASSERT_EQ(::recv(peer, got, sizeof got, 0), ssize_t(sizeof msg - 1));
  ::send(peer, "ok", 2, 0);
  ::close(peer);
  std::string in;
  bool ready = false;
  c.notify_can_read(kivo::callback<void(int)>([&](int) { ready = true; }));
  ASSERT_TRUE(ll_test::pump_until([&] {
    if (ready) {
      ready = false;
      uint8_t b[16];
      const int n = c.read(kivo::array_ref<uint8_t>(b, 16));
      in.append(reinterpret_cast<char*>(b), size_t(n));
      if (c.current_state() == cstate::connected) c.notify_can_read(kivo::callback<void(int)>([&](int) { ready = true; }));
    }
    return c.current_state() == cstate::not_connected;
  }));
  EXPECT_EQ(in, "ok");
  EXPECT_EQ(c.current_reason(), creason::disconnected_by_peer);
  EXPECT_EQ(written, int(sizeof msg - 1));
  EXPECT_EQ(read_bytes, 2);
}

}  // namespace
