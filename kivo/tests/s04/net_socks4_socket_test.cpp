// The SOCKS4 layer over a scripted socket beneath and over a real TCP
// socket talking to a scripted proxy on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kivo_msg_loop.h"
#include "kivo_net_communicator2_legacy_socket.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "kivo_net_socks4_socket.h"
#include "net_ll_support.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace {

namespace net = kivo::network;
using state = net::socket_state;

void socks_settle() {
  for (int i = 0; i < 5; ++i) platform::pump_run_for(2);
}

std::string hex(const kivo::array<uint8_t>& a) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : a) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// What the scripted socket beneath does; the test keeps it.
struct script {
  state::type st = state::invalid;
  std::deque<uint8_t> incoming;
  std::string written;
  int write_limit = 1 << 30;
  net::address connected_to;
  int connects = 0;
  int id = -1;
  kivo::callback<void(int)> notify;
  kivo::callback<void(int)> can_read;
  kivo::message::source route;
  // Moves to a state and tells the layer above, as a real socket would.
  void set(state::type s) {
    st = s;
    if (notify) route.post(kivo::make_fun_message(KIVO_HERE, [this] { notify(id); }));
  }
  void arrive(const std::string& bytes) {
    incoming.insert(incoming.end(), bytes.begin(), bytes.end());
    if (can_read) {
      kivo::callback<void(int)> cb = std::move(can_read);
      can_read = kivo::callback<void(int)>();
      route.post(kivo::make_fun_message(KIVO_HERE, [this, cb] { cb(id); }));
    }
  }
};

class socks_scripted_socket final : public net::socket {
 public:
  explicit socks_scripted_socket(script& s) : s_(s) {}
  create_result::type create(kivo::callback<void(int)> notify, int id) override {
    s_.notify = std::move(notify);
    s_.id = id;
    s_.st = state::not_connected;
    return create_result::created;
  }
  void set_local_address(const net::address&) override {}
  void connect(const net::address& remote) override {
    s_.connected_to = remote;
    ++s_.connects;
    s_.st = state::connecting;
  }
  void disconnect() override { s_.set(state::disconnected); }
  void notify_can_write(kivo::callback<void(int)>) override {}
  int write(kivo::array_const_ref<uint8_t> bytes) override {
    const int n = std::min(int(bytes.size()), s_.write_limit);
    s_.written.append(reinterpret_cast<const char*>(bytes.data()), size_t(n));
    return n;
  }
  void notify_can_read(kivo::callback<void(int)> cb) override {
    if (s_.incoming.empty()) {
      s_.can_read = std::move(cb);
      return;
    }
    s_.route.post(kivo::make_fun_message(KIVO_HERE, [this, cb] { cb(s_.id); }));
  }
  int read(kivo::array_ref<uint8_t> buffer) override {
    int n = 0;
    while (n < int(buffer.size()) && !s_.incoming.empty()) {
      buffer[n++] = s_.incoming.front();
      s_.incoming.pop_front();
    }
    return n;
  }
  const kivo::shared_ptr<kivo::message::dispatcher>& dispatcher() const override { return s_.route.route(); }
  state::type get_state() const override { return s_.st; }
  void errors(kivo::error_stack& out) const override {
    if (s_.st == state::error) out.push(net::socket_error::code(net::socket_error::connection_reset), KIVO_HERE);
  }
  int id() const override { return s_.id; }
  bool local_address(net::address& out) const override {
    out = ll_test::loopback4(4444);
    return s_.st == state::connected;
  }
  void set_callback(kivo::callback<void(int, int)>) override {}

 private:
  script& s_;
};

// A pending A query the test answers.
struct dns_script {
  int queries = 0;
  bool refuse = false;
  std::string name;
  net::communicator2::a_completion done;
  kivo::shared_ptr<int> token = kivo::make_shared<int>(0);
  net::socks4_socket::a_query query() {
    return net::socks4_socket::a_query(
        [this](kivo::auto_ptr<net::dns::request> r, net::communicator2::a_completion d) -> kivo::handle2 {
          ++queries;
          name = std::string(r->name.data(), size_t(r->name.size()));
          if (refuse) return kivo::handle2();
          done = std::move(d);
          return kivo::handle2(token);
        });
  }
  void answer(std::vector<uint32_t> ips) {
    kivo::auto_ptr<net::communicator2::a_records> records(new net::communicator2::a_records);
    for (uint32_t ip : ips) {
      net::dns::a::record rec;
      rec.address = ip;
      records->push_back(rec);
    }
    done(kivo::auto_ptr<net::dns::request>(new net::dns::request), std::move(records));
  }
};

struct socks_fixture {
  platform::scoped_virtual_time clock;
  kivo::message_loop loop;
  script beneath;
  dns_script dns;
  std::vector<state::type> seen;
  std::unique_ptr<net::socks4_socket> s;

  explicit socks_fixture(const char* proxy = "192.0.2.99:1080", const char* user = "u") {
    s.reset(new net::socks4_socket(dns.query(), kivo::auto_ptr<net::socket>(new socks_scripted_socket(beneath)),
                                   net::address::from_string(proxy), kivo::string(user)));
    EXPECT_EQ(s->create(kivo::callback<void(int)>([this](int id) {
                          EXPECT_EQ(id, 5);
                          seen.push_back(s->get_state());
                        }),
                        5),
              0);
  }
  // Connects to the target through a proxy with an address, up to the request.
  void connect_to(const net::address& target) {
    s->connect(target);
    socks_settle();
    beneath.set(state::connected);
    socks_settle();
  }
  kivo::error_entry first_error() const {
    kivo::error_stack e;
    s->errors(e);
    EXPECT_FALSE(e.empty());
    return e.empty() ? kivo::error_entry{} : e[0];
  }
  std::string first_text() const {
    kivo::error_entry e = first_error();
    return std::string(e.note.data(), size_t(e.note.size()));
  }
};

net::address target_ip(const char* text) { return net::address::from_string(text); }
net::address target_name(const char* host, uint16_t port) {
  net::address a;
  a.host = kivo::string(host);
  a.port = port;
  return a;
}

TEST(Socks4Socket, RequestBytesForAddressAndNameTargets) {
  struct row {
    net::address target;
    const char* user;
    const char* expected;
  } rows[] = {
      {target_ip("192.0.2.10:5061"), "u", "04 01 13 C5 C0 00 02 0A 75 00"},
      {target_name("pbx", 5060), "", "04 01 13 C4 00 00 00 01 00 70 62 78 00"},
      // With both a name and an address the address goes and the name stays home.
      {[] {
         net::address a = target_ip("10.1.2.3:80");
         a.host = kivo::string("web");
         return a;
       }(),
       "ab", "04 01 00 50 0A 01 02 03 61 62 00"},
  };
  for (const row& r : rows)
    EXPECT_EQ(hex(net::socks4_socket::build_request(r.target, kivo::string_ref(r.user))), r.expected) << r.expected;
  EXPECT_TRUE(net::socks4_socket::build_request(target_ip("[2001:db8::1]:5060"), "").empty());
}

TEST(Socks4Socket, RepliesInPiecesGrantedOrRefused) {
  struct row {
    std::vector<std::string> pieces;
    state::type end;
  } rows[] = {
      {{std::string("\x00\x5A\x13", 3), std::string("\xC5\xC0\x00\x02\x0A", 5)}, state::connected},
      {{std::string("\x00\x5A\x00\x00\x00\x00\x00\x00", 8)}, state::connected},
      {{std::string("\x00\x5B\x00\x00\x00\x00\x00\x00", 8)}, state::error},
      {{std::string("\x04\x5A\x00\x00\x00\x00\x00\x00", 8)}, state::error},
      {{std::string("\x00", 1), std::string("\x5C", 1), std::string("\x00\x00\x00\x00\x00\x00", 6)}, state::error},
  };
  for (const row& r : rows) {
    socks_fixture t;
    t.connect_to(target_ip("192.0.2.10:5061"));
    EXPECT_EQ(t.beneath.connected_to.ipv4, 0xC0000263u);
    EXPECT_EQ(t.beneath.connected_to.port, 1080);
    EXPECT_EQ(t.beneath.written, std::string("\x04\x01\x13\xC5\xC0\x00\x02\x0A\x75\x00", 10));
    EXPECT_EQ(t.s->get_state(), state::connecting);
    for (const std::string& p : r.pieces) {
      t.beneath.arrive(p);
      socks_settle();
    }
    EXPECT_EQ(t.s->get_state(), r.end);
    EXPECT_EQ(t.seen.back(), r.end);
    if (r.end == state::error) {
      EXPECT_EQ(t.first_error().code, net::socket_error::cannot_connect);
      EXPECT_EQ(t.first_text(), "");
    }
  }
}

TEST(Socks4Socket, TwelveBytesAtOnceLeaveTheApplicationDataForTheOwner) {
  socks_fixture t;
  t.connect_to(target_ip("192.0.2.10:5061"));
  t.beneath.arrive(std::string("\x00\x5A\x00\x00\x00\x00\x00\x00" "DATA", 12));
  socks_settle();
  ASSERT_EQ(t.s->get_state(), state::connected);
  uint8_t buf[32];
  EXPECT_EQ(t.s->read(kivo::array_ref<uint8_t>(buf, 32)), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "DATA");
  EXPECT_EQ(t.s->write(kivo::array_const_ref<uint8_t>(buf, 4)), 4);
  net::address local;
  EXPECT_TRUE(t.s->local_address(local));
}

TEST(Socks4Socket, SilentProxyTimesOutAfterThirtySeconds) {
  socks_fixture t;
  t.connect_to(target_ip("192.0.2.10:5061"));
  t.beneath.arrive(std::string("\x00\x5A", 2));
  socks_settle();
  t.clock.time().advance_ms(net::socks4_socket::reply_timeout_ms - 1);
  socks_settle();
  EXPECT_EQ(t.s->get_state(), state::connecting);
  t.clock.time().advance_ms(1);
  socks_settle();
  EXPECT_EQ(t.s->get_state(), state::error);
  EXPECT_EQ(t.first_error().code, net::socket_error::cannot_connect);
  EXPECT_EQ(t.first_text(), "SOCKS4: The proxy didn't respond in a timely manner.");
}

TEST(Socks4Socket, GrantedReplyStopsTheTimer) {
  socks_fixture t;
  t.connect_to(target_ip("192.0.2.10:5061"));
  t.beneath.arrive(std::string("\x00\x5A\x00\x00\x00\x00\x00\x00", 8));
  socks_settle();
  t.clock.time().advance_ms(net::socks4_socket::reply_timeout_ms * 2);
  socks_settle();
  EXPECT_EQ(t.s->get_state(), state::connected);
}

TEST(Socks4Socket, ProxyHangingUpOrFailingBeforeTheReply) {
  struct row {
    state::type beneath_end;
    int32_t code;
    const kivo::error_domain* domain;
  } rows[] = {
      {state::disconnected, net::socket_error::cannot_connect, &net::socket_error::domain()},
      {state::error, kivo::generic_error::subcomponent_failure, &kivo::generic_error::domain()},
  };
  for (const row& r : rows) {
    socks_fixture t;
    t.connect_to(target_ip("192.0.2.10:5061"));
    t.beneath.arrive(std::string("\x00\x5A\x00", 3));
    socks_settle();
    t.beneath.set(r.beneath_end);
    socks_settle();
    EXPECT_EQ(t.s->get_state(), state::error);
    EXPECT_EQ(t.first_error().code, r.code);
    EXPECT_EQ(t.first_error().domain, r.domain);
    // The error notification is the last one.
    const size_t n = t.seen.size();
    t.beneath.set(state::disconnected);
    socks_settle();
    EXPECT_EQ(t.seen.size(), n);
  }
}

TEST(Socks4Socket, RequestNotTakenWholeFails) {
  socks_fixture t;
  t.beneath.write_limit = 4;
  t.connect_to(target_ip("192.0.2.10:5061"));
  EXPECT_EQ(t.s->get_state(), state::error);
  EXPECT_EQ(t.first_error().code, kivo::generic_error::subcomponent_failure);
  EXPECT_EQ(t.first_text(), "_s->write()");
}

TEST(Socks4Socket, ProxyByNameIsLookedUpFirst) {
  {
    socks_fixture t("socks.example:1080");
    t.s->connect(target_name("pbx", 5060));
    socks_settle();
    EXPECT_EQ(t.s->get_state(), state::looking_up);
    EXPECT_EQ(t.dns.name, "socks.example");
    EXPECT_EQ(t.beneath.connects, 0);
    t.dns.answer({0xC0000201, 0xC0000202});
    socks_settle();
    EXPECT_EQ(t.s->get_state(), state::connecting);
    EXPECT_EQ(t.beneath.connected_to.ipv4, 0xC0000201u);
    t.beneath.set(state::connected);
    socks_settle();
    EXPECT_EQ(t.beneath.written, std::string("\x04\x01\x13\xC4\x00\x00\x00\x01\x75\x00pbx\x00", 14));
  }
  {
    socks_fixture t("socks.example:1080");
    t.s->connect(target_name("pbx", 5060));
    socks_settle();
    t.dns.answer({});
    socks_settle();
    EXPECT_EQ(t.s->get_state(), state::error);
    EXPECT_EQ(t.first_error().code, net::socket_error::host_name_not_found);
    EXPECT_EQ(t.first_text(), "socks.example");
  }
  {
    socks_fixture t("socks.example:1080");
    t.dns.refuse = true;
    t.s->connect(target_name("pbx", 5060));
    socks_settle();
    EXPECT_EQ(t.s->get_state(), state::error);
    EXPECT_EQ(t.first_text(), "_comm.dns_query_a()");
  }
}

TEST(Socks4Socket, WrongStateAndIpv6TargetsFail) {
  {
    socks_fixture t;
    t.s->connect(target_ip("[2001:db8::1]:5060"));
    socks_settle();
    EXPECT_EQ(t.s->get_state(), state::error);
    EXPECT_EQ(t.first_error().code, net::socket_error::general);
    EXPECT_EQ(t.first_text(), "Unspecified IPv4 address");
    EXPECT_EQ(t.beneath.connects, 0);
  }
  {
    socks_fixture t;
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(t.s->write(kivo::array_const_ref<uint8_t>(b, 4)), 0);
    EXPECT_EQ(t.s->read(kivo::array_ref<uint8_t>(b, 4)), 0);
    socks_settle();
    EXPECT_EQ(t.s->get_state(), state::error);
    EXPECT_EQ(t.first_error().code, kivo::generic_error::precondition_violation);
    EXPECT_EQ(t.first_text(), "Bad state");
    kivo::error_stack e;
    t.s->errors(e);
    EXPECT_EQ(e.size(), 1);
    EXPECT_EQ(t.seen, std::vector<state::type>{state::error});
  }
}

TEST(Socks4Socket, ReadinessRequestWhileBeneathIsGoneIsDropped) {
  socks_fixture t;
  t.connect_to(target_ip("192.0.2.10:5061"));
  t.beneath.arrive(std::string("\x00\x5A\x00\x00\x00\x00\x00\x00", 8));
  socks_settle();
  ASSERT_EQ(t.s->get_state(), state::connected);
  t.beneath.st = state::disconnected;  // not yet told
  bool called = false;
  t.s->notify_can_read(kivo::callback<void(int)>([&called](int) { called = true; }));
  t.beneath.arrive("x");
  socks_settle();
  EXPECT_FALSE(called);
  EXPECT_EQ(t.s->get_state(), state::connected);
  kivo::error_stack e;
  t.s->errors(e);
  EXPECT_TRUE(e.empty());
}

// ---- a real TCP socket beneath and a scripted proxy on loopback

const char* proxy_script =
    "import socket,sys\n"
    "port=int(sys.argv[1]); mode=sys.argv[2]\n"
    "l=socket.socket(); l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "l.bind(('127.0.0.1',port)); l.listen(1)\n"
    "c,_=l.accept(); req=b''\n"
    "while req.count(b'\\0')<2 or len(req)<9: req+=c.recv(100)\n"
    "ok=req==b'\\x04\\x01\\x13\\xc4\\x00\\x00\\x00\\x01id\\x00pbx\\x00'\n"
    "if mode=='grant' and ok: c.sendall(b'\\x00\\x5a\\x00\\x00\\x00\\x00\\x00\\x00hello')\n"
    "else: c.sendall(b'\\x00\\x5b\\x00\\x00\\x00\\x00\\x00\\x00')\n"
    "c.recv(100)\n";

// Each test writes its own copy: CTest runs the tests of this file in
// parallel processes, and one removing a shared script would take it away
// from another peer that has not started yet.
std::string write_proxy_script() {
  const std::string name = std::string("kivo_socks4_peer_") + std::to_string(getpid()) + "_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".py";
  const std::string path = (std::filesystem::temp_directory_path() / name).string();
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return std::string();
  fputs(proxy_script, f);
  fclose(f);
  return path;
}

TEST(Socks4SocketLoopback, ScriptedProxyGrantsOrRefuses) {
  if (!ll_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string script_path = write_proxy_script();
  ASSERT_FALSE(script_path.empty());
  for (const char* mode : {"grant", "refuse"}) {
    const uint16_t port = ll_test::free_port(true);
    ll_test::child_process peer("exec python3 " + script_path + " " + std::to_string(port) + " " + mode);
    ASSERT_TRUE(peer.started());
    kivo::message_loop loop;
    kivo::shared_ptr<net::low_latency::communicator> ll(new net::low_latency::platform::communicator);
    net::communicator2 comm(ll, kivo::maybe_owned_ptr<net::interface_detector_base>());
    bool up = false;
    for (int attempt = 0; attempt < 500 && !up; ++attempt) {
      std::vector<state::type> seen;
      net::socks4_socket s(comm,
                           kivo::auto_ptr<net::socket>(new net::communicator2::tcp_socket(
                               *ll, net::stream_socket_options{}, kivo::shared_ptr<kivo::message::dispatcher>())),
                           ll_test::loopback4(port), kivo::string("id"));
      ASSERT_EQ(s.create(kivo::callback<void(int)>([&](int) { seen.push_back(s.get_state()); }), 1), 0);
      s.connect(target_name("pbx", 5060));
      ll_test::pump_until([&] { return s.get_state() == state::connected || s.get_state() == state::error; });
      kivo::error_stack e;
      s.errors(e);
      if (s.get_state() == state::error && e.size() > 0 && e[0].code == kivo::generic_error::subcomponent_failure) {
        platform::pump_run_for(20);  // the peer is not listening yet
        continue;
      }
      up = true;
      if (std::string(mode) == "grant") {
        ASSERT_EQ(s.get_state(), state::connected);
        std::string got;
        ll_test::pump_until([&] {
          uint8_t buf[16];
          int n = s.read(kivo::array_ref<uint8_t>(buf, 16));
          if (n > 0) got.append(reinterpret_cast<char*>(buf), size_t(n));
          return got.size() >= 5;
        });
        EXPECT_EQ(got, "hello");
      } else {
        EXPECT_EQ(s.get_state(), state::error);
        ASSERT_GT(e.size(), 0);
        EXPECT_EQ(e[0].code, net::socket_error::cannot_connect);
      }
    }
    EXPECT_TRUE(up) << mode;
  }
  std::filesystem::remove(script_path);
}

// The communicator puts the proxy into every stream while it is enabled and
// leaves the target's name to the proxy instead of looking it up itself.
TEST(Socks4SocketLoopback, CommunicatorStreamsGoThroughTheProxy) {
  if (!ll_test::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string script_path = write_proxy_script();
  ASSERT_FALSE(script_path.empty());
  const uint16_t port = ll_test::free_port(true);
  ll_test::child_process peer("exec python3 " + script_path + " " + std::to_string(port) + " grant");
  ASSERT_TRUE(peer.started());
  kivo::message_loop loop;
  net::communicator2 comm(
      kivo::shared_ptr<net::low_latency::communicator>(new net::low_latency::platform::communicator),
      kivo::maybe_owned_ptr<net::interface_detector_base>());
  comm._socks4_enabled = true;
  comm._socks4_proxy = ll_test::loopback4(port);
  comm._socks4_user_id = kivo::string("id");
  net::stream_socket_options options;
  options.protocol = net::stream_protocol::tcp;
  std::string got;
  for (int attempt = 0; attempt < 500 && got.empty(); ++attempt) {
    const int id = comm.create_socket(options);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(comm.connect(id, target_name("pbx", 5060), kivo::callback<void(int)>([](int) {})));
    ll_test::pump_until([&] {
      const state::type st = comm.socket_state(id);
      return st == state::connected || st == state::error;
    });
    if (comm.socket_state(id) == state::connected) {
      ll_test::pump_until([&] {
        uint8_t buf[16];
        const int n = comm.read(id, kivo::array_ref<uint8_t>(buf, 16));
        if (n > 0) got.append(reinterpret_cast<char*>(buf), size_t(n));
        return got.size() >= 5;
      });
    } else {
      platform::pump_run_for(20);  // the peer is not listening yet
    }
    comm.close_socket(id);
  }
  // The proxy grants only the exact 4a request for "pbx" with user "id".
  EXPECT_EQ(got, "hello");
  std::filesystem::remove(script_path);
}

}  // namespace
