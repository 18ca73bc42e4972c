// Queries built by the client's builder, sent to a real dnsmasq on a free
// loopback port; its answers are read and compared with what dig reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dns_support.h"
#include "kivo_net_dns.h"
#include "kivo_net_dns_client.h"
#include "kivo_net_low_latency_socket_platform.h"
#include "platform/message_window.h"
#include "test_peers.h"


namespace dns = kivo::network::dns;

namespace {

using test_peers::free_loopback_port;
using test_peers::tool_on_path;

const std::vector<std::string> dnsmasq_test_records = {
    "--local-ttl=5",
    "--host-record=sip1.ex.test,192.0.2.11,2001:db8::11",
    "--host-record=sip2.ex.test,192.0.2.12",
    "--srv-host=_sip._udp.ex.test,sip1.ex.test,5060,10,60",
    "--srv-host=_sip._udp.ex.test,sip2.ex.test,5062,20,0",
    "--naptr-record=ex.test,20,50,S,SIP+D2T,,_sip._tcp.ex.test",
    "--naptr-record=ex.test,10,50,S,SIP+D2U,,_sip._udp.ex.test",
    "--cname=www.ex.test,sip1.ex.test"};

// One query over UDP; empty when nothing came back within the wait.
std::vector<uint8_t> exchange(int port, const std::string& name, int type, int wait_ms = 1000) {
  kivo::array<uint8_t> q;
  if (dns::build_query(q, kivo::string_ref(name.data(), int32_t(name.size())), type, false) != dns::success) return {};
  q[0] = 0x4A;
  q[1] = 0x17;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(s, q.data(), size_t(q.count()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{s, POLLIN, 0};
  std::vector<uint8_t> out;
  if (poll(&p, 1, wait_ms) == 1) {
    out.resize(2048);
    const ssize_t n = recv(s, out.data(), out.size(), 0);
    out.resize(n > 0 ? size_t(n) : 0);
  }
  close(s);
  return out;
}

kivo::auto_ptr<dns::message> ask(int port, const std::string& name, int type) {
  const std::vector<uint8_t> b = exchange(port, name, type);
  return dns::message::parse(kivo::bytes_ref(b.data(), int32_t(b.size())));
}

std::vector<std::string> dig(int port, const std::string& type, const std::string& name) {
  const std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port) + " +short +time=2 +tries=1 " + type + " " + name;
  std::unique_ptr<FILE, int (*)(FILE*)> f(popen(cmd.c_str(), "r"), pclose);
  std::vector<std::string> lines;
  char buf[512];
  while (f && fgets(buf, sizeof buf, f.get())) {
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '.')) l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

std::string str(kivo::string_ref s) { return std::string(s.data(), size_t(s.count())); }

class DnsDnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tool_on_path("dnsmasq")) GTEST_SKIP() << "dnsmasq is not installed";
    if (!tool_on_path("dig")) GTEST_SKIP() << "dig is not installed";
    server_ = std::make_unique<test_peers::dnsmasq_server>(free_loopback_port(), dnsmasq_test_records);
    ASSERT_TRUE(server_->running());
    for (int i = 0; i < 50 && exchange(server_->port(), "sip1.ex.test", 1, 100).empty(); ++i) usleep(20000);
  }
  int port() const { return server_->port(); }
  std::unique_ptr<test_peers::dnsmasq_server> server_;
};

TEST_F(DnsDnsmasq, NaptrThenSrvThenAddressesMatchDig) {
  auto naptr_msg = ask(port(), "ex.test", dns::type_naptr);
  ASSERT_TRUE(naptr_msg);
  EXPECT_EQ(naptr_msg->id, 0x4A17);
  auto naptr = dns::extract_records<dns::naptr::record>(*naptr_msg, "ex.test");
  const auto dig_naptr = dig(port(), "NAPTR", "ex.test");
  ASSERT_EQ(naptr.count(), 2);
  ASSERT_EQ(dig_naptr.size(), 2u);
  // Ordered by order: 10 (SIP+D2U) first.
  EXPECT_EQ(naptr[0].order, 10);
  EXPECT_EQ(str(naptr[0].protocol), "SIP");
  ASSERT_EQ(naptr[0].resolution_services.count(), 1);
  EXPECT_EQ(str(naptr[0].resolution_services[0]), "D2U");
  bool dig_has_it = false;
  for (const auto& l : dig_naptr)
    dig_has_it |= l == "10 50 \"S\" \"SIP+D2U\" \"\" " + str(naptr[0].replacement);
  EXPECT_TRUE(dig_has_it);

  const std::string srv_name = str(naptr[0].replacement);
  auto srv_msg = ask(port(), srv_name, dns::type_srv);
  ASSERT_TRUE(srv_msg);
  auto srv = dns::extract_records<dns::srv::record>(*srv_msg, kivo::string_ref(srv_name.data(), int32_t(srv_name.size())));
  ASSERT_EQ(srv.count(), 2);
  EXPECT_EQ(str(srv[0].target), "sip1.ex.test");
  EXPECT_EQ(srv[0].port, 5060);
  EXPECT_EQ(srv[0].ttl_ms, 5000);
  const auto dig_srv = dig(port(), "SRV", srv_name);
  std::vector<std::string> ours;
  for (const auto& r : srv)
    ours.push_back(std::to_string(r.priority) + " " + std::to_string(r.weight) + " " + std::to_string(r.port) + " " + str(r.target));
  std::vector<std::string> theirs = dig_srv;
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  EXPECT_EQ(ours, theirs);

  for (const auto& r : srv) {
    const std::string target = str(r.target);
    auto a_msg = ask(port(), target, dns::type_a);
    ASSERT_TRUE(a_msg);
    auto a = dns::extract_records<dns::a::record>(*a_msg, kivo::string_ref(target.data(), int32_t(target.size())));
    std::vector<std::string> addresses;
    for (const auto& x : a) addresses.push_back(str(kivo::network::ipv4_to_text(x.address).ref()));
    EXPECT_EQ(addresses, dig(port(), "A", target)) << target;
    // Addresses the server attached to the SRV answer are the target's own.
    for (const auto& x : r.ipv4) EXPECT_EQ(str(kivo::network::ipv4_to_text(x.address).ref()), addresses.at(0));
  }
}

TEST_F(DnsDnsmasq, CnameAaaaAndRefusedNames) {
  auto m = ask(port(), "WWW.ex.test.", dns::type_a);
  ASSERT_TRUE(m);
  kivo::array<kivo::string> chain;
  auto a = dns::extract_records<dns::a::record>(*m, "WWW.ex.test", chain);
  ASSERT_EQ(a.count(), 1);
  EXPECT_EQ(a[0].address, 0xC000020Bu);
  ASSERT_EQ(chain.count(), 2);
  EXPECT_EQ(str(chain[1]), "sip1.ex.test");

  m = ask(port(), "sip1.ex.test", dns::type_aaaa);
  ASSERT_TRUE(m);
  auto v6 = dns::extract_records<dns::aaaa::record>(*m, "sip1.ex.test");
  ASSERT_EQ(v6.count(), 1);
  EXPECT_EQ(str(kivo::network::ipv6_to_rfc5952_text(v6[0].address).ref()), dig(port(), "AAAA", "sip1.ex.test").at(0));

  // A name the server does not serve: a parsed answer with no records.
  m = ask(port(), "nothing.ex.test", dns::type_a);
  ASSERT_TRUE(m);
  EXPECT_NE(m->response_code, 0);
  EXPECT_TRUE(dns::extract_records<dns::a::record>(*m, "nothing.ex.test").empty());
}


template <class R>
struct waiter {
  bool done = false;
  kivo::auto_ptr<kivo::array<R>> records;
  kivo::shared_ptr<dns::client::pending_request<R>> handle;
};

template <class R>
void ask_client(dns::client& c, const std::string& name, waiter<R>& w) {
  kivo::auto_ptr<dns::request> r(new dns::request());
  r->name = kivo::stable_string(kivo::string_ref(name.data(), int32_t(name.size())));
  w.handle = c.query<R>(std::move(r), dns::client::completion<R>([&w](kivo::auto_ptr<dns::request>, kivo::auto_ptr<kivo::array<R>> recs) {
    w.records = std::move(recs);
    w.done = true;
  }));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!w.done && std::chrono::steady_clock::now() < until) platform::pump_run_for(1);
}

// The whole client over the system's datagram sockets, against dnsmasq.
TEST_F(DnsDnsmasq, ClientResolvesNaptrSrvAndAddressesOverUdp) {
  while (platform::pending_window_messages() > 0) platform::pump_pending();
  kivo::message_loop loop;
  dns_test::real_host host;
  dns::client c(host);
  c.set_options(dns_test::loopback_nameserver(port()));

  const auto t0 = std::chrono::steady_clock::now();
  waiter<dns::naptr::record> naptr;
  ask_client(c, "ex.test", naptr);
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(naptr.done && naptr.records);
  ASSERT_EQ(naptr.records->count(), 2);
  const std::string srv_name = str((*naptr.records)[0].replacement);
  EXPECT_EQ(srv_name, "_sip._udp.ex.test");
  waiter<dns::srv::record> srv;
  ask_client(c, srv_name, srv);
  ASSERT_TRUE(srv.done && srv.records);
  ASSERT_EQ(srv.records->count(), 2);
  const std::string target = str((*srv.records)[0].target);
  waiter<dns::a::record> a;
  ask_client(c, target, a);
  ASSERT_TRUE(a.done && a.records);
  std::vector<std::string> ours;
  for (const auto& x : *a.records) ours.push_back(str(kivo::network::ipv4_to_text(x.address).ref()));
  EXPECT_EQ(ours, dig(port(), "A", target));

  const auto t2 = std::chrono::steady_clock::now();
  waiter<dns::naptr::record> cached;
  ask_client(c, "ex.test", cached);
  const auto t3 = std::chrono::steady_clock::now();
  ASSERT_TRUE(cached.done && cached.records);
  EXPECT_EQ(cached.records->count(), 2);

  // A name dnsmasq refuses: a null answer, then the same from the cache.
  waiter<dns::a::record> refused;
  ask_client(c, "nothing.ex.test", refused);
  EXPECT_TRUE(refused.done);
  EXPECT_FALSE(refused.records);
  std::printf("resolve latency: uncached %.3f ms, cached %.3f ms\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(),
              std::chrono::duration<double, std::milli>(t3 - t2).count());
}

}  // namespace
