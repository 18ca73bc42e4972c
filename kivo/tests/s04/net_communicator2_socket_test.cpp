// The socket adapters and the buffered socket over scripted sockets beneath.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kivo_msg_loop.h"
#include "kivo_net_communicator2_legacy_socket.h"
#include "platform/clock.h"
#include "net_c2_support.h"
#include "platform/message_window.h"

namespace {

namespace net = kivo::network;
namespace ll = kivo::network::low_latency;
using state = net::socket_state;

using c2_test::fake_comm;
using c2_test::fake_state;

// Counts the notifications of one socket.
struct owner {
  std::vector<int> seen;
  kivo::callback<void(int)> cb() {
    return kivo::callback<void(int)>([this](int id) { seen.push_back(id); });
  }
};

void settle() {
  for (int i = 0; i < 5; ++i) platform::pump_run_for(2);
}

struct adapter_fixture {
  platform::scoped_virtual_time clock;
  kivo::message_loop loop;
  fake_comm comm;
  owner o;
  net::communicator2::tcp_socket s{comm, net::stream_socket_options{}, kivo::shared_ptr<kivo::message::dispatcher>()};

  // Created with id 7, connected through a scripted flags change.
  fake_state& connect_ok() {
    EXPECT_EQ(s.create(o.cb(), 7), 0);
    s.connect(net::address::from_string("192.0.2.1:5060"));
    fake_state& f = *comm.opened.back();
    settle();
    f.set(0x00);
    settle();
    EXPECT_EQ(s.get_state(), state::connected);
    o.seen.clear();
    return f;
  }
};

TEST(Communicator2Adapter, CreateConnectAndConnectedNotifyOncePerChange) {
  adapter_fixture t;
  EXPECT_EQ(t.s.create(t.o.cb(), 7), 0);
  settle();
  EXPECT_EQ(t.s.get_state(), state::not_connected);
  EXPECT_TRUE(t.o.seen.empty());
  t.s.connect(net::address::from_string("192.0.2.1:5060"));
  settle();
  EXPECT_EQ(t.s.get_state(), state::connecting);
  EXPECT_EQ(t.o.seen, std::vector<int>{7});
  // Still blocked for writing: keeps waiting.
  t.comm.opened.back()->set(0x03);
  settle();
  EXPECT_EQ(t.s.get_state(), state::connecting);
  t.comm.opened.back()->set(0x01);
  settle();
  EXPECT_EQ(t.s.get_state(), state::connected);
  EXPECT_EQ(t.o.seen, (std::vector<int>{7, 7}));
  kivo::network::address local;
  EXPECT_TRUE(t.s.local_address(local));
  EXPECT_EQ(local.port, 5555);
}

TEST(Communicator2Adapter, WrongStateCallsEndInErrorWithOneLastNotification) {
  struct row {
    const char* name;
    bool create_first;
    int (*call)(net::socket&, owner&);
    int result;
    bool notified;
  };
  const row rows[] = {
      {"create -1", false, [](net::socket& s, owner& o) { return int(s.create(o.cb(), -1)); }, 2, false},
      {"write before connect", true,
       [](net::socket& s, owner&) {
         const uint8_t b[3] = {1, 2, 3};
         return s.write(kivo::array_const_ref<uint8_t>(b, 3));
       },
       0, true},
      {"read before connect", true,
       [](net::socket& s, owner&) {
         uint8_t b[3];
         return s.read(kivo::array_ref<uint8_t>(b, 3));
       },
       0, true},
      {"second create", true, [](net::socket& s, owner& o) { return int(s.create(o.cb(), 3)); }, 2, true},
      {"disconnect before connect", true,
       [](net::socket& s, owner&) {
         s.disconnect();
         return 0;
       },
       0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    adapter_fixture t;
    if (r.create_first) ASSERT_EQ(t.s.create(t.o.cb(), 4), 0);
    EXPECT_EQ(r.call(t.s, t.o), r.result);
    settle();
    EXPECT_EQ(t.s.get_state(), state::error);
    kivo::error_stack e;
    t.s.errors(e);
    ASSERT_EQ(e.size(), 1);
    EXPECT_TRUE(e.contains(kivo::generic_error::domain(), kivo::generic_error::precondition_violation));
    EXPECT_EQ(t.o.seen.size(), r.notified ? 1u : 0u);
    // Error is final and silent.
    t.s.connect(net::address::from_string("192.0.2.1:1"));
    settle();
    EXPECT_EQ(t.o.seen.size(), r.notified ? 1u : 0u);
    EXPECT_EQ(e.size(), 1);
  }
}

TEST(Communicator2Adapter, ConnectFailuresCarryTheirEntries) {
  {
    SCOPED_TRACE("silent peer: 15 s in virtual time");
    adapter_fixture t;
    ASSERT_EQ(t.s.create(t.o.cb(), 1), 0);
    t.s.connect(net::address::from_string("192.0.2.1:5060"));
    settle();
    t.clock.time().advance_ms(14999);
    settle();
    EXPECT_EQ(t.s.get_state(), state::connecting);
    t.clock.time().advance_ms(1);
    settle();
    ASSERT_EQ(t.s.get_state(), state::error);
    kivo::error_stack e;
    t.s.errors(e);
    ASSERT_GE(e.size(), 2);
    EXPECT_EQ(e[0].code, net::socket_error::cannot_connect);
    EXPECT_EQ(e[0].note, kivo::string("Timed out."));
    EXPECT_EQ(e[1].code, net::socket_error::connection_reset);  // the socket beneath's own entry
    EXPECT_EQ(t.o.seen.size(), 2u);
  }
  {
    SCOPED_TRACE("no socket from the communicator");
    adapter_fixture t;
    t.comm.refuse = true;
    ASSERT_EQ(t.s.create(t.o.cb(), 1), 0);
    t.s.connect(net::address::from_string("192.0.2.1:5060"));
    settle();
    kivo::error_stack e;
    t.s.errors(e);
    ASSERT_EQ(e.size(), 1);
    EXPECT_EQ(e[0].code, net::socket_error::general);
    EXPECT_EQ(e[0].note, kivo::string("_connect_info->comm.connect_stream()"));
  }
  struct row {
    bool connected_first;
    int32_t code;
    const kivo::error_domain* domain;
  };
  const row rows[] = {
      {false, net::socket_error::cannot_connect, &net::socket_error::domain()},
      {true, kivo::generic_error::subcomponent_failure, &kivo::generic_error::domain()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.connected_first ? "error flag when connected" : "error flag when connecting");
    adapter_fixture t;
    fake_state* f;
    if (r.connected_first) {
      f = &t.connect_ok();
    } else {
      ASSERT_EQ(t.s.create(t.o.cb(), 1), 0);
      t.s.connect(net::address::from_string("192.0.2.1:5060"));
      f = t.comm.opened.back().get();
    }
    f->set(0x40);
    settle();
    ASSERT_EQ(t.s.get_state(), state::error);
    kivo::error_stack e;
    t.s.errors(e);
    ASSERT_EQ(e.size(), 2);
    EXPECT_EQ(e[0].code, r.code);
    EXPECT_EQ(e[0].domain, r.domain);
    EXPECT_EQ(e[1].code, net::socket_error::connection_reset);
  }
}

TEST(Communicator2Adapter, ReadinessRequestsAndTransfers) {
  adapter_fixture t;
  fake_state& f = t.connect_ok();
  owner w;
  // Blocked for writing: the request waits for the flags change.
  f.flags = 0x02;
  t.s.notify_can_write(w.cb());
  settle();
  EXPECT_TRUE(w.seen.empty());
  f.set(0x00);
  settle();
  EXPECT_EQ(w.seen, std::vector<int>{7});
  // Delivered: a new request is accepted and posted at once.
  t.s.notify_can_write(w.cb());
  settle();
  EXPECT_EQ(w.seen.size(), 2u);
  // Two requests without a delivery in between: the second is a violation.
  f.flags = 0x02;
  t.s.notify_can_write(w.cb());
  t.s.notify_can_write(w.cb());
  EXPECT_EQ(t.s.get_state(), state::error);

  adapter_fixture u;
  fake_state& g = u.connect_ok();
  int traffic_w = 0, traffic_r = 0;
  u.s.set_callback(kivo::callback<void(int, int)>([&](int wr, int rd) {
    traffic_w += wr;
    traffic_r += rd;
  }));
  const uint8_t out[5] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(u.s.write(kivo::array_const_ref<uint8_t>(out, 5)), 5);
  EXPECT_EQ(g.written, "hello");
  g.incoming = {'a', 'b'};
  uint8_t in[8];
  EXPECT_EQ(u.s.read(kivo::array_ref<uint8_t>(in, 8)), 2);
  EXPECT_EQ(u.s.read(kivo::array_ref<uint8_t>(in, 8)), 0);  // would block
  EXPECT_EQ(traffic_w, 5);
  EXPECT_EQ(traffic_r, 2);
  // A failed write is reported through the flags, not inside the call.
  g.write_status = 1;
  EXPECT_EQ(u.s.write(kivo::array_const_ref<uint8_t>(out, 5)), 0);
  EXPECT_EQ(u.s.get_state(), state::connected);
  EXPECT_EQ(g.flags_posts, 1);
  // The peer finished sending: Disconnected, the socket beneath destroyed.
  g.read_status = 3;
  EXPECT_EQ(u.s.read(kivo::array_ref<uint8_t>(in, 8)), 0);
  settle();
  EXPECT_EQ(u.s.get_state(), state::disconnected);
  EXPECT_EQ(u.o.seen.size(), 1u);
  EXPECT_FALSE(g.alive);
}

TEST(Communicator2Adapter, DisconnectFinishesTheSendingSide) {
  adapter_fixture t;
  fake_state& f = t.connect_ok();
  std::shared_ptr<fake_state> keep = t.comm.opened.back();
  t.s.disconnect();
  settle();
  EXPECT_TRUE(keep->finished_write);
  EXPECT_FALSE(keep->alive);
  EXPECT_EQ(t.s.get_state(), state::disconnected);
  EXPECT_EQ(t.o.seen.size(), 1u);
  (void)f;
}

// A socket beneath the buffered socket that takes at most `limit` bytes per
// write and reports write readiness only when the test says so.
class scripted_socket final : public net::socket {
 public:
  int limit = 4096;
  std::string taken;
  bool disconnected = false;
  state::type st = state::connected;
  kivo::callback<void(int)> can_write;
  int can_write_requests = 0;

  create_result::type create(kivo::callback<void(int)>, int) override { return create_result::created; }
  void set_local_address(const net::address&) override {}
  void connect(const net::address&) override {}
  void disconnect() override {
    disconnected = true;
    st = state::disconnected;
  }
  void notify_can_write(kivo::callback<void(int)> cb) override {
    ++can_write_requests;
    can_write = std::move(cb);
  }
  int write(kivo::array_const_ref<uint8_t> b) override {
    int n = std::min(limit, int(b.size()));
    taken.append(reinterpret_cast<const char*>(b.data()), size_t(n));
    return n;
  }
  void notify_can_read(kivo::callback<void(int)>) override {}
  int read(kivo::array_ref<uint8_t>) override { return 0; }
  const kivo::shared_ptr<kivo::message::dispatcher>& dispatcher() const override { return d_; }
  state::type get_state() const override { return st; }
  void errors(kivo::error_stack&) const override {}
  int id() const override { return 9; }
  bool local_address(net::address&) const override { return false; }
  void set_callback(kivo::callback<void(int, int)>) override {}
  // Delivers the pending can-write request.
  void writable() {
    kivo::callback<void(int)> c = std::move(can_write);
    can_write = kivo::callback<void(int)>();
    if (c) c(9);
  }

 private:
  kivo::shared_ptr<kivo::message::dispatcher> d_;
};

struct buffered_fixture {
  platform::scoped_virtual_time clock;
  kivo::message_loop loop;
  scripted_socket* below = new scripted_socket;
  net::buffered_socket b{kivo::auto_ptr<net::socket>(below)};
};

std::string pattern(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(char('a' + i % 26));
  return s;
}

kivo::array_const_ref<uint8_t> bytes(const std::string& s) {
  return kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()));
}

TEST(Communicator2Buffered, TakesEverythingAndDrainsAtEachCanWrite) {
  struct row {
    int size;
    bool keeps_storage;
  };
  for (const row r : {row{10000, false}, row{100, true}}) {
    SCOPED_TRACE(r.size);
    buffered_fixture t;
    t.below->limit = r.size > 4096 ? 4096 : r.size - 1;  // never all at once
    const std::string data = pattern(r.size);
    EXPECT_EQ(t.b.write(bytes(data)), r.size);
    EXPECT_EQ(int(t.below->taken.size()), t.below->limit);
    while (t.b.buffered() > 0) {
      ASSERT_TRUE(bool(t.below->can_write));
      t.below->writable();
    }
    EXPECT_EQ(t.below->taken, data);
    EXPECT_EQ(t.b.buffer_capacity() > 0, r.keeps_storage);
  }
}

TEST(Communicator2Buffered, CanWriteIsPostedAtOnceWhileConnectedOnly) {
  buffered_fixture t;
  t.below->limit = 10;
  EXPECT_EQ(t.b.write(bytes(pattern(50))), 50);
  owner o;
  t.b.notify_can_write(o.cb());
  settle();
  EXPECT_EQ(o.seen, std::vector<int>{9});  // the id of the socket beneath
  t.below->st = state::connecting;
  t.b.notify_can_write(o.cb());
  settle();
  EXPECT_EQ(o.seen.size(), 1u);
  EXPECT_EQ(t.b.write(bytes(pattern(5))), 0);
}

TEST(Communicator2Buffered, DisconnectSendsWhatWasAcceptedFirst) {
  {
    SCOPED_TRACE("drains, then disconnects beneath");
    buffered_fixture t;
    t.below->limit = 1000;
    const std::string data = pattern(3000);
    ASSERT_EQ(t.b.write(bytes(data)), 3000);
    t.b.disconnect();
    EXPECT_EQ(t.b.get_state(), state::disconnecting);
    EXPECT_FALSE(t.below->disconnected);
    EXPECT_EQ(t.b.write(bytes(data)), 0);  // nothing new while closing
    while (t.below->can_write) t.below->writable();
    EXPECT_EQ(t.below->taken, data);
    EXPECT_TRUE(t.below->disconnected);
    EXPECT_EQ(t.b.get_state(), state::disconnected);
  }
  {
    SCOPED_TRACE("a stuck peer: the rest is dropped after 15 s");
    buffered_fixture t;
    t.below->limit = 1000;
    ASSERT_EQ(t.b.write(bytes(pattern(3000))), 3000);
    t.b.disconnect();
    t.clock.time().advance_ms(14999);
    settle();
    EXPECT_FALSE(t.below->disconnected);
    t.clock.time().advance_ms(1);
    settle();
    EXPECT_TRUE(t.below->disconnected);
    EXPECT_EQ(t.b.buffered(), 0);
  }
  {
    SCOPED_TRACE("empty buffer: disconnects at once");
    buffered_fixture t;
    t.b.disconnect();
    EXPECT_TRUE(t.below->disconnected);
  }
}

}  // namespace
