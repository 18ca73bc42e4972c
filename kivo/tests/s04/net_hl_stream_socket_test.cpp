// The high-level stream socket end to end on loopback: plain TCP peers made
// with POSIX sockets, a scripted SOCKS4 proxy, openssl s_server for TLS, and
// name resolution scripted through the communicator's registry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../s03/cert_trust_test_support.h"
#include "kivo_msg_loop.h"
#include "kivo_net_communicator2.h"
#include "kivo_net_high_level_stream_socket.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "net_ll_support.h"
#include "platform/clock.h"
#include "platform/message_window.h"

namespace {

namespace net = kivo::network;
namespace hl = kivo::network::high_level;
using hlf = hl::stream_socket_flags;

// ---- plain POSIX peers

struct hl_listener {
  int fd = -1;
  uint16_t port = 0;
  explicit hl_listener(bool ipv6 = false, uint32_t ipv4 = 0x7F000001) {
    fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close_now();
        return;
      }
      socklen_t n = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
      port = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(ipv4);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close_now();
        return;
      }
      socklen_t n = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
      port = ntohs(a.sin_port);
    }
    ::listen(fd, 8);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  void close_now() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~hl_listener() { close_now(); }
  // Accepts while the loop runs; -1 when nobody came.
  int accept_pumping(int64_t ms = 5000) {
    int c = -1;
    ll_test::pump_until([&] { return (c = ::accept(fd, nullptr, nullptr)) >= 0; }, ms);
    return c;
  }
};

// Reads while the loop runs: up to n bytes, until the peer's end, or until
// nothing more came for `quiet` ms once something has arrived.
std::string read_pumping(int fd, size_t n, int64_t ms = 5000, bool* ended = nullptr) {
  std::string out;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  bool end = false;
  ll_test::pump_until([&] {
    char b[65536];
    ssize_t r;
    while (out.size() < n && (r = ::recv(fd, b, std::min(sizeof b, n - out.size()), 0)) > 0) out.append(b, size_t(r));
    if (r == 0) end = true;
    return out.size() >= n || end;
  }, ms);
  if (ended) *ended = end;
  return out;
}

void send_all(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    const ssize_t w = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (w <= 0) return;
    at += size_t(w);
  }
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed + (i >> 11)) & 0xFF);
  return s;
}

// ---- the user of a socket

struct hl_user {
  kivo::message_loop loop;
  net::communicator2 comm{kivo::shared_ptr<net::low_latency::communicator>(new net::low_latency::platform::communicator),
                          kivo::maybe_owned_ptr<net::interface_detector_base>()};
  hl::stream_socket s;
  hl::stream_endpoint ep;
  int notes = 0;
  int changed = 0;
  bool rearm = true;

  void arm() {
    s.set_flags_changed_message(kivo::make_fun_message(KIVO_HERE, [this] {
      ++notes;
      if (rearm) arm();
    }));
  }
  void open(const net::address& remote, int32_t protocol = net::stream_protocol::tcp, bool no_proxy = false) {
    net::stream_socket_options o;
    o.protocol = protocol;
    o.no_proxy = no_proxy;
    s = comm.connect_stream(kivo::optional<net::address>(remote), o, kivo::string("hl-test"), "Test.");
    s.attach(ep);
    ep.input.changed = kivo::callback<void()>([this] { ++changed; });
    arm();
  }
  uint32_t flags() const { return s.flags().value; }
  bool wait_for(uint32_t bits, int64_t ms = 10000) {
    return ll_test::pump_until([&] { return (flags() & bits) != 0; }, ms);
  }
  void send(const std::string& bytes, bool finish = false) {
    ep.output->data.append(kivo::array_const_ref<uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size())));
    ep.output->finished = finish;
    ep.output->changed();
  }
  std::string input() const { return std::string(reinterpret_cast<const char*>(ep.input.data.data()), size_t(ep.input.data.size())); }
  std::string error_text() const {
    kivo::error_stack e;
    s.errors(e);
    return std::string(e.to_string().data(), size_t(e.to_string().size()));
  }
  // Reads until n bytes have arrived or the stream ended.
  bool read_until(size_t n, int64_t ms = 20000) {
    return ll_test::pump_until([&] {
      if (size_t(ep.input.data.size()) >= n || (flags() & (hlf::read_finished | hlf::error))) return true;
      if (!(flags() & (hlf::reading_at_least | hlf::reading_exact | hlf::reading_all))) s.read_at_least(1);
      return false;
    }, ms);
  }
};

net::address v4(uint32_t ip, uint16_t port) {
  net::address a;
  a.ipv4 = ip;
  a.port = port;
  return a;
}

// Connects u to l over loopback; the peer's socket, or -1 when the
// connection did not come up.
int connected_peer(hl_listener& l, hl_user& u) {
  u.open(v4(0x7F000001, l.port));
  const int peer = l.accept_pumping();
  if (peer < 0) return -1;
  if (u.wait_for(hlf::connected)) return peer;
  ::close(peer);
  return -1;
}

net::address named(const char* host, uint16_t port) {
  net::address a;
  a.host = kivo::string(host);
  a.port = port;
  return a;
}

// Name resolution through the registry: answers posted later, cancelled by
// dropping the handle; names without an entry get no record array.
struct scripted_resolver {
  std::map<std::string, std::vector<uint32_t>> a;
  std::map<std::string, std::vector<net::ipv6_address>> aaaa;
  std::vector<std::string> asked;  // "A name" / "AAAA name"
  bool answer = true;
  kivo::weak_ptr<kivo::message::source> last;

  void install(net::communicator2& c) {
    c._stream_socket_registry.query_a = [this](kivo::auto_ptr<net::dns::request> q, net::communicator2::a_completion done) {
      const std::string name(q->name.ref().data(), size_t(q->name.ref().size()));
      asked.push_back("A " + name);
      auto route = kivo::make_shared<kivo::message::source>();
      last = kivo::weak_ptr<kivo::message::source>(route);
      const bool found = a.count(name) != 0;
      const std::vector<uint32_t> ips = found ? a[name] : std::vector<uint32_t>();
      if (answer)
        route->post(kivo::make_fun_message(KIVO_HERE, [done, name, ips, found] {
          kivo::auto_ptr<net::dns::request> r(new net::dns::request);
          r->name = kivo::stable_string(kivo::string_ref(name.data(), int32_t(name.size())));
          kivo::auto_ptr<net::communicator2::a_records> recs;
          if (found) {
            recs.reset(new net::communicator2::a_records);
            for (uint32_t ip : ips) {
              net::dns::a::record rec;
              rec.address = ip;
              recs->push_back(rec);
            }
          }
          done(std::move(r), std::move(recs));
        }));
      return kivo::handle2(std::move(route));
    };
    c._stream_socket_registry.query_aaaa = [this](kivo::auto_ptr<net::dns::request> q,
                                                  net::communicator2::aaaa_completion done) {
      const std::string name(q->name.ref().data(), size_t(q->name.ref().size()));
      asked.push_back("AAAA " + name);
      auto route = kivo::make_shared<kivo::message::source>();
      const bool found = aaaa.count(name) != 0;
      const std::vector<net::ipv6_address> ips = found ? aaaa[name] : std::vector<net::ipv6_address>();
      route->post(kivo::make_fun_message(KIVO_HERE, [done, name, ips, found] {
        kivo::auto_ptr<net::dns::request> r(new net::dns::request);
        r->name = kivo::stable_string(kivo::string_ref(name.data(), int32_t(name.size())));
        kivo::auto_ptr<net::communicator2::aaaa_records> recs;
        if (found) {
          recs.reset(new net::communicator2::aaaa_records);
          for (const net::ipv6_address& ip : ips) {
            net::dns::aaaa::record rec;
            rec.address = ip;
            recs->push_back(rec);
          }
        }
        done(std::move(r), std::move(recs));
      }));
      return kivo::handle2(std::move(route));
    };
  }
};

net::ipv6_address v6_loopback() {
  net::ipv6_address a;
  a.groups[7] = 1;
  return a;
}

// ---- tests

TEST(HlStreamSocket, FlagTextsAndTheEmptyHandle) {
  const struct {
    uint32_t v;
    const char* text;
  } rows[] = {{0, "0x00000000"},
              {0x42, "0x00000042:connected,writing"},
              {0x260, "0x00000260:writing,read_finished,error"},
              {0x3FF, "0x000003FF:connecting,connected,reading_at_least,reading_exact,reading_all,writing,read_finished,"
                      "finishing_write,write_finished,error"}};
  for (const auto& r : rows) {
    kivo::string s;
    hlf::append_to(s, r.v);
    EXPECT_EQ(std::string(s.data(), size_t(s.size())), r.text);
  }
  hl::stream_socket empty;
  EXPECT_EQ(empty.flags().value, 0x200u);
  kivo::error_stack e;
  empty.errors(e);
  ASSERT_EQ(e.size(), 1);
  EXPECT_EQ(e[0].code, kivo::generic_error::precondition_violation);
  const kivo::string t = e.to_string();
  EXPECT_NE(std::string(t.data(), size_t(t.size())).find("Accessing null kivo::network::high_level::stream_socket object."), std::string::npos);
  EXPECT_EQ(empty.endpoints().status, net::low_latency::endpoints_error::general);
  hl::stream_endpoint ep;
  empty.attach(ep);
  empty.read_at_least(1);
  empty.set_flags_changed_message(kivo::make_fun_message(KIVO_HERE, [] {}));
  EXPECT_EQ(ep.output, nullptr);
}

TEST(HlStreamSocket, InvalidArgumentsFailAtOnce) {
  hl_user u;
  ll_test::log_recorder rec;
  net::stream_socket_options udp;
  udp.protocol = net::stream_protocol::sasl;
  u.s = u.comm.connect_stream(kivo::optional<net::address>(v4(0x7F000001, 9)), udp, kivo::string(), "T.");
  EXPECT_EQ(u.flags(), hlf::error);
  EXPECT_NE(u.error_text().find("Unsupported socket protocol: SASL."), std::string::npos) << u.error_text();
  u.s = u.comm.connect_stream(kivo::optional<net::address>(), net::stream_socket_options{}, kivo::string(), "T.");
  EXPECT_EQ(u.flags(), hlf::error);
  EXPECT_NE(u.error_text().find("Unsupported remote network address variant: nullptr."), std::string::npos);
  EXPECT_EQ(u.comm._stream_socket_registry.sockets.size(), 1);
  u.s = hl::stream_socket();
  EXPECT_EQ(u.comm._stream_socket_registry.sockets.size(), 0);
  EXPECT_GE(rec.count({"kivo::network::high_level::stream_socket::stream_socket", "Unsupported socket protocol.",
                       "HlStreamSocket["}),
            1);
}

TEST(HlStreamSocket, DataBothWaysWithFlowControlAndOrderlyEnds) {
  hl_listener l;
  hl_user u;
  u.rearm = false;
  u.open(v4(0x7F000001, l.port));
  EXPECT_EQ(u.flags(), hlf::connecting);
  // Written while connecting: sent first once connected.
  u.send("hello ");
  u.send("world");
  EXPECT_EQ(u.flags(), hlf::connecting | hlf::writing);
  const int peer = l.accept_pumping();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(u.wait_for(hlf::connected));
  EXPECT_EQ(read_pumping(peer, 11), "hello world");
  // Several changes before the user re-arms: one notification.
  EXPECT_EQ(u.notes, 1);
  ll_test::pump_until([] { return false; }, 50);
  EXPECT_EQ(u.notes, 1);
  u.arm();

  // 8 MB each way: the peer does not read at first, so the socket keeps the
  // bytes pending (writing set) until the peer drains them in order.
  const std::string up = pattern(8 << 20, 1), down = pattern(8 << 20, 2);
  u.send(up);
  ll_test::pump_until([] { return false; }, 200);
  EXPECT_TRUE(u.flags() & hlf::writing);
  std::string got_up, got_down;
  int sent_down = 0;
  ::fcntl(peer, F_SETFL, O_NONBLOCK);
  ASSERT_TRUE(ll_test::pump_until([&] {
    char b[65536];
    ssize_t r;
    while ((r = ::recv(peer, b, sizeof b, 0)) > 0) got_up.append(b, size_t(r));
    if (sent_down < int(down.size())) {
      const ssize_t w = ::send(peer, down.data() + sent_down, down.size() - size_t(sent_down), MSG_NOSIGNAL);
      if (w > 0) sent_down += int(w);
    }
    // The user consumes from the front of its input pipe.
    got_down += u.input();
    u.ep.input.data.clear();
    if (!(u.flags() & (hlf::reading_at_least | hlf::error)) && got_down.size() < down.size()) u.s.read_at_least(1);
    return got_up.size() == up.size() && got_down.size() == down.size();
  }, 60000));
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
  EXPECT_FALSE(u.flags() & hlf::writing);
  EXPECT_GE(u.changed, 1);

  // Ending the output: pending bytes, then the shutdown; bytes added after
  // `finished` are never sent.
  u.send("tail", true);
  u.send("ignored", true);
  bool ended = false;
  EXPECT_EQ(read_pumping(peer, 100, 5000, &ended), "tail");
  EXPECT_TRUE(ended);
  ASSERT_TRUE(u.wait_for(hlf::write_finished));
  ::fcntl(peer, F_SETFL, 0);
  EXPECT_FALSE(u.flags() & (hlf::finishing_write | hlf::writing));

  // The peer's end: read_finished and input.finished, the bytes before it kept.
  send_all(peer, "bye");
  ::close(peer);
  const int32_t before = u.ep.input.data.size();
  u.s.read_at_least(100);
  ASSERT_TRUE(u.wait_for(hlf::read_finished));
  EXPECT_EQ(u.input().substr(size_t(before)), "bye");
  EXPECT_TRUE(u.ep.input.finished);
  EXPECT_FALSE(u.flags() & hlf::error) << u.error_text();
  // Reads after the end change nothing.
  const uint32_t f = u.flags();
  u.s.read_at_least(1);
  EXPECT_EQ(u.flags(), f);
  const net::low_latency::endpoints_result e = u.s.endpoints();
  EXPECT_EQ(e.status, net::low_latency::endpoints_error::no_error);
}

TEST(HlStreamSocket, ReadAtLeastReadsAllThatWaitsAndTellsOnce) {
  hl_listener l;
  hl_user u;
  u.open(v4(0x7F000001, l.port));
  const int peer = l.accept_pumping();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(u.wait_for(hlf::connected));
  send_all(peer, pattern(5000, 3));
  ll_test::pump_until([] { return false; }, 100);  // the bytes wait in the socket
  u.s.read_at_least(0);
  EXPECT_FALSE(u.flags() & hlf::reading_at_least);
  u.s.read_at_least(1);
  ASSERT_TRUE(ll_test::pump_until([&] { return u.changed > 0; }));
  ll_test::pump_until([] { return false; }, 50);
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.ep.input.data.size(), 5000);
  EXPECT_FALSE(u.flags() & hlf::reading_at_least);
  ::close(peer);
}

// 64 MiB that the user never drains: the input pipe holds them all, in
// order, when the peer's end arrives. Filling the pipe must cost linear time
// (growing it to the exact size on every read took minutes).
TEST(HlStreamSocket, SixtyFourMebibytesIntoAnUndrainedPipe) {
  hl_listener l;
  hl_user u;
  const int peer = connected_peer(l, u);
  ASSERT_GE(peer, 0);
  // No period: a block delivered twice or out of place changes the sum.
  std::string bulk(size_t(64) << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : bulk) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = char(x >> 56);
  }
  std::thread sender([&] {
    send_all(peer, bulk);
    ::close(peer);
  });
  const bool done = u.read_until(bulk.size() + 1, 240000);
  sender.join();
  ASSERT_TRUE(done);
  EXPECT_FALSE(u.flags() & hlf::error) << u.error_text();
  EXPECT_TRUE(u.flags() & hlf::read_finished);
  EXPECT_TRUE(u.ep.input.finished);
  auto fnv = [](const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
  };
  ASSERT_EQ(size_t(u.ep.input.data.size()), bulk.size());
  EXPECT_EQ(fnv(u.ep.input.data.data(), size_t(u.ep.input.data.size())),
            fnv(reinterpret_cast<const uint8_t*>(bulk.data()), bulk.size()));
  EXPECT_EQ(std::memcmp(u.ep.input.data.data(), bulk.data(), bulk.size()), 0);
}

// A bulk that the peer leaves open after sending: a read pass may stop while
// bytes still wait in the socket, and the user's next request must fetch
// them without any new arrival or end of stream to wake the socket.
TEST(HlStreamSocket, BytesLeftInTheSocketArriveOnTheNextRequestWithoutNewTraffic) {
  hl_listener l;
  hl_user u;
  const int peer = connected_peer(l, u);
  ASSERT_GE(peer, 0);
  std::string bulk(size_t(6) << 20, '\0');
  for (size_t i = 0; i < bulk.size(); ++i) bulk[i] = char((i * 131) >> 8 ^ i);
  std::thread sender([&] { send_all(peer, bulk); });
  std::string got;
  const bool done = ll_test::pump_until([&] {
    got.append(reinterpret_cast<const char*>(u.ep.input.data.data()), size_t(u.ep.input.data.size()));
    u.ep.input.data.clear();
    if (got.size() >= bulk.size() || (u.flags() & (hlf::read_finished | hlf::error))) return true;
    if (!(u.flags() & hlf::reading_at_least)) u.s.read_at_least(1);
    return false;
  }, 120000);
  sender.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(u.flags() & (hlf::read_finished | hlf::error)) << u.error_text();
  ASSERT_EQ(got.size(), bulk.size());
  EXPECT_TRUE(got == bulk);
  ::close(peer);
}

TEST(HlStreamSocket, ConnectFailureAndReset) {
  {
    hl_user u;
    uint16_t port;
    {
      hl_listener gone;
      port = gone.port;
    }
    u.open(v4(0x7F000001, port));
    ASSERT_TRUE(u.wait_for(hlf::error));
    EXPECT_EQ(u.flags(), hlf::connecting | hlf::error);
    kivo::error_stack e;
    u.s.errors(e);
    ASSERT_EQ(e.size(), 1) << u.error_text();
    EXPECT_EQ(e[0].code, net::socket_error::cannot_connect);
    EXPECT_NE(u.error_text().find("All connection attempts failed."), std::string::npos);
  }
  {
    hl_listener l;
    hl_user u;
    u.open(v4(0x7F000001, l.port));
    const int peer = l.accept_pumping();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(u.wait_for(hlf::connected));
    u.s.read_at_least(1);
    linger lg{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(peer);  // reset
    ASSERT_TRUE(u.wait_for(hlf::error));
    EXPECT_TRUE(u.flags() & hlf::connected);
    kivo::error_stack e;
    u.s.errors(e);
    ASSERT_GE(e.size(), 2) << u.error_text();
    EXPECT_EQ(e[0].code, kivo::generic_error::subcomponent_failure);
    // Writes after the failure are ignored.
    u.send("late");
    EXPECT_FALSE(u.flags() & hlf::writing);
  }
}

TEST(HlStreamSocket, NamesAreTriedAddressByAddressThenOverIpv6) {
  hl_listener l4;
  hl_listener l6(true);
  struct row {
    const char* what;
    std::vector<uint32_t> a;
    bool a_answered;
    std::vector<net::ipv6_address> aaaa;
    bool connects;
    const char* queries;
  };
  // 127.0.0.2 and .3 refuse: nothing listens there.
  const row rows[] = {
      {"third A record", {0x7F000002, 0x7F000003, 0x7F000001}, true, {}, true, "A h.test"},
      {"A fails, AAAA", {0x7F000002}, true, {v6_loopback()}, true, "A h.test,AAAA h.test"},
      {"no A array, AAAA", {}, false, {v6_loopback()}, true, "A h.test,AAAA h.test"},
      {"empty A array, no AAAA", {}, true, {}, false, "A h.test,AAAA h.test"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    if (l6.fd < 0 && !r.aaaa.empty()) continue;  // no IPv6 loopback here
    hl_user u;
    scripted_resolver dns;
    if (r.a_answered) dns.a["h.test"] = r.a;
    if (!r.aaaa.empty()) dns.aaaa["h.test"] = r.aaaa;
    dns.install(u.comm);
    const uint16_t port = r.aaaa.empty() ? l4.port : l6.port;
    if (!r.aaaa.empty() && r.a_answered && !r.a.empty()) {
      // The IPv4 attempt must fail too: the IPv6 listener's port is free on IPv4.
    }
    u.open(named("h.test", port));
    ASSERT_TRUE(u.wait_for(hlf::connected | hlf::error));
    std::string q;
    for (const std::string& s : dns.asked) q += (q.empty() ? "" : ",") + s;
    EXPECT_EQ(q, r.queries);
    if (r.connects) {
      EXPECT_EQ(u.flags() & (hlf::connected | hlf::error), hlf::connected) << u.error_text();
      const int peer = (r.aaaa.empty() ? l4 : l6).accept_pumping();
      EXPECT_GE(peer, 0);
      if (peer >= 0) ::close(peer);
    } else {
      EXPECT_EQ(u.flags(), hlf::connecting | hlf::error);
      EXPECT_NE(u.error_text().find("All connection attempts failed."), std::string::npos);
    }
  }
}

TEST(HlStreamSocket, DestroyingCancelsAPendingQuery) {
  hl_user u;
  scripted_resolver dns;
  dns.answer = false;
  dns.install(u.comm);
  u.open(named("slow.test", 1));
  ASSERT_TRUE(bool(dns.last.lock()));
  u.s = hl::stream_socket();
  EXPECT_FALSE(bool(dns.last.lock()));
  EXPECT_EQ(u.comm._stream_socket_registry.sockets.size(), 0);
}

// ---- SOCKS4

std::string hex_of(const std::string& s) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(HlStreamSocket, Socks4RequestGrantAndDataAfterTheReply) {
  const struct {
    const char* what;
    net::address remote;
    const char* request;
  } rows[] = {
      {"by name", named("pbx", 443), "04 01 01 BB 00 00 00 01 75 00 70 62 78 00"},
      {"by IPv4", v4(0x0A000001, 443), "04 01 01 BB 0A 00 00 01 75 00"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    hl_listener proxy;
    hl_user u;
    u.comm._socks4_enabled = true;
    u.comm._socks4_proxy = v4(0x7F000001, proxy.port);
    u.comm._socks4_user_id = kivo::string("u");
    u.open(r.remote);
    const int p = proxy.accept_pumping();
    ASSERT_GE(p, 0);
    std::string req = read_pumping(p, 64, 300);
    EXPECT_EQ(hex_of(req), r.request);
    EXPECT_EQ(u.flags(), hlf::connecting);
    // The reply and the first application bytes in one segment.
    send_all(p, std::string("\x00\x5A\x00\x00\x00\x00\x00\x00", 8) + "1234");
    ASSERT_TRUE(u.wait_for(hlf::connected | hlf::error));
    EXPECT_EQ(u.flags() & (hlf::connected | hlf::error), hlf::connected) << u.error_text();
    ASSERT_TRUE(u.read_until(4));
    EXPECT_EQ(u.input(), "1234");
    ::close(p);
  }
}

TEST(HlStreamSocket, Socks4RefusalsPrematureEndsAndSilence) {
  ll_test::log_recorder rec;
  // A refusal, then the proxy's second address grants.
  {
    hl_listener proxy;
    hl_user u;
    scripted_resolver dns;
    dns.a["proxy.test"] = {0x7F000001, 0x7F000001};
    dns.install(u.comm);
    u.comm._socks4_enabled = true;
    u.comm._socks4_proxy = named("proxy.test", proxy.port);
    u.open(named("pbx", 443));
    int p = proxy.accept_pumping();
    ASSERT_GE(p, 0);
    EXPECT_EQ(read_pumping(p, 13).size(), 13u);
    send_all(p, std::string("\x00\x5B\x00\x00\x00\x00\x00\x00", 8));
    const int p2 = proxy.accept_pumping();
    ASSERT_GE(p2, 0);
    EXPECT_EQ(read_pumping(p2, 13).size(), 13u);
    send_all(p2, std::string("\x00\x5A\x00\x00", 4));
    ll_test::pump_until([] { return false; }, 50);
    EXPECT_EQ(u.flags(), hlf::connecting);  // half a reply
    send_all(p2, std::string("\x00\x00\x00\x00", 4));
    ASSERT_TRUE(u.wait_for(hlf::connected | hlf::error));
    EXPECT_EQ(u.flags() & (hlf::connected | hlf::error), hlf::connected) << u.error_text();
    EXPECT_GE(rec.count({"Socket Error", "SOCKS4: The proxy failed to connect to the remote host."}), 1);
    ::close(p);
    ::close(p2);
  }
  // The proxy closes after three bytes.
  {
    hl_listener proxy;
    hl_user u;
    u.comm._socks4_enabled = true;
    u.comm._socks4_proxy = v4(0x7F000001, proxy.port);
    u.open(named("pbx", 443));
    const int p = proxy.accept_pumping();
    ASSERT_GE(p, 0);
    read_pumping(p, 13);
    send_all(p, std::string("\x00\x5A\x00", 3));
    ::close(p);
    ASSERT_TRUE(u.wait_for(hlf::error));
    EXPECT_EQ(u.flags(), hlf::connecting | hlf::error);
    EXPECT_GE(rec.count({"Socket Error", "SOCKS4: Premature end of stream."}), 1);
  }
  // IPv6 literals cannot go through the proxy; with no_proxy they go direct.
  {
    hl_user u;
    u.comm._socks4_enabled = true;
    u.comm._socks4_proxy = v4(0x7F000001, 9);
    net::address six;
    six.ipv6 = v6_loopback();
    six.port = 9;
    u.open(six);
    EXPECT_EQ(u.flags(), hlf::error);
    EXPECT_NE(u.error_text().find("Cannot connect to IPv6 address via SOCKS4 proxy: [0:0:0:0:0:0:0:1]:9."),
              std::string::npos)
        << u.error_text();
    u.open(six, net::stream_protocol::tcp, true);
    EXPECT_EQ(u.flags(), hlf::connecting);
  }
}

TEST(HlStreamSocket, Socks4SilentProxyTimesOutInVirtualTime) {
  ll_test::log_recorder rec;
  platform::scoped_virtual_time clock;
  hl_listener proxy;
  hl_user u;
  u.comm._socks4_enabled = true;
  u.comm._socks4_proxy = v4(0x7F000001, proxy.port);
  u.open(named("pbx", 443));
  const int p = proxy.accept_pumping();
  ASSERT_GE(p, 0);
  EXPECT_EQ(read_pumping(p, 13).size(), 13u);
  ll_test::pump_until([] { return false; }, 50);
  clock.time().advance_ms(29999);
  ll_test::pump_until([] { return false; }, 50);
  EXPECT_EQ(u.flags(), hlf::connecting);
  clock.time().advance_ms(1);
  ASSERT_TRUE(u.wait_for(hlf::error));
  EXPECT_EQ(u.flags(), hlf::connecting | hlf::error);
  EXPECT_GE(rec.count({"Socket Error", "SOCKS4: The proxy didn't respond in a timely manner."}), 1);
  // A second socket destroyed while its timer runs: nothing reaches it.
  hl_user v;
  v.comm._socks4_enabled = true;
  v.comm._socks4_proxy = v4(0x7F000001, proxy.port);
  v.open(named("pbx", 443));
  const int p2 = proxy.accept_pumping();
  ASSERT_GE(p2, 0);
  read_pumping(p2, 13);
  ll_test::pump_until([] { return false; }, 50);
  v.s = hl::stream_socket();
  clock.time().advance_ms(30000);
  ll_test::pump_until([] { return false; }, 50);
  ::close(p);
  ::close(p2);
}

// ---- TLS against openssl s_server

bool hl_port_open(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct hl_tls_pki {
  cert_trust_test::test_pki& pki = cert_trust_test::test_pki::shared();
  bool ready = false;
  net::communicator2::store_ptr store;
  hl_tls_pki() {
    const std::string leaf_ext =
        "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\nsubjectAltName=DNS:push.example.test\n";
    ready = pki.ready() && pki.root("hl_ca", "hl_ca_key", "/CN=High-level Stream Test CA") &&
            pki.issue("hl_leaf", "hl_leaf_key", "/CN=push.example.test", "hl_ca", "hl_ca_key", leaf_ext);
    if (ready) {
      const std::string ca = pki.pem("hl_ca");
      store = kivo::public_key_cryptography::make_trusted_store(kivo::array_const_ref<char>(ca.data(), int32_t(ca.size())));
    }
  }
};

struct hl_tls_server {
  uint16_t port = ll_test::free_port(true);
  std::unique_ptr<ll_test::child_process> process;
  explicit hl_tls_server(hl_tls_pki& p, const std::string& mode = "-www") {
    process = std::make_unique<ll_test::child_process>(
        "sleep 100000 | exec openssl s_server -quiet " + mode + " -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
        p.pki.file("hl_leaf.pem") + " -key " + p.pki.file("hl_leaf_key.key") + " >/dev/null 2>&1");
    for (int i = 0; i < 500 && !hl_port_open(port); ++i) ::usleep(10000);
  }
};

TEST(HlStreamSocket, TlsPageAndRejectedCertificates) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  hl_tls_pki p;
  ASSERT_TRUE(p.ready);
  hl_tls_server server(p);
  {
    hl_user u;
    u.comm.set_certificate_store(p.store);
    net::address a = v4(0x7F000001, server.port);
    a.host = kivo::string("push.example.test");
    u.open(a, net::stream_protocol::tls);
    ASSERT_TRUE(u.wait_for(hlf::connected | hlf::error, 15000));
    ASSERT_EQ(u.flags() & (hlf::connected | hlf::error), hlf::connected) << u.error_text();
    u.send("GET / HTTP/1.0\r\n\r\n");
    u.s.read_at_least(1);
    // The server ends with its close notification and then waits for ours
    // before it closes the connection: the stream ends once both are done.
    ASSERT_TRUE(ll_test::pump_until([&] {
      if (!(u.flags() & (hlf::reading_at_least | hlf::read_finished | hlf::error))) u.s.read_at_least(1);
      return u.input().find("</HTML>") != std::string::npos || (u.flags() & (hlf::read_finished | hlf::error)) != 0;
    }, 15000)) << u.input().size();
    u.send("", true);
    ASSERT_TRUE(ll_test::pump_until([&] {
      if (!(u.flags() & (hlf::reading_at_least | hlf::read_finished | hlf::error))) u.s.read_at_least(1);
      return (u.flags() & (hlf::read_finished | hlf::error)) != 0;
    }, 15000)) << u.flags();
    EXPECT_EQ(u.input().rfind("HTTP/1.0 200 ok", 0), 0u) << u.input().substr(0, 200);
    EXPECT_TRUE(u.ep.input.finished);
    EXPECT_FALSE(u.flags() & hlf::error) << u.error_text();
  }
  {
    // The name is checked against the certificate: a wrong name fails every
    // address (two A records, two handshakes).
    ll_test::log_recorder rec;
    hl_user u;
    u.comm.set_certificate_store(p.store);
    scripted_resolver dns;
    dns.a["other.example.test"] = {0x7F000001, 0x7F000001};
    dns.install(u.comm);
    u.open(named("other.example.test", server.port), net::stream_protocol::tls);
    ASSERT_TRUE(u.wait_for(hlf::error, 15000));
    EXPECT_EQ(u.flags(), hlf::connecting | hlf::error);
    EXPECT_EQ(rec.count({"kivo::network::high_level::stream_socket::connect_socket_without_constraint_check",
                         "Connecting..."}),
              2);
    EXPECT_GE(rec.count({"Socket Error", "KIVO-SOCKET"}), 1);
  }
}

// Ending our output over TLS closes only our half: the peer (reversing each
// line it reads) still answers the line sent with the end, and the stream
// then ends from its side.
TEST(HlStreamSocket, TlsHalfCloseKeepsReading) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  hl_tls_pki p;
  ASSERT_TRUE(p.ready);
  hl_tls_server server(p, "-rev");
  hl_user u;
  u.comm.set_certificate_store(p.store);
  net::address a = v4(0x7F000001, server.port);
  a.host = kivo::string("push.example.test");
  u.open(a, net::stream_protocol::tls);
  ASSERT_TRUE(u.wait_for(hlf::connected | hlf::error, 15000));
  ASSERT_EQ(u.flags() & (hlf::connected | hlf::error), hlf::connected) << u.error_text();
  u.send("half close\n", true);
  ASSERT_TRUE(u.wait_for(hlf::write_finished | hlf::error, 15000));
  EXPECT_EQ(u.flags() & (hlf::write_finished | hlf::finishing_write | hlf::error), hlf::write_finished)
      << u.error_text();
  ASSERT_TRUE(u.read_until(size_t(1) << 20, 15000));
  EXPECT_NE(u.input().find("esolc flah"), std::string::npos) << u.input();
  EXPECT_TRUE(u.flags() & hlf::read_finished);
  EXPECT_FALSE(u.flags() & hlf::error) << u.error_text();
}

// Through a SOCKS4 proxy that grants and then relays to s_server: the TLS
// layer names and checks the requested host, not the proxy; a rejected
// certificate after the grant tries no other proxy address.
TEST(HlStreamSocket, TlsThroughARelayingSocks4Proxy) {
  if (!ll_test::have_tool("openssl")) GTEST_SKIP() << "the openssl tool is missing";
  hl_tls_pki p;
  ASSERT_TRUE(p.ready);
  hl_tls_server server(p);
  const struct {
    const char* host;
    bool connects;
  } rows[] = {{"push.example.test", true}, {"other.example.test", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.host);
    ll_test::log_recorder rec;
    hl_listener proxy;
    hl_user u;
    u.comm.set_certificate_store(p.store);
    scripted_resolver dns;
    dns.a["proxy.test"] = {0x7F000001, 0x7F000001};
    dns.install(u.comm);
    u.comm._socks4_enabled = true;
    u.comm._socks4_proxy = named("proxy.test", proxy.port);
    u.open(named(r.host, 443), net::stream_protocol::tls);
    const int c = proxy.accept_pumping();
    ASSERT_GE(c, 0);
    const std::string req = read_pumping(c, 9 + std::strlen(r.host) + 1);
    EXPECT_EQ(req.substr(9), std::string(r.host) + '\0');
    send_all(c, std::string("\x00\x5A\x00\x00\x00\x00\x00\x00", 8));
    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.port);
    ASSERT_EQ(::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::fcntl(t, F_SETFL, O_NONBLOCK);
    // Relays both ways while the loop runs, until the socket settles.
    auto relay = [&](int from, int to) {
      char b[16384];
      ssize_t n;
      while ((n = ::recv(from, b, sizeof b, 0)) > 0) send_all(to, std::string(b, size_t(n)));
    };
    ASSERT_TRUE(ll_test::pump_until([&] {
      relay(c, t);
      relay(t, c);
      return (u.flags() & (hlf::connected | hlf::error)) != 0;
    }, 15000));
    if (r.connects) {
      EXPECT_EQ(u.flags() & (hlf::connected | hlf::error), hlf::connected) << u.error_text();
      u.send("GET / HTTP/1.0\r\n\r\n");
      ASSERT_TRUE(ll_test::pump_until([&] {
        relay(c, t);
        relay(t, c);
        if (!(u.flags() & (hlf::reading_at_least | hlf::read_finished | hlf::error))) u.s.read_at_least(1);
        return u.input().find("</HTML>") != std::string::npos || u.input().find("</html>") != std::string::npos ||
               (u.flags() & (hlf::read_finished | hlf::error)) != 0;
      }, 15000));
      EXPECT_EQ(u.input().rfind("HTTP/1.0 200 ok", 0), 0u) << u.input().substr(0, 200);
    } else {
      EXPECT_EQ(u.flags(), hlf::connecting | hlf::error);
      EXPECT_GE(rec.count({"Socket Error", "KIVO-SOCKET(3)"}), 1);
      // The second proxy address is never tried.
      EXPECT_LT(proxy.accept_pumping(300), 0);
    }
    ::close(t);
    ::close(c);
  }
}

}  // namespace
